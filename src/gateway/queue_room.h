// Back-pressure between the receiver and the inbound queue. A put waits on
// the gateway's io_context while the queue is full, so the reading stops but
// the heartbeat and the liveness watch go on; a worker that takes an item
// wakes it. The stop can cancel the wait, and anyone can ask whether the
// receiver is paused (healthy, not stuck).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include "base/mutex.h"

#include "base/asio_clock.h"
#include "gateway/inbound_queue.h"

namespace tallybot::gateway {

class QueueRoom {
 public:
  QueueRoom(boost::asio::any_io_executor executor, InboundQueue& queue);
  ~QueueRoom();  // a late wake-up from a worker then goes nowhere
  QueueRoom(const QueueRoom&) = delete;
  QueueRoom& operator=(const QueueRoom&) = delete;

  // Puts `item` into the queue, waiting while it is full. False when the
  // queue is closed or cancel() was called; `item` is then left as it was.
  // One caller at a time, on the executor's thread.
  boost::asio::awaitable<bool> put(IncomingMessage& item);

  // Ends a waiting put() with false; later puts fail at once.
  void cancel();

  // True while a put() waits for room. Thread-safe.
  bool paused() const { return paused_.load(); }
  // How long put() has waited for room in all, the current wait included;
  // and the current wait alone (zero when not waiting). Thread-safe.
  AsioClock::duration pausedInAll() const;
  AsioClock::duration pausedNow() const;
  // Since when the reading has been held back: the start of the first wait
  // in a run of waits that resumed for less than kResumeGap between them,
  // for as long as that run lasts; {} otherwise. Thread-safe.
  AsioClock::time_point pausedSince() const;

  // A queue drained in bursts (a reply backlog that frees its slots when a
  // batch of posts times out) lets the reading resume for a moment now and
  // then; it is still held back.
  static constexpr std::chrono::seconds kResumeGap{1};

 private:
  struct Waker {
    Mutex mu;
    boost::asio::any_io_executor executor;
    ClockTimer* timer GUARDED_BY(mu) = nullptr;  // null once the room is gone
  };

  InboundQueue& queue_;
  ClockTimer timer_;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> paused_{false};
  // One word, so a reader never sees a pause counted twice or not at all: the
  // waits so far while not waiting, else minus (start of this wait - waits so far).
  std::atomic<AsioClock::rep> pauseClock_{0};
  std::atomic<AsioClock::rep> pausedSince_{0};  // 0 when not waiting
  std::atomic<AsioClock::rep> heldSince_{0};    // the run of waits' start
  std::atomic<AsioClock::rep> resumedAt_{0};    // the last wait's end; 0 before the first
  mutable std::atomic<AsioClock::rep> reported_{0};  // the largest total read so far
  bool cancelled_ = false;
};

}  // namespace tallybot::gateway
