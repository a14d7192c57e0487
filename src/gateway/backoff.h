// Waits between reconnection attempts: about 1 s first, doubling up to 60 s,
// each shortened by a random part of up to a fifth so that many bots cut off
// together do not come back in step.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace tallybot::gateway {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  explicit Backoff(Duration first = std::chrono::seconds(1), Duration cap = std::chrono::seconds(60))
      : first_(first), cap_(cap), next_(first), rng_(std::random_device{}()) {}

  // The wait before the coming attempt; the one after it doubles.
  Duration next() {
    last_ = next_;
    next_ = std::min(next_ * 2, cap_);
    std::uniform_real_distribution<double> cut(0.0, 0.2);
    lastWait_ = Duration(static_cast<Duration::rep>(static_cast<double>(last_.count()) * (1.0 - cut(rng_))));
    return lastWait_;
  }

  // The last wait given (zero before the first).
  Duration lastWait() const { return lastWait_; }

  // The coming wait is as long as the last one instead of twice as long: for
  // a connection that outlived the pause before it, so a gateway that drops
  // connections now and then is not met with ever longer pauses.
  void repeat() {
    if (last_.count() > 0) next_ = last_;
  }

  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration cap_;
  Duration next_;
  Duration last_{0};
  Duration lastWait_{0};
  std::minstd_rand rng_;
};

}  // namespace tallybot::gateway
