// Which failures counting waits out, how long it pauses between tries, and
// how a connection waits on another process's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/clock.h"
#include "base/error.h"
#include "store/store.h"

namespace tallybot::store_impl {

// Only the engine's codes mean anything here.
int sqliteCode(ErrorCode code);
bool isLockCode(int code);
// Lock, full disk and I/O errors pass on the same connection.
bool passesByItself(int code);
// The file as opened cannot be used; a new connection may find it mended.
bool needsReopen(int code);
bool isHeldCode(int code);
Database::FailureCause causeOf(ErrorCode code);

// A file moved more often than this while one batch is retried fails the batch.
inline constexpr int kMaxReopensPerBatch = 3;

// The moment from which nothing waits on another process any more.
class GiveUpDeadline {
 public:
  void set(Clock::SteadyTime t) { at_.store(t.time_since_epoch().count()); }
  Clock::SteadyTime get() const { return Clock::SteadyTime{Clock::Duration(at_.load())}; }

 private:
  std::atomic<Clock::Duration::rep> at_{Clock::SteadyTime::max().time_since_epoch().count()};
};

// The pause before a held batch is tried again: doubles, back to the first once counting flows.
class RetryPause {
 public:
  RetryPause(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max), next_(first) {}
  std::chrono::milliseconds take() {
    const auto now = next_;
    next_ = std::min(next_ * 2, max_);
    return now;
  }
  void reset() { next_ = first_; }

 private:
  const std::chrono::milliseconds first_, max_;
  std::chrono::milliseconds next_;
};

// When the SQLite call now running on the write connection began (the epoch
// while none runs). Waiting on another process is not being wedged, so the
// busy handler restarts it.
class WriteCallTimer {
 public:
  explicit WriteCallTimer(Clock& clock) : clock_(clock) {}
  void start() { since_.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed); }
  void stop() { since_.store(0, std::memory_order_relaxed); }
  // Only while a write call runs: a reader's wait must not start one.
  void restart();
  Clock::SteadyTime since() const { return Clock::SteadyTime{Clock::Duration(since_.load(std::memory_order_relaxed))}; }

 private:
  Clock& clock_;
  std::atomic<Clock::Duration::rep> since_{0};
};

// The engine's own busy timeout, plus the stop's deadline; the pauses go through the clock.
struct BusyWait {
  int timeoutMs;
  Clock& clock;
  const GiveUpDeadline& giveUp;
  WriteCallTimer& writeCall;
  // sqlite3_busy_handler's callback; `self` is a BusyWait.
  static int handler(void* self, int count);
};

}  // namespace tallybot::store_impl
