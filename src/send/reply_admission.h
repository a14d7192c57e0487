// Replies on their way from the threads that submit them to the one loop that
// posts them: the queue that takes turns between chats (send/fair_queue.h), its
// bound and the wait for room, the stop's deadline for that wait, and the count
// of jobs still owed a verdict, which the stop's drain waits on. No thread and
// no network of its own: submitters wait in admit(), the loop in awaitWork(),
// and every timed wait goes through the clock it is given.
//
// A job is unfinished from admit() until the loop reports it finished (its
// verdict given) or abandoned (dropped at the stop without one).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/mutex.h"
#include "send/fair_queue.h"

namespace tallybot {

template <class Job>
class ReplyAdmission {
 public:
  // `wake` is for a loop that sleeps elsewhere than in awaitWork() (libcurl's
  // poll): it is called, without the admission's lock, whenever the loop has
  // something new to do: a job joined the queue, a drain gave up on the jobs
  // left, or stop().
  ReplyAdmission(std::size_t maxQueued, Clock& clock, std::function<void()> wake = {})
      : clock_(clock), maxQueued_(std::max<std::size_t>(1, maxQueued)), wake_(std::move(wake)) {}
  ReplyAdmission(const ReplyAdmission&) = delete;
  ReplyAdmission& operator=(const ReplyAdmission&) = delete;

  // ---- the submitting threads

  // Puts `job` in line behind `chat`'s earlier jobs, waiting while the queue
  // holds maxQueued; true once it is in. False when it is refused: the
  // give-up deadline passed while it waited, or a drain has run. A refused
  // job goes with the call (its destructor runs outside the lock); one refused
  // while it waited counts among drainUntil()'s given-up jobs, one that came
  // after the drain does not (the drain has told its count). `enter` runs on
  // the job as it joins the queue, under the lock: what it stamps on the job
  // follows the queue's order.
  template <class Enter>
  bool admit(const std::string& chat, Job job, Enter&& enter) {
    {
      MutexLock lock(mu_);
      if (!closed_ && queue_.size() >= maxQueued_) {
        ++blocked_;
        while (!closed_ && queue_.size() >= maxQueued_ && !giveUpAt_.passed(clock_.now())) {
          if (giveUpAt_.never()) {
            room_.wait(lock);
          } else {
            clock_.waitUntil(room_, lock, giveUpAt_.at());
          }
        }
        --blocked_;
        if (closed_ || queue_.size() >= maxQueued_) {
          ++givenUp_;
          if (blocked_ == 0) finished_.notifyAll();
          return false;
        }
      }
      if (closed_) return false;  // too late: dropped like the rest
      enter(job);
      queue_.push(chat, std::move(job));
      queuedNow_ = queue_.size();
      ++unfinished_;
    }
    work_.notifyOne();
    wakeLoop();
    return true;
  }
  bool admit(const std::string& chat, Job job) {
    return admit(chat, std::move(job), [](Job&) {});
  }

  // From `deadline` on, admit() stops waiting for room and refuses its job; a
  // nearer deadline reaches those already waiting.
  void giveUpWaitingAt(Clock::SteadyTime deadline) {
    {
      MutexLock lock(mu_);
      giveUpAt_.set(deadline);
    }
    room_.notifyAll();
  }

  // Waits until every admitted job has finished; no deadline.
  void drain() {
    MutexLock lock(mu_);
    while (unfinished_ != 0) finished_.wait(lock);
  }

  // Waits until every admitted job has finished or `deadline` passes, then
  // closes: admit() refuses from now on and those waiting for room leave.
  // With jobs left it asks the loop to abandon them (mustAbandon()) and waits
  // for its abandoned(). Returns how many jobs the stop gave up: those the
  // loop abandoned and those admit() refused while waiting for room.
  [[nodiscard]] std::size_t drainUntil(Clock::SteadyTime deadline) {
    bool left = false;
    {
      MutexLock lock(mu_);
      while (unfinished_ != 0) {
        if (!clock_.waitUntil(finished_, lock, deadline)) break;
      }
      closed_ = true;
      left = unfinished_ != 0;
      if (left) abandon_ = true;
    }
    room_.notifyAll();
    if (left) {
      work_.notifyAll();
      wakeLoop();
    }
    MutexLock lock(mu_);
    while ((left && !abandoned_.has_value()) || blocked_ != 0) finished_.wait(lock);
    return (left ? *abandoned_ : 0) + givenUp_;
  }

  // Admitted and not yet finished or abandoned: queued and taken.
  std::size_t unfinished() const { return unfinished_.load(std::memory_order_relaxed); }
  // In the queue, not yet taken (at most maxQueued).
  std::size_t queued() const { return queuedNow_.load(std::memory_order_relaxed); }

  // ---- the loop (one thread)

  // Blocks until a job waits in the queue, a drain asks to abandon, or stop().
  void awaitWork() {
    MutexLock lock(mu_);
    while (!stopped_ && !(abandon_ && !abandoned_) && queue_.empty()) work_.wait(lock);
  }

  // Up to `n` jobs, the chats taking turns; their room goes to those waiting.
  std::vector<Job> take(std::size_t n) {
    std::vector<Job> jobs;
    {
      MutexLock lock(mu_);
      while (jobs.size() < n && !queue_.empty()) jobs.push_back(queue_.pop());
      queuedNow_ = queue_.size();
    }
    if (!jobs.empty()) room_.notifyAll();
    return jobs;
  }

  // A taken job has had its verdict.
  void finish() {
    MutexLock lock(mu_);
    if (--unfinished_ == 0) finished_.notifyAll();
  }

  // A drain gave up and waits for the loop to drop what is left.
  bool mustAbandon() const {
    MutexLock lock(mu_);
    return abandon_ && !abandoned_;
  }
  // Every job still queued, for the loop to drop with those it runs.
  std::vector<Job> takeAll() {
    MutexLock lock(mu_);
    queuedNow_ = 0;
    return queue_.takeAll();
  }
  // The loop has dropped `n` jobs, queued and taken, without a verdict (their
  // destructors have run): the drain may return.
  void abandoned(std::size_t n) {
    {
      MutexLock lock(mu_);
      unfinished_ -= std::min<std::size_t>(unfinished_, n);
      abandoned_ = n;
    }
    finished_.notifyAll();
  }

  // The owner is done with the loop: awaitWork() returns at once from now on.
  void stop() {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    work_.notifyAll();
    wakeLoop();
  }
  bool stopped() const {
    MutexLock lock(mu_);
    return stopped_;
  }

 private:
  void wakeLoop() {
    if (wake_) wake_();
  }

  Clock& clock_;
  const std::size_t maxQueued_;
  const std::function<void()> wake_;

  mutable Mutex mu_;
  CondVar finished_;  // unfinished dropped to 0, the loop abandoned, or a waiter for room left
  CondVar room_;      // the queue has room again, or waiting is over
  CondVar work_;      // for awaitWork()
  FairQueue<Job> queue_ GUARDED_BY(mu_);
  std::atomic<std::size_t> unfinished_{0};                // written under mu_; read anywhere
  std::atomic<std::size_t> queuedNow_{0};                 // queue_.size(), for readers without mu_
  std::size_t blocked_ GUARDED_BY(mu_) = 0;               // admit() calls waiting for room
  std::size_t givenUp_ GUARDED_BY(mu_) = 0;               // refused while they waited
  Deadline giveUpAt_;                                     // set under mu_, so that a waiting admit() sees it
  bool closed_ GUARDED_BY(mu_) = false;                   // drainUntil has run: admit() refuses
  bool abandon_ GUARDED_BY(mu_) = false;                  // the loop is to drop what is left
  std::optional<std::size_t> abandoned_ GUARDED_BY(mu_);  // how many the loop dropped
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace tallybot
