// A mutex, its scoped lock and a condition variable that Clang's thread-safety
// analysis understands (libstdc++'s std::mutex carries no annotations, so the
// analysis would flag correctly locked code too). Members marked GUARDED_BY(mu_)
// are then checked at compile time by the `clang` preset (-Wthread-safety).
// With GCC the annotations are empty and these are plain std:: wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TB_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tallybot {

class ManualClock;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex for its scope; unlock()/lock() let a scope step out briefly
// (to call out, say) and the analysis follows along.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  friend class ManualClock;
  Mutex& mu_;  // for a ManualClock, which takes it to wake the waiter
  std::unique_lock<std::mutex> lock_;
};

// Waits release and retake the lock inside; to the analysis the lock is held
// throughout. Write the wait's condition as a loop in the locked scope, not as
// a lambda (a lambda's body is not known to run under the lock):
//   while (!ready_) cv_.wait(lock);
// A wait with a deadline that a test may want to turn goes through a Clock
// (base/clock.h): clock.waitUntil(cv, lock, deadline).
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when the deadline passed first (the caller checks its condition anyway).
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  friend class ManualClock;
  std::condition_variable cv_;
};

}  // namespace tallybot
