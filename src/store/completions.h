// What goes into the store and what comes back. An increment is handed over
// with the queue its completion goes to; the store puts each batch's
// completions there, in hand-over order, and never waits on the queue: the
// submitter takes them on its own thread and bounds what it has in flight.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tallybot {

class LogBatch;

struct Increment {
  std::string groupId;
  // false: nothing to count, but its completion still comes in order, after
  // every increment handed over before it.
  bool counts = true;
  // Failures that time or a person can end are waited out rather than reported.
  bool holdsThroughFailures = true;
  std::uint64_t tag = 0;  // the submitter's own, handed back untouched
};

struct Completion {
  Increment increment;
  Status result;     // the increment's end
  int changed = 0;   // the upsert's row count
};

// The store's own line for a completion: "计数更新影响行数: %d" for one that
// was counted; nothing otherwise. Whoever takes a completion writes it, before
// its own lines about the count, so that the log keeps the order of the two.
void addCountLine(LogBatch& lines, const Completion& done);

class CompletionQueue {
 public:
  // The store's side: appends one batch; never waits.
  void put(std::vector<Completion> batch) {
    MutexLock lock(mu_);
    if (items_.empty()) {
      items_ = std::move(batch);
    } else {
      items_.insert(items_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    changed_.notifyAll();
  }

  // Waits until something is there or the queue is closed, then takes all
  // of it, oldest first. Empty only once closed and taken to the end.
  std::vector<Completion> take() {
    MutexLock lock(mu_);
    while (items_.empty() && !closed_) changed_.wait(lock);
    return std::exchange(items_, {});
  }

  // take() no longer waits once what is there is taken.
  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    changed_.notifyAll();
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<Completion> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tallybot
