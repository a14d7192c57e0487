// The inbound queue's consumers: each worker takes one frame at a time, logs
// "工作协程 %d 处理消息" and runs the push handler on it before taking the next.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/inbound_queue.h"

namespace tallybot {

inline constexpr int kWorkerCount = 5;

using MessageHandler = std::function<void(const IncomingMessage& message)>;

// The body of one worker; returns once the queue is closed and drained.
void messageWorker(int workerId, InboundQueue& messages, const MessageHandler& handle);

// Owns the worker threads. Destruction closes nothing: close the queue first,
// then destroy the pool to wait for the workers to drain it.
class WorkerPool {
 public:
  WorkerPool(InboundQueue& messages, int count, MessageHandler handle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for every worker to end (the queue must be closed).
  void join();

 private:
  MessageHandler handle_;
  std::vector<std::jthread> threads_;
};

}  // namespace tallybot
