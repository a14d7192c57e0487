// What became of the replies a test submitted. track() wraps a job's `done`:
// a verdict counts under its outcome; a job the runner drops at a stop, its
// `done` destroyed uncalled, counts as abandoned. drain() waits until every
// tracked job has ended either way.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>

#include "send/reply_runner.h"
#include "send/send_types.h"

namespace tallybot {

class ReplyTally {
 public:
  ReplyRunner::Done track(ReplyRunner::Done done = {}) {
    {
      std::lock_guard lock(mu_);
      ++tracked_;
    }
    // Not make_shared: a temporary Watch would count as dropped when it dies.
    auto watch = std::shared_ptr<Watch>(new Watch{this});
    return [watch, done = std::move(done)](Verdict verdict) {
      const ReplyOutcome outcome = verdict.outcome;
      if (done) done(std::move(verdict));
      watch->called = true;
      watch->tally->ended(static_cast<std::size_t>(outcome));
    };
  }

  std::uint64_t count(ReplyOutcome o) const { return at(static_cast<std::size_t>(o)); }
  std::uint64_t abandoned() const { return at(kReplyOutcomes); }
  std::uint64_t total() const {
    std::lock_guard lock(mu_);
    return sum();
  }

  void drain() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return sum() == tracked_; });
  }

 private:
  struct Watch {
    ReplyTally* tally;
    bool called = false;
    ~Watch() {
      if (!called) tally->ended(kReplyOutcomes);
    }
  };

  void ended(std::size_t slot) {
    std::lock_guard lock(mu_);
    ++counts_[slot];
    ended_.notify_all();
  }
  std::uint64_t at(std::size_t slot) const {
    std::lock_guard lock(mu_);
    return counts_[slot];
  }
  std::uint64_t sum() const { return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0}); }

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::array<std::uint64_t, kReplyOutcomes + 1> counts_{};  // the outcomes, then abandoned
  std::uint64_t tracked_ = 0;
};

}  // namespace tallybot
