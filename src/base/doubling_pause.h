// The pause between tries of something that may work later (a reconnection,
// a held commit, a menu's count): it doubles after each use up to a cap. A
// pause may lose a random part of itself (up to `mostCut`, say a fifth) so that
// many bots cut off together do not come back in step; where that part comes
// from is given, so that production draws it at random and a test fixes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <utility>

namespace tallybot {

// A number in [0, 1): how much of the most a pause may lose it loses.
using Jitter = std::function<double()>;

// Uniform, from a generator of its own seeded by std::random_device.
inline Jitter randomJitter() {
  return [rng = std::minstd_rand(std::random_device{}())]() mutable {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
}

class DoublingPause {
 public:
  using Duration = std::chrono::milliseconds;

  // Every pause whole.
  DoublingPause(Duration first, Duration cap) : DoublingPause(first, cap, 0.0, {}) {}
  // Each pause loses `mostCut` of itself times what `jitter` draws.
  DoublingPause(Duration first, Duration cap, double mostCut, Jitter jitter)
      : first_(first), cap_(cap), mostCut_(mostCut), jitter_(std::move(jitter)), next_(first) {}

  // The pause now; the one after it is twice as long, up to the cap.
  Duration next() {
    lastBase_ = next_;
    next_ = std::min(next_ * 2, cap_);
    const double cut = jitter_ ? mostCut_ * jitter_() : 0.0;
    last_ = Duration(static_cast<Duration::rep>(static_cast<double>(lastBase_.count()) * (1.0 - cut)));
    return last_;
  }

  // The last pause given, its random part taken off (zero before the first).
  Duration last() const { return last_; }

  // The coming pause is as long as the last one instead of twice as long.
  void repeat() {
    if (lastBase_.count() > 0) next_ = lastBase_;
  }

  // The coming pause is the first again.
  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration cap_;
  double mostCut_;
  Jitter jitter_;
  Duration next_;
  Duration lastBase_{0};  // the last pause before its random part
  Duration last_{0};
};

}  // namespace tallybot
