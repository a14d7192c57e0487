// Instruments for the bot's own metrics: updated on the hot path with one
// relaxed atomic operation and no lock, read by whoever exposes them. A reader
// sees each value whole but not a snapshot of several at one instant, which is
// all a scrape needs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tallybot::metric {

// Only goes up.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Goes up and down, or is set.
class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
  static_assert(std::atomic<double>::is_always_lock_free);
};

// What a histogram held when read: cumulative counts per upper bound, as the
// exposition format wants them. `count` is the last bucket (+Inf), so the two
// always agree.
struct HistogramSnapshot {
  std::vector<double> bounds;             // ascending upper bounds, +Inf left out
  std::vector<std::uint64_t> cumulative;  // observations <= bounds[i]
  std::uint64_t count = 0;
  double sum = 0;
};

// Fixed buckets, chosen at construction.
class Histogram {
 public:
  Histogram(std::initializer_list<double> bounds)
      : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

  void observe(double v) {
    auto slot = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    buckets_[slot].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }

  HistogramSnapshot snapshot() const {
    HistogramSnapshot s;
    s.bounds = bounds_;
    s.cumulative.reserve(bounds_.size());
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
      running += buckets_[i].load(std::memory_order_relaxed);
      s.cumulative.push_back(running);
    }
    s.count = running + buckets_[bounds_.size()].load(std::memory_order_relaxed);
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // [i]: (bounds[i-1], bounds[i]]; last: above all
  std::atomic<double> sum_{0};
};

}  // namespace tallybot::metric
