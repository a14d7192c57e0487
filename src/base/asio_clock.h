// The clock seam for Asio timers. basic_waitable_timer asks its clock type for
// a static now(), so which Clock the timers follow is chosen for the whole
// process: realClock() unless a test installs a ManualClock.
//
// Asio on Linux re-checks its timers only when its timerfd fires, and arms that
// for the earliest deadline as it stood when a timer was last set: a handler
// posted after advance() would not run the timers that became due. A
// ManualClockWaker therefore arms a real timer due now on its io_context after
// each advance(); setting it makes Asio recompute its wait and run every due timer.
#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "base/clock.h"

namespace tallybot {

struct AsioClock {
  using duration = Clock::Duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = Clock::SteadyTime;
  static constexpr bool is_steady = true;

  static time_point now() { return current().now(); }

  static Clock& current() {
    Clock* c = installed().load(std::memory_order_acquire);
    return c != nullptr ? *c : realClock();
  }
  // For tests, before any timer of the clock exists; nullptr goes back to the real clock.
  static void install(Clock* clock) { installed().store(clock, std::memory_order_release); }

 private:
  static std::atomic<Clock*>& installed() {
    static std::atomic<Clock*> clock{nullptr};
    return clock;
  }
};

using ClockTimer = boost::asio::basic_waitable_timer<AsioClock>;

// Wakes `io` after each advance of `clock`. Destroy it before `io`.
class ManualClockWaker {
 public:
  ManualClockWaker(boost::asio::io_context& io, ManualClock& clock)
      : clock_(clock), nudge_(std::make_shared<boost::asio::steady_timer>(io)) {
    std::weak_ptr<boost::asio::steady_timer> weak = nudge_;
    hook_ = clock_.onAdvance([&io, weak] {
      boost::asio::post(io, [weak] {
        if (auto nudge = weak.lock()) {
          nudge->expires_at(std::chrono::steady_clock::now());
          nudge->async_wait([](const boost::system::error_code&) {});
        }
      });
    });
  }
  ~ManualClockWaker() { clock_.removeOnAdvance(hook_); }
  ManualClockWaker(const ManualClockWaker&) = delete;
  ManualClockWaker& operator=(const ManualClockWaker&) = delete;

 private:
  ManualClock& clock_;
  std::shared_ptr<boost::asio::steady_timer> nudge_;  // touched only on io's thread, after construction
  std::size_t hook_ = 0;
};

}  // namespace tallybot
