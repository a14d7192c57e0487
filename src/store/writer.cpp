#include "store/writer.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/log.h"

namespace tallybot::store_impl {

Writer::Writer(Parts parts) : parts_(parts), retryPause_(parts.limits.firstRetryPause, parts.limits.maxRetryPause) {
  thread_ = std::thread([this] { loop(); });
}

Writer::~Writer() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    queuedCv_.notifyOne();
  }
  thread_.join();
  conn_.reset();
}

void Writer::submit(Increment increment, CompletionQueue& to) {
  const std::size_t bytes = increment.groupId.size();
  auto* item = new Entry{std::move(increment), &to, Status{}, 0};
  MutexLock lock(mu_);
  // One alone always fits, however large.
  while (pending_ != 0 &&
         (pending_ >= parts_.limits.maxPending || pendingBytes_ + bytes > parts_.limits.maxPendingBytes)) {
    roomCv_.wait(lock);
  }
  ++pending_;
  pendingBytes_ += bytes;
  queued_.push_back(item);
  if (!running_ && carried_.empty() && queued_.size() == 1) {
    // A lone increment into an idle store is committed right here: waking the
    // writer would add a thread hand-over to every quiet message's path.
    auto batch = takeBatch();
    lock.unlock();
    auto heldBack = runBatch(batch);
    lock.lock();
    settleBatch(std::move(heldBack));
  } else if (queued_.size() == 1) {
    queuedCv_.notifyOne();
  }
}

std::size_t Writer::pendingCount() const {
  MutexLock lock(mu_);
  return pending_;
}

Database::Hold Writer::hold() const {
  MutexLock lock(heldMu_);
  return Database::Hold{heldCause_, heldSince_};
}

void Writer::addStats(Database::Stats& out) const {
  constexpr auto relaxed = std::memory_order_relaxed;
  out.commits = commits_.load(relaxed);
  out.increments = increments_.load(relaxed);
  out.largestBatch = static_cast<std::size_t>(largestBatch_.load(relaxed));
  for (std::size_t i = 0; i < Database::kBatchSlots; ++i) out.batchSizes[i] = batchSizes_[i].load(relaxed);
  out.commitSeconds = static_cast<double>(commitNanos_.load(relaxed)) / 1e9;
  for (std::size_t i = 0; i < out.failures.size(); ++i) out.failures[i] = failures_[i].load(relaxed);
}

void Writer::countFailure(ErrorCode code) {
  failures_[static_cast<std::size_t>(causeOf(code))].fetch_add(1, std::memory_order_relaxed);
}

void Writer::held(const Error& cause) {
  MutexLock lock(heldMu_);
  heldCause_ = cause.text;
  if (std::exchange(holding_, true)) return;
  heldSince_ = parts_.clock.now();
  logJoined(LogPriority::kWarning, "计数暂停，稍后重试: ", cause);
}

void Writer::flowing() {
  MutexLock lock(heldMu_);
  if (!std::exchange(holding_, false)) return;
  heldCause_.clear();
  logln("计数恢复");
}

// Batches are whatever waits when the last one ends; what is held goes first
// in the next one, after a pause, so the order of reports never changes.
void Writer::loop() {
  MutexLock lock(mu_);
  for (;;) {
    while (running_ || (!closing_ && queued_.empty() && carried_.empty())) queuedCv_.wait(lock);
    if (queued_.empty() && carried_.empty()) return;  // closing, nothing left
    if (!carried_.empty()) {
      const auto until = parts_.giveUp.cap(parts_.clock.now() + retryPause_.next());
      while (!closing_) {
        if (!parts_.clock.waitUntil(queuedCv_, lock, until)) break;
      }
    }
    auto batch = takeBatch();
    lock.unlock();
    auto heldBack = runBatch(batch);
    lock.lock();
    settleBatch(std::move(heldBack));
  }
}

// One batch, on whichever thread found the store idle; only one runs at a time.
std::vector<Writer::Entry*> Writer::takeBatch() {
  running_ = true;
  std::vector<Entry*> batch;
  batch.swap(carried_);
  batch.insert(batch.end(), queued_.begin(), queued_.end());
  queued_.clear();
  return batch;
}

void Writer::settleBatch(std::vector<Entry*> heldBack) {
  carried_ = std::move(heldBack);
  if (carried_.empty()) retryPause_.reset();
  running_ = false;
  if (!queued_.empty() || !carried_.empty()) queuedCv_.notifyOne();
}

std::vector<Writer::Entry*> Writer::runBatch(std::vector<Entry*>& batch) {
  std::vector<Entry*> counting;
  counting.reserve(batch.size());
  for (auto* item : batch) {
    item->result = Status{};
    item->changed = 0;
    if (item->item.counts) counting.push_back(item);
  }
  if (!counting.empty()) commitBatch(counting);

  const bool mayWait = !parts_.giveUp.passed(parts_.clock.now());
  std::vector<Entry*> heldBack;
  const Error* cause = nullptr;
  bool committed = false;
  for (auto* item : batch) {
    if (item->item.counts && !item->result.ok()) countFailure(item->result.error().code);
    const bool failedHeld =
        item->item.counts && !item->result.ok() && isHeldCode(sqliteCode(item->result.error().code));
    if (item->item.holdsThroughFailures && ((failedHeld && mayWait) || (!item->item.counts && cause != nullptr))) {
      // Nothing of it reached the file; what comes after a held increment
      // without a count of its own waits with it, to keep the order.
      if (failedHeld && cause == nullptr) cause = &item->result.error();
      heldBack.push_back(item);
    } else if (item->item.counts && item->result.ok()) {
      committed = true;
    }
  }
  if (cause != nullptr) {
    reopenBeforeRetry_ = needsReopen(sqliteCode(cause->code));
    held(*cause);
  } else if (committed) {
    flowing();
  }

  std::vector<Entry*> done;
  done.reserve(batch.size() - heldBack.size());
  std::size_t bytes = 0;
  auto next = heldBack.begin();
  for (auto* item : batch) {
    if (next != heldBack.end() && *next == item) {
      ++next;
      continue;
    }
    done.push_back(item);
    bytes += item->item.groupId.size();
  }
  // One put a queue, in hand-over order: a batch usually has one caller's queue.
  const std::size_t reported = done.size();
  std::vector<Completion> completions;
  CompletionQueue* to = nullptr;
  for (auto* item : done) {
    std::unique_ptr<Entry> owned(item);
    if (item->to != to && !completions.empty()) to->put(std::exchange(completions, {}));
    to = item->to;
    completions.push_back(Completion{std::move(item->item), std::move(item->result), item->changed});
  }
  if (!completions.empty()) to->put(std::move(completions));
  MutexLock lock(mu_);
  pending_ -= reported;
  pendingBytes_ -= bytes;
  roomCv_.notifyAll();
  return heldBack;
}

// Only the batch's runner (one at a time) opens, uses and closes conn_.
bool Writer::openConnection(const std::vector<Entry*>& batch) {
  if (conn_ && conn_->generation() != parts_.pool.generation()) closeConnection();
  if (conn_) return true;
  auto opened = parts_.pool.openWriter();
  if (!opened.ok()) {
    const Error e{"开启事务失败: " + opened.error().text, opened.error().code};
    for (auto* p : batch) p->result = e;
    return false;
  }
  conn_ = std::move(opened).value();
  return true;
}

void Writer::closeConnection() {
  std::unique_ptr<Connection> closing = std::move(conn_);
  parts_.pool.writerClosed();
}  // closed here, after the pool's lock is let go

// Runs on the batch's runner without mu_.
void Writer::commitBatch(std::vector<Entry*>& batch) {
  parts_.writeCall.start();
  struct CallEnds {
    WriteCallTimer& timer;
    ~CallEnds() { timer.stop(); }
  } callEnds{parts_.writeCall};

  if (std::exchange(reopenBeforeRetry_, false)) reopenAfterHeldByTheFile();
  std::vector<Entry*> todo = batch;
  for (int reopens = 0;;) {
    switch (attemptCommit(todo)) {
      case Attempt::kEnded: return;
      case Attempt::kRunAgain: continue;
      case Attempt::kFileMoved:
        // Nothing reached the old file: run the whole batch again in the file
        // that the path names now. A file that keeps moving holds the batch.
        if (++reopens > kMaxReopensPerBatch) return;
        continue;
    }
  }
}

// A connection opened before the fix would not see it.
void Writer::reopenAfterHeldByTheFile() {
  const std::uint64_t stale = parts_.pool.generation();
  if (conn_ && conn_->generation() == stale) closeConnection();
  parts_.pool.retire(stale);
}

// BEGIN, each upsert on its own, COMMIT. Each increment's result_ tells its end
// when this returns kEnded.
Writer::Attempt Writer::attemptCommit(std::vector<Entry*>& todo) {
  if (!openConnection(todo)) return Attempt::kEnded;
  for (auto* p : todo) p->result = Status{};
  // Measures the engine's work: real time, whatever clock steers the waits.
  const auto began = std::chrono::steady_clock::now();
  if (!begin(todo)) return Attempt::kEnded;
  std::vector<Entry*> upserted;
  switch (upsertEach(todo, upserted)) {
    case Upserts::kAllRan: break;
    case Upserts::kFileMoved: return Attempt::kFileMoved;
    case Upserts::kAllFailed: return Attempt::kEnded;
    case Upserts::kTransactionLost:
      todo = std::move(upserted);
      return todo.empty() ? Attempt::kEnded : Attempt::kRunAgain;
  }
  if (upserted.empty()) {
    if (!conn_->rollBack()) closeConnection();
    return Attempt::kEnded;
  }
  commit(upserted, began);
  return Attempt::kEnded;
}

bool Writer::begin(const std::vector<Entry*>& todo) {
  const int rc = conn_->begin();
  if (rc == SQLITE_DONE) return true;
  const Error e = conn_->error("开启事务失败", rc);
  for (auto* p : todo) p->result = e;
  if (needsReopen(rc)) closeConnection();
  return false;
}

// kTransactionLost: `upserted` holds what must run again in a new transaction.
Writer::Upserts Writer::upsertEach(std::vector<Entry*>& todo, std::vector<Entry*>& upserted) {
  auto failAll = [&](const Error& e) {
    for (auto* p : todo) p->result = e;
  };
  Connection& c = *conn_;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    Entry* p = todo[i];
    const int rc = c.upsertOne(p->item.groupId, &p->changed);
    if (rc == SQLITE_DONE) {
      upserted.push_back(p);
      continue;
    }
    if (rc == SQLITE_READONLY_DBMOVED) {
      failAll(c.error("更新计数失败", rc));  // the batch's end if the file keeps moving
      c.rollBack();
      parts_.watch.movedFrom(c.generation());
      closeConnection();
      return Upserts::kFileMoved;
    }
    p->result = c.error("更新计数失败", rc);
    if (isHeldCode(rc)) {
      // The cause is the transaction's, not this chat's: the others would
      // meet it too. All of them fail with it and are tried again later.
      failAll(p->result.error());
      if (!c.rollBack() || needsReopen(rc)) closeConnection();
      return Upserts::kAllFailed;
    }
    if (c.autocommit()) {
      // The engine ended the transaction, taking the upserts before this
      // one with it: run the rest again in a new one.
      upserted.insert(upserted.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
      return Upserts::kTransactionLost;
    }
    // Otherwise the engine undid this statement alone.
  }
  return Upserts::kAllRan;
}

void Writer::commit(const std::vector<Entry*>& upserted, std::chrono::steady_clock::time_point began) {
  parts_.gate.lock();
  const int rc = conn_->commit();
  const auto took = std::chrono::steady_clock::now() - began;
  parts_.gate.unlock();
  if (rc != SQLITE_DONE) {
    const Error e = conn_->error("提交事务失败", rc);
    for (auto* p : upserted) p->result = e;
    if (!conn_->rollBack() || needsReopen(rc)) closeConnection();
    return;
  }
  recordCommit(upserted.size(), took);
}

void Writer::recordCommit(std::size_t n, std::chrono::steady_clock::duration took) {
  constexpr auto relaxed = std::memory_order_relaxed;
  commits_.fetch_add(1, relaxed);
  increments_.fetch_add(n, relaxed);
  commitNanos_.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), relaxed);
  commitSeconds_.observe(std::chrono::duration<double>(took).count());
  batchSizes_[std::min(n, Database::kBatchSlots - 1)].fetch_add(1, relaxed);
  // Only the batch's runner writes it: no lost update.
  if (n > largestBatch_.load(relaxed)) largestBatch_.store(n, relaxed);
}

}  // namespace tallybot::store_impl
