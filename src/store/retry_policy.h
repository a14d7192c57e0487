// Which failures counting waits out and how a connection waits on another
// process's lock. (The pause between tries is a DoublingPause, the stop's
// deadline a Deadline: base/.)
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/deadline.h"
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
  const Deadline& giveUp;
  WriteCallTimer& writeCall;
  // sqlite3_busy_handler's callback; `self` is a BusyWait.
  static int handler(void* self, int count);
};

}  // namespace tallybot::store_impl
