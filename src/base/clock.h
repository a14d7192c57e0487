// Time as the bot sees it: steady time for deadlines and pauses, system time
// for what people read, and every sleep or timed wait through the same object.
// Production runs on realClock(); a test hands a ManualClock to the part it
// drives and turns time itself, so a 5-minute hold takes no real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tallybot {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual SystemTime systemNow() const = 0;
  virtual void sleepUntil(SteadyTime deadline) = 0;
  // Waits on `cv` (whose mutex `lock` holds) until notified or `deadline`.
  // False when the deadline passed first; wakes may be spurious, so the
  // caller checks its condition either way.
  virtual bool waitUntil(CondVar& cv, MutexLock& lock, SteadyTime deadline) = 0;

  void sleepFor(Duration d) { sleepUntil(now() + d); }
  bool waitFor(CondVar& cv, MutexLock& lock, Duration d) { return waitUntil(cv, lock, now() + d); }
};

// The machine's clocks; one for the whole process, without state.
Clock& realClock();

// Time that moves only when a test says so. advance() wakes every sleeper and
// waiter whose deadline it reaches; a waiter notified through its condition
// variable wakes at once, as on the real clock.
class ManualClock final : public Clock {
 public:
  // Starts at the real time of its making, so deadlines computed from either
  // clock stay comparable.
  ManualClock();
  ManualClock(SteadyTime start, SystemTime systemStart);

  SteadyTime now() const override;
  SystemTime systemNow() const override;
  void sleepUntil(SteadyTime deadline) override;
  bool waitUntil(CondVar& cv, MutexLock& lock, SteadyTime deadline) override;

  void advance(Duration d);
  // Moves to the earliest deadline anyone waits for; false when nobody waits.
  bool advanceToNextDeadline();

  // Threads now sleeping or waiting with a deadline on this clock.
  std::size_t waiting() const;
  std::optional<SteadyTime> nextDeadline() const;
  // Blocks until at least `n` threads wait on this clock: a test waits for the
  // event "the part is waiting", not for a guess of how long it takes. The real
  // limit only keeps a broken test from hanging; false when it ran out.
  bool awaitWaiting(std::size_t n, std::chrono::milliseconds realLimit = std::chrono::seconds(10)) const;

  // Runs `hook` after each advance(), for waiters the clock cannot see (an
  // io_context's timers: base/asio_clock.h). Returns the hook's id.
  std::size_t onAdvance(std::function<void()> hook);
  // Once this returns the hook is not running and will not run again.
  void removeOnAdvance(std::size_t id);

 private:
  struct Waiter {
    SteadyTime deadline;
    CondVar* cv = nullptr;  // null: a sleeper, woken through changed_
    Mutex* mu = nullptr;    // the waiter's own, held while it is notified
    int pinned = 0;         // under mu_: advance() is notifying it, so it must not leave yet
  };
  void remove(Waiter* w) REQUIRES(mu_);

  const SteadyTime start_;
  const SystemTime systemStart_;
  mutable Mutex mu_;
  mutable CondVar changed_;  // time moved, a waiter came or went, a pin was let go
  SteadyTime now_ GUARDED_BY(mu_);
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
  Mutex hooksMu_;  // held while hooks run, so removal waits for them
  std::vector<std::pair<std::size_t, std::function<void()>>> hooks_ GUARDED_BY(hooksMu_);
  std::size_t nextHook_ GUARDED_BY(hooksMu_) = 0;
};

}  // namespace tallybot
