// The writer: increments handed over wait in a queue; one batch at a time takes
// everything waiting, commits it in one transaction and reports each increment
// in hand-over order, on the queues the callers gave. A batch that meets a failure time or a person can end is
// held and tried again after a pause, with whatever arrived meanwhile.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/doubling_pause.h"
#include "base/metric.h"
#include "base/mutex.h"
#include "store/connection.h"
#include "store/file_watch.h"
#include "store/reader_pool.h"
#include "store/retry_policy.h"
#include "store/store.h"
#include "store/turn_gate.h"

namespace tallybot::store_impl {

class Writer {
 public:
  // One increment on its way: the writer owns it from submit() until its
  // completion is put on `to`.
  struct Entry {
    Increment item;
    CompletionQueue* to;
    Status result;
    int changed = 0;
  };

  struct Parts {
    const Database::Limits& limits;
    Clock& clock;
    ReaderPool& pool;
    FileWatch& watch;
    TurnGate& gate;
    const Deadline& giveUp;
    WriteCallTimer& writeCall;
  };

  // Starts the writer's thread.
  explicit Writer(Parts parts);
  // Ends the thread after what is queued; set the give-up deadline first so
  // that nothing held is waited for.
  ~Writer();

  void submit(Increment item, CompletionQueue& to);

  Database::Hold hold() const;
  std::size_t pendingCount() const;
  // Fills the writer's part of `out`.
  void addStats(Database::Stats& out) const;
  const metric::Histogram& commitSeconds() const { return commitSeconds_; }

 private:
  // One try at committing `todo` in one transaction, and what became of it.
  enum class Attempt { kEnded, kFileMoved, kRunAgain };
  // How the upserts of one transaction went.
  enum class Upserts { kAllRan, kFileMoved, kAllFailed, kTransactionLost };

  void loop();
  // A batch is run in three steps, the middle one without mu_.
  std::vector<Entry*> takeBatch() REQUIRES(mu_);
  void settleBatch(std::vector<Entry*> heldBack) REQUIRES(mu_);
  // Commits the batch and reports it; holds back (returns) what failed for a
  // cause that may pass and may still wait.
  std::vector<Entry*> runBatch(std::vector<Entry*>& batch);
  void commitBatch(std::vector<Entry*>& batch);
  // The file that held counting up may have been mended or replaced since.
  void reopenAfterHeldByTheFile();
  Attempt attemptCommit(std::vector<Entry*>& todo);
  bool begin(const std::vector<Entry*>& todo);
  Upserts upsertEach(std::vector<Entry*>& todo, std::vector<Entry*>& upserted);
  void commit(const std::vector<Entry*>& upserted, std::chrono::steady_clock::time_point began);
  void recordCommit(std::size_t increments, std::chrono::steady_clock::duration took);
  bool openConnection(const std::vector<Entry*>& batch);
  void closeConnection();
  void countFailure(ErrorCode code);
  void held(const Error& cause);
  void flowing();

  const Parts parts_;

  mutable Mutex mu_;
  CondVar queuedCv_;  // the writer thread, waiting for work or the end
  CondVar roomCv_;    // callers, waiting for room
  std::vector<Entry*> queued_ GUARDED_BY(mu_);
  std::size_t pending_ GUARDED_BY(mu_) = 0;  // handed over, not yet reported
  std::size_t pendingBytes_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;                 // a batch is being committed
  std::vector<Entry*> carried_ GUARDED_BY(mu_);      // held back for the next try
  DoublingPause retryPause_ GUARDED_BY(mu_);  // the hold's, before each retry
  std::unique_ptr<Connection> conn_;  // used only by the batch's runner (running_)
  bool reopenBeforeRetry_ = false;    // likewise: the hold's cause lies in the file as opened

  mutable Mutex heldMu_;
  bool holding_ GUARDED_BY(heldMu_) = false;
  std::string heldCause_ GUARDED_BY(heldMu_);  // empty while counting flows
  Clock::SteadyTime heldSince_ GUARDED_BY(heldMu_){};

  // Relaxed counters: each is exact, a snapshot of several is not atomic.
  std::atomic<std::uint64_t> commits_{0}, increments_{0}, largestBatch_{0}, commitNanos_{0};
  std::array<std::atomic<std::uint64_t>, Database::kBatchSlots> batchSizes_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Database::FailureCause::kCount)> failures_{};
  metric::Histogram commitSeconds_{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

  std::thread thread_;  // last: started once everything above exists
};

}  // namespace tallybot::store_impl
