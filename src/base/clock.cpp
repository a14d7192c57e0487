#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace tallybot {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime systemNow() const override { return std::chrono::system_clock::now(); }
  void sleepUntil(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }
  bool waitUntil(CondVar& cv, MutexLock& lock, SteadyTime deadline) override { return cv.waitUntil(lock, deadline); }
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(SteadyTime start, SystemTime systemStart)
    : start_(start), systemStart_(systemStart), now_(start) {}

Clock::SteadyTime ManualClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

Clock::SystemTime ManualClock::systemNow() const {
  MutexLock lock(mu_);
  return systemStart_ + std::chrono::duration_cast<SystemTime::duration>(now_ - start_);
}

void ManualClock::remove(Waiter* w) {
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  changed_.notifyAll();
}

void ManualClock::sleepUntil(SteadyTime deadline) {
  MutexLock lock(mu_);
  Waiter self{deadline};
  waiters_.push_back(&self);
  changed_.notifyAll();
  while (now_ < deadline) changed_.wait(lock);
  remove(&self);
}

// The waiter holds its own mutex from before it registers until the condition
// variable lets it go, and advance() takes that mutex to notify: a deadline
// reached in between cannot be missed. advance() never holds mu_ while it takes
// a waiter's mutex, so the two orders cannot deadlock.
bool ManualClock::waitUntil(CondVar& cv, MutexLock& lock, SteadyTime deadline) {
  Waiter self{deadline, &cv, &lock.mu_};
  {
    MutexLock mine(mu_);
    if (now_ >= deadline) return false;
    waiters_.push_back(&self);
    changed_.notifyAll();
  }
  cv.wait(lock);
  MutexLock mine(mu_);
  if (self.pinned > 0) {
    // advance() still needs the waiter's mutex to finish notifying it. The
    // caller's lock steps out through its std:: form: to the analysis it is
    // held throughout, as in any wait.
    mine.unlock();
    lock.lock_.unlock();
    mine.lock();
    while (self.pinned > 0) changed_.wait(mine);
    remove(&self);
    const bool early = now_ < deadline;
    mine.unlock();
    lock.lock_.lock();
    return early;
  }
  remove(&self);
  return now_ < deadline;
}

void ManualClock::advance(Duration d) {
  std::vector<Waiter*> due;
  {
    MutexLock lock(mu_);
    now_ += d;
    for (Waiter* w : waiters_) {
      if (w->cv != nullptr && w->deadline <= now_) {
        ++w->pinned;
        due.push_back(w);
      }
    }
    changed_.notifyAll();  // the sleepers
  }
  for (Waiter* w : due) {
    MutexLock theirs(*w->mu);
    w->cv->notifyAll();
  }
  if (!due.empty()) {
    MutexLock lock(mu_);
    for (Waiter* w : due) --w->pinned;
    changed_.notifyAll();
  }
  MutexLock hooks(hooksMu_);
  for (auto& [id, hook] : hooks_) hook();
}

std::size_t ManualClock::onAdvance(std::function<void()> hook) {
  MutexLock lock(hooksMu_);
  hooks_.emplace_back(nextHook_, std::move(hook));
  return nextHook_++;
}

void ManualClock::removeOnAdvance(std::size_t id) {
  MutexLock lock(hooksMu_);
  std::erase_if(hooks_, [id](const auto& h) { return h.first == id; });
}

bool ManualClock::advanceToNextDeadline() {
  Duration step{};
  {
    MutexLock lock(mu_);
    if (waiters_.empty()) return false;
    const Waiter* first = *std::min_element(waiters_.begin(), waiters_.end(),
                                            [](const Waiter* a, const Waiter* b) { return a->deadline < b->deadline; });
    step = std::max(first->deadline - now_, Duration::zero());
  }
  advance(step);
  return true;
}

std::size_t ManualClock::waiting() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

std::optional<Clock::SteadyTime> ManualClock::nextDeadline() const {
  MutexLock lock(mu_);
  if (waiters_.empty()) return std::nullopt;
  SteadyTime next = SteadyTime::max();
  for (const Waiter* w : waiters_) next = std::min(next, w->deadline);
  return next;
}

bool ManualClock::awaitWaiting(std::size_t n, std::chrono::milliseconds realLimit) const {
  const auto end = std::chrono::steady_clock::now() + realLimit;
  MutexLock lock(mu_);
  while (waiters_.size() < n) {
    if (!changed_.waitUntil(lock, end)) return waiters_.size() >= n;
  }
  return true;
}

}  // namespace tallybot
