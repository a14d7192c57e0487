/*
 * Threads share one queue and one handler, and end when pop() comes back empty.
 */
#include "app/worker_pool.h"

#include "base/log.h"

namespace tallybot {

void messageWorker(int workerId, InboundQueue& messages, const MessageHandler& handle) {
  while (auto item = messages.pop()) {
    logf("工作协程 %d 处理消息", workerId);
    handle(*item);
  }
}

WorkerPool::WorkerPool(InboundQueue& messages, int count, MessageHandler handle)
    : handle_(std::move(handle)) {
  threads_.reserve(static_cast<std::size_t>(count));
  for (int id = 0; id < count; ++id) {
    // The queue and handle_ are held by reference: both must outlive the threads, and handle_ may
    // run concurrently.
    threads_.emplace_back([this, id, &messages] { messageWorker(id, messages, handle_); });
  }
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  for (auto& t : threads_) {
    // Lets the destructor join again after an explicit join().
    if (t.joinable()) t.join();
  }
}

}  // namespace tallybot
