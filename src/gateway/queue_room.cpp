#include "gateway/queue_room.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallybot::gateway {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

QueueRoom::QueueRoom(asio::any_io_executor executor, InboundQueue& queue)
    : queue_(queue), timer_(executor, Clock::time_point::max()), waker_(std::make_shared<Waker>()) {
  waker_->executor = executor;
  waker_->timer = &timer_;
}

QueueRoom::~QueueRoom() {
  std::lock_guard lock(waker_->mu);
  waker_->timer = nullptr;
}

asio::awaitable<bool> QueueRoom::put(IncomingMessage& item) {
  while (!cancelled_ && !queue_.tryPush(item)) {
    if (queue_.closed()) co_return false;
    paused_ = true;
    timer_.expires_at(Clock::time_point::max());
    // The wake-up is posted, so it cannot run before the wait below has begun.
    queue_.notifyWhenSpace(
        [waker = waker_] {
          std::lock_guard lock(waker->mu);
          if (waker->timer == nullptr) return;
          asio::post(waker->executor, [waker] {
            std::lock_guard lock(waker->mu);
            if (waker->timer != nullptr) waker->timer->cancel();
          });
        },
        item.Data.size());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    paused_ = false;
  }
  co_return !cancelled_;
}

void QueueRoom::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

}  // namespace tallybot::gateway
