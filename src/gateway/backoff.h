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
    Duration base = next_;
    next_ = std::min(next_ * 2, cap_);
    std::uniform_real_distribution<double> cut(0.0, 0.2);
    return Duration(static_cast<Duration::rep>(static_cast<double>(base.count()) * (1.0 - cut(rng_))));
  }

  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration cap_;
  Duration next_;
  std::minstd_rand rng_;
};

}  // namespace tallybot::gateway
