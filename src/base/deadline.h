// A moment from which nobody waits any more: the stop's deadline, as each part
// that waits on others keeps it. Never, until set. Set from one thread and read
// from any without a lock; a part whose waiters sleep on a condition variable
// sets it under the waiters' mutex before it notifies them, so none misses it.
#pragma once

#include <algorithm>
#include <atomic>

#include "base/clock.h"

namespace tallybot {

class Deadline {
 public:
  using Time = Clock::SteadyTime;

  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(Time at) { at_.store(at.time_since_epoch().count(), std::memory_order_release); }
  Time at() const { return Time{Clock::Duration(at_.load(std::memory_order_acquire))}; }

  bool never() const { return at() == Time::max(); }
  bool passed(Time now) const { return now >= at(); }
  // `t`, or the deadline when it comes first: a pause never outlasts it.
  Time cap(Time t) const { return std::min(t, at()); }

 private:
  std::atomic<Clock::Duration::rep> at_{Time::max().time_since_epoch().count()};
};

}  // namespace tallybot
