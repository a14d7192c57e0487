/*
 * Parks the receiver's coroutine on a timer that never expires by itself while the inbound queue
 * refuses an item. Room in the queue posts a cancel of that timer to the executor, and put() then
 * tries the push again. put() also keeps the atomic clocks from which other threads work out,
 * without its help, how long reading has been held back.
 */
#include "gateway/queue_room.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

namespace tallybot::gateway {

namespace asio = boost::asio;
using Clock = AsioClock;

QueueRoom::QueueRoom(asio::any_io_executor executor, InboundQueue& queue)
    : queue_(queue), timer_(executor, Clock::time_point::max()), waker_(std::make_shared<Waker>()) {
  waker_->executor = executor;
  waker_->timer = &timer_;
}

// Taking the lock waits out a wake-up that is using the timer; later ones still share the Waker,
// find null and do nothing.
QueueRoom::~QueueRoom() {
  MutexLock lock(waker_->mu);
  waker_->timer = nullptr;
}

asio::awaitable<bool> QueueRoom::put(IncomingMessage& item) {
  while (!cancelled_ && !queue_.tryPush(item)) {
    if (queue_.closed()) co_return false;
    const auto startedAt = Clock::now().time_since_epoch().count();
    pausedSince_ = startedAt;
    const auto resumedAt = resumedAt_.load();
    // A wait that starts 0.4 s after the last one ended keeps the run's start; one that starts 1.5
    // s after begins a new run.
    if (resumedAt == 0 || Clock::duration(startedAt - resumedAt) > kResumeGap) heldSince_ = startedAt;
    // With 5 ticks waited so far and a start at 100 this stores -95; an end at 103 then gives 103
    // - 95 = 8.
    pauseClock_ = -(startedAt - pauseClock_.load());
    paused_ = true;
    timer_.expires_at(Clock::time_point::max());
    // The wake-up is posted, so it cannot run before the wait below has begun.
    queue_.notifyWhenSpace(
        [waker = waker_] {
          MutexLock lock(waker->mu);
          if (waker->timer == nullptr) return;
          asio::post(waker->executor, [waker] {
            MutexLock lock(waker->mu);
            if (waker->timer != nullptr) waker->timer->cancel();
          });
        },
        item.Data.size());
    // A wake-up and cancel() both abort this wait, which as_tuple returns as a value instead of
    // throwing; the loop condition tells them apart.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    paused_ = false;
    const auto endedAt = Clock::now().time_since_epoch().count();
    pauseClock_ = endedAt + pauseClock_.load();
    resumedAt_ = endedAt;
    pausedSince_ = 0;
  }
  co_return !cancelled_;
}

Clock::duration QueueRoom::pausedInAll() const {
  auto v = pauseClock_.load();
  auto total = v >= 0 ? v : Clock::now().time_since_epoch().count() + v;
  // A wait that ends while this reads can be over-counted by a moment; a
  // total that went back would read as a reset, so it never does.
  auto seen = reported_.load();
  // A failed exchange reloads seen, so the loop ends once this total is stored or another reader's
  // is at least as large.
  while (total > seen && !reported_.compare_exchange_weak(seen, total)) {
  }
  return Clock::duration(std::max(total, seen));
}

Clock::duration QueueRoom::pausedNow() const {
  auto since = pausedSince_.load();
  return since == 0 ? Clock::duration::zero() : Clock::now() - Clock::time_point(Clock::duration(since));
}

Clock::time_point QueueRoom::pausedSince() const {
  const auto held = Clock::time_point(Clock::duration(heldSince_.load()));
  if (paused_.load()) return held;
  const auto resumedAt = resumedAt_.load();
  if (resumedAt == 0 || Clock::now() - Clock::time_point(Clock::duration(resumedAt)) > kResumeGap) return {};
  return held;
}

// The flag is set before the waiter resumes and is never cleared; being a plain bool, it belongs
// to the executor's thread.
void QueueRoom::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

}  // namespace tallybot::gateway
