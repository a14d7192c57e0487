#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <semaphore>
#include <thread>

#include "base/log.h"

namespace tallybot {

Database* db = nullptr;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS group_message_counts (\n"
    "    group_id TEXT PRIMARY KEY,\n"
    "    message_count INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_updated_at ON group_message_counts(updated_at);";

constexpr const char* kUpsert =
    "INSERT INTO group_message_counts (group_id, message_count, updated_at) "
    "VALUES (?, 1, CURRENT_TIMESTAMP) "
    "ON CONFLICT(group_id) DO UPDATE SET "
    "message_count = message_count + 1, updated_at = CURRENT_TIMESTAMP";

constexpr const char* kSelectCount =
    "SELECT message_count FROM group_message_counts WHERE group_id = ?";

// Only the engine's codes mean anything here.
int sqliteCode(ErrorCode code) { return code.domain == ErrorCode::Domain::kSqlite ? code.value : SQLITE_OK; }

bool isLockCode(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Lock, full disk and I/O errors pass on the same connection.
bool passesByItself(int code) {
  int primary = code & 0xff;
  return isLockCode(code) || primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

// The file as opened cannot be used; a new connection may find it mended.
bool needsReopen(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB || primary == SQLITE_READONLY;
}

bool isHeldCode(int code) { return passesByItself(code) || needsReopen(code); }

Error sqliteError(std::string text, int code) { return Error{std::move(text), ErrorCode::sqlite(code)}; }

// A file moved more often than this while one batch is retried fails the batch.
constexpr int kMaxReopensPerBatch = 3;

}  // namespace

struct Database::Connection {
  std::uint64_t generation = 0;
  sqlite3* handle = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* select = nullptr;

  ~Connection() {
    for (auto* s : {begin, commit, rollback, upsert, select}) sqlite3_finalize(s);
    sqlite3_close_v2(handle);
  }

  Error error(std::string_view prefix, int code) const {
    return sqliteError(std::string(prefix) + ": " + sqliteCause(code, sqlite3_errmsg(handle)), code);
  }

  // Runs a statement without results to its end and resets it.
  int step(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc;
  }

  // The table may not exist yet while the schema is being applied, so these
  // two are prepared when first needed.
  int prepared(sqlite3_stmt*& stmt, const char* sql) {
    if (stmt != nullptr) return SQLITE_OK;
    return sqlite3_prepare_v3(handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  }

  // SQLITE_DONE when the chat's row was added or raised.
  int upsertOne(std::string_view groupId, int* changed) {
    int rc = prepared(upsert, kUpsert);
    if (rc != SQLITE_OK) return rc;
    // A text the engine refuses to bind would leave the parameter NULL.
    rc = sqlite3_bind_text(upsert, 1, groupId.data(), static_cast<int>(groupId.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(upsert);
      *changed = sqlite3_changes(handle);
      sqlite3_reset(upsert);
    }
    sqlite3_clear_bindings(upsert);
    return rc;
  }

  // One stat(2) of the path: whether it still names the file this connection reads.
  bool hasMoved() const {
    int moved = 0;
    return sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
  }

  // False when the transaction could not be ended: the connection must not be used again.
  bool rollBack() {
    if (sqlite3_get_autocommit(handle)) return true;
    step(rollback);
    return sqlite3_get_autocommit(handle) != 0;
  }
};

std::string sqliteCause(int code, std::string_view message) {
  std::string standard = sqlite3_errstr(code);
  std::string out = standard;
  if (message != standard) out.append(": ").append(message);
  out.append(" (").append(std::to_string(code)).append(")");
  if (code == SQLITE_BUSY) out.append(" (SQLITE_BUSY)");
  return out;
}

bool isLockError(const Error& e) { return isLockCode(sqliteCode(e.code)); }

bool isHeldError(const Error& e) { return isHeldCode(sqliteCode(e.code)); }

// ---- the turn gate -------------------------------------------------------------

void Database::TurnGate::lockShared() {
  MutexLock lock(mu_);
  if (!writer_ && !writerWaiting_) {
    ++readers_;
    return;
  }
  ++waitingReaders_;
  const std::uint64_t mine = generation_;
  while (generation_ == mine) cv_.wait(lock);  // admitted by the writer's unlock
}

void Database::TurnGate::unlockShared() {
  MutexLock lock(mu_);
  if (--readers_ == 0) cv_.notifyAll();
}

void Database::TurnGate::lock() {
  MutexLock lock(mu_);
  writerWaiting_ = true;
  while (readers_ != 0 || writer_) cv_.wait(lock);
  writerWaiting_ = false;
  writer_ = true;
}

void Database::TurnGate::unlock() {
  MutexLock lock(mu_);
  writer_ = false;
  // Readers that waited for this commit go before the next one.
  readers_ += std::exchange(waitingReaders_, 0);
  ++generation_;
  cv_.notifyAll();
}

// ---- connections -----------------------------------------------------------------

Database::Database(std::string path, Limits limits)
    : path_(std::move(path)), limits_(limits), retryPause_(limits.firstRetryPause) {
  writerThread_ = std::thread([this] { writerLoop(); });
}

Database::~Database() {
  // What is still held is reported failed rather than waited for.
  giveUpWaitingAt(std::chrono::steady_clock::now());
  {
    MutexLock lock(writeMu_);
    closing_ = true;
    queuedCv_.notifyOne();
  }
  writerThread_.join();
  writer_.reset();
  MutexLock lock(mu_);
  for (auto* c : idle_) delete c;
  idle_.clear();
}

Database::Lease::~Lease() {
  if (conn_ != nullptr) owner_->release(conn_, false);
}

void Database::Lease::discard() {
  if (conn_ != nullptr) owner_->release(std::exchange(conn_, nullptr), true);
}

int Database::openConnections() const {
  MutexLock lock(mu_);
  return open_;
}

int Database::idleConnections() const {
  MutexLock lock(mu_);
  return static_cast<int>(idle_.size());
}

// The engine's own busy timeout, plus the stop's deadline.
int Database::busyHandler(void* self, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  auto* database = static_cast<Database*>(self);
  int waited = 0;
  for (int i = 0; i < std::min(count, kSteps); ++i) waited += kDelays[i];
  if (count > kSteps) waited += (count - kSteps) * kDelays[kSteps - 1];
  int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  delay = std::min(delay, database->limits_.busyTimeoutMs - waited);
  if (delay <= 0) return 0;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point giveUpAt{Clock::duration(database->giveUpAt_.load())};
  const auto now = Clock::now();
  if (now >= giveUpAt) return 0;
  std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(delay), giveUpAt - now));
  // Waiting on another process is not being wedged: a write call's time starts again.
  database->restartWriteCall();
  return 1;
}

// Connections opened after a move apply the schema themselves: the path may
// name a new, empty file.
Result<std::unique_ptr<Database::Connection>> Database::openConnection(std::uint64_t generation) {
  auto conn = std::make_unique<Connection>();
  conn->generation = generation;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &conn->handle, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(conn->handle, 1);
    sqlite3_busy_handler(conn->handle, &Database::busyHandler, this);
    if (limits_.maxTextBytes > 0) sqlite3_limit(conn->handle, SQLITE_LIMIT_LENGTH, limits_.maxTextBytes);
  }
  if (rc == SQLITE_OK && generation > 0) rc = sqlite3_exec(conn->handle, kSchema, nullptr, nullptr, nullptr);
  auto prepare = [&](const char* sql, sqlite3_stmt** out) {
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(conn->handle, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
  };
  prepare("BEGIN", &conn->begin);
  prepare("COMMIT", &conn->commit);
  prepare("ROLLBACK", &conn->rollback);
  if (rc != SQLITE_OK) {
    // No prefix here: each caller adds its own.
    return sqliteError(sqliteCause(rc, conn->handle ? sqlite3_errmsg(conn->handle) : sqlite3_errstr(rc)), rc);
  }
  if (generation > 0 && reopenUnlogged_.exchange(false)) {
    logJoined("数据库文件已被移动或替换，已重新打开: ", path_);
  }
  return conn;
}

std::uint64_t Database::generation() const {
  MutexLock lock(mu_);
  return generation_;
}

bool Database::retire(std::uint64_t generation) {
  std::vector<Connection*> stale;
  {
    MutexLock lock(mu_);
    if (generation != generation_) return false;
    ++generation_;
    stale.swap(idle_);
    open_ -= static_cast<int>(stale.size());
    freed_.notifyAll();
  }
  // Closed here; connections in use are closed when they come back.
  for (auto* c : stale) delete c;
  return true;
}

void Database::movedFrom(std::uint64_t generation) {
  if (!retire(generation)) return;
  counters_.reopens.fetch_add(1, std::memory_order_relaxed);
  reopenUnlogged_.store(true);
}

Result<Database::Lease> Database::acquire() {
  // One of the open connections is the writer's.
  const int readers = std::max(1, limits_.maxOpen - 1);
  std::uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    while (idle_.empty() && open_ - (writer_ ? 1 : 0) >= readers) freed_.wait(lock);
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return Lease(this, c);
    }
    ++open_;  // reserve the slot; opening happens outside the lock
    generation = generation_;
  }
  auto conn = openConnection(generation);
  if (!conn.ok()) {
    MutexLock lock(mu_);
    --open_;
    freed_.notifyOne();
    return conn.error();
  }
  return Lease(this, std::move(conn).value().release());
}

void Database::release(Connection* conn, bool discard) {
  {
    MutexLock lock(mu_);
    if (!discard && conn->generation == generation_ && static_cast<int>(idle_.size()) < limits_.maxIdle) {
      idle_.push_back(conn);
      conn = nullptr;
    } else {
      --open_;
    }
    freed_.notifyOne();
  }
  delete conn;
}

void Database::giveUpWaitingAt(std::chrono::steady_clock::time_point deadline) {
  giveUpAt_.store(deadline.time_since_epoch().count());
}

Database::Stats Database::stats() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  const Counters& c = counters_;
  Stats out;
  out.commits = c.commits.load(relaxed);
  out.increments = c.increments.load(relaxed);
  out.largestBatch = static_cast<std::size_t>(c.largestBatch.load(relaxed));
  for (std::size_t i = 0; i < kBatchSlots; ++i) out.batchSizes[i] = c.batchSizes[i].load(relaxed);
  out.commitSeconds = static_cast<double>(c.commitNanos.load(relaxed)) / 1e9;
  for (std::size_t i = 0; i < out.failures.size(); ++i) out.failures[i] = c.failures[i].load(relaxed);
  out.reopens = c.reopens.load(relaxed);
  return out;
}

void Database::countFailure(ErrorCode errorCode) {
  const int code = sqliteCode(errorCode);
  const int primary = code & 0xff;
  const FailureCause cause = isLockCode(code)                  ? FailureCause::kLocked
                             : primary == SQLITE_FULL          ? FailureCause::kFull
                             : primary == SQLITE_IOERR         ? FailureCause::kIo
                             : primary == SQLITE_CANTOPEN      ? FailureCause::kCantOpen
                             : primary == SQLITE_NOTADB        ? FailureCause::kNotADatabase
                             : code == SQLITE_READONLY_DBMOVED ? FailureCause::kMoved
                             : primary == SQLITE_READONLY      ? FailureCause::kReadOnly
                                                               : FailureCause::kOther;
  counters_.failures[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
}

// ---- the writer ----------------------------------------------------------------

void Database::submit(Increment* item) {
  const std::size_t bytes = item->groupId_.size();
  MutexLock lock(writeMu_);
  // One alone always fits, however large.
  while (pending_ != 0 && (pending_ >= limits_.maxPending || pendingBytes_ + bytes > limits_.maxPendingBytes)) {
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

void Database::flush() {
  MutexLock lock(writeMu_);
  while (pending_ != 0) roomCv_.wait(lock);
}

Status Database::increment(std::string_view groupId, int* changed) {
  struct Waiter final : Increment {
    using Increment::Increment;
    void finished(Status r, int c) override {
      result = std::move(r);
      rows = c;
      done.release();
    }
    std::binary_semaphore done{0};
    Status result;
    int rows = 0;
  } waiter(std::string(groupId), /*counts=*/true, /*holdsThroughFailures=*/false);
  submit(&waiter);
  waiter.done.acquire();
  if (changed != nullptr) *changed = waiter.rows;
  return std::move(waiter.result);
}

Database::Hold Database::hold() const {
  MutexLock lock(heldMu_);
  return Hold{heldCause_, heldSince_};
}

std::chrono::steady_clock::time_point Database::writeCallSince() const {
  using Clock = std::chrono::steady_clock;
  return Clock::time_point{Clock::duration(writeCallSince_.load(std::memory_order_relaxed))};
}

std::size_t Database::pendingCount() const {
  MutexLock lock(writeMu_);
  return pending_;
}

std::string Database::heldCause() const {
  MutexLock lock(heldMu_);
  return heldCause_;
}

void Database::held(const Error& cause) {
  MutexLock lock(heldMu_);
  heldCause_ = cause.text;
  if (std::exchange(holding_, true)) return;
  heldSince_ = std::chrono::steady_clock::now();
  logJoined("计数暂停，稍后重试: ", cause);
}

void Database::flowing() {
  MutexLock lock(heldMu_);
  if (!std::exchange(holding_, false)) return;
  heldCause_.clear();
  logln("计数恢复");
}

// Batches are whatever waits when the last one ends; what is held goes first
// in the next one, after a pause, so the order of reports never changes.
void Database::writerLoop() {
  using Clock = std::chrono::steady_clock;
  MutexLock lock(writeMu_);
  for (;;) {
    while (running_ || (!closing_ && queued_.empty() && carried_.empty())) queuedCv_.wait(lock);
    if (queued_.empty() && carried_.empty()) return;  // closing, nothing left
    if (!carried_.empty()) {
      const Clock::time_point giveUpAt{Clock::duration(giveUpAt_.load())};
      const auto until = std::min<Clock::time_point>(Clock::now() + retryPause_, giveUpAt);
      while (!closing_) {
        if (!queuedCv_.waitUntil(lock, until)) break;
      }
      retryPause_ = std::min(retryPause_ * 2, limits_.maxRetryPause);
    }
    auto batch = takeBatch();
    lock.unlock();
    auto heldBack = runBatch(batch);
    lock.lock();
    settleBatch(std::move(heldBack));
  }
}

// One batch, on whichever thread found the store idle; only one runs at a time.
std::vector<Database::Increment*> Database::takeBatch() {
  running_ = true;
  std::vector<Increment*> batch;
  batch.swap(carried_);
  batch.insert(batch.end(), queued_.begin(), queued_.end());
  queued_.clear();
  return batch;
}

void Database::settleBatch(std::vector<Increment*> heldBack) {
  carried_ = std::move(heldBack);
  if (carried_.empty()) retryPause_ = limits_.firstRetryPause;
  running_ = false;
  if (!queued_.empty() || !carried_.empty()) queuedCv_.notifyOne();
}

std::vector<Database::Increment*> Database::runBatch(std::vector<Increment*>& batch) {
  std::vector<Increment*> counting;
  counting.reserve(batch.size());
  for (auto* item : batch) {
    item->result_ = Status{};
    item->changed_ = 0;
    if (item->counts_) counting.push_back(item);
  }
  if (!counting.empty()) commitBatch(counting);

  using Clock = std::chrono::steady_clock;
  const bool mayWait = Clock::now() < Clock::time_point{Clock::duration(giveUpAt_.load())};
  std::vector<Increment*> heldBack;
  const Error* cause = nullptr;
  bool committed = false;
  for (auto* item : batch) {
    if (item->counts_ && !item->result_.ok()) countFailure(item->result_.error().code);
    const bool failedHeld = item->counts_ && !item->result_.ok() && isHeldError(item->result_.error());
    if (item->holds_ && ((failedHeld && mayWait) || (!item->counts_ && cause != nullptr))) {
      // Nothing of it reached the file; what comes after a held increment
      // without a count of its own waits with it, to keep the order.
      if (failedHeld && cause == nullptr) cause = &item->result_.error();
      heldBack.push_back(item);
    } else if (item->counts_ && item->result_.ok()) {
      committed = true;
    }
  }
  if (cause != nullptr) {
    reopenBeforeRetry_ = needsReopen(sqliteCode(cause->code));
    held(*cause);
  } else if (committed) {
    flowing();
  }

  std::vector<Increment*> done;
  done.reserve(batch.size() - heldBack.size());
  std::size_t bytes = 0;
  auto next = heldBack.begin();
  for (auto* item : batch) {
    if (next != heldBack.end() && *next == item) {
      ++next;
      continue;
    }
    done.push_back(item);
    bytes += item->groupId_.size();
  }
  // Every count line of the batch goes out before the first command runs
  // (a command may block), in as few writes as the lines allow.
  LogBatch lines;
  for (auto* item : done) {
    if (item->counts_ && item->result_.ok()) lines.addf("计数更新影响行数: %d", item->changed_);
    item->logCount(lines, item->result_);
  }
  lines.flush();
  const std::size_t reported = done.size();
  for (auto* item : done) {
    const int changed = item->changed_;
    item->finished(std::move(item->result_), changed);  // may delete it
  }
  MutexLock lock(writeMu_);
  pending_ -= reported;
  pendingBytes_ -= bytes;
  roomCv_.notifyAll();
  return heldBack;
}

// Only the batch's runner (one at a time) opens, uses and closes writer_; mu_ guards the pointer
// for acquire(), which counts it.
bool Database::openWriter(const std::vector<Increment*>& batch) {
  if (writer_ && writer_->generation != generation()) closeWriter();
  if (writer_) return true;
  auto opened = openConnection(generation());
  if (!opened.ok()) {
    const Error e{"开启事务失败: " + opened.error().text, opened.error().code};
    for (auto* p : batch) p->result_ = e;
    return false;
  }
  MutexLock lock(mu_);
  writer_ = std::move(opened).value();
  ++open_;
  return true;
}

void Database::closeWriter() {
  std::unique_ptr<Connection> closing;  // closed after the lock is let go
  MutexLock lock(mu_);
  closing = std::move(writer_);
  --open_;
  freed_.notifyOne();
}

void Database::markWriteCall() {
  writeCallSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Only while a write call runs: a reader's wait must not start one.
void Database::restartWriteCall() {
  auto since = writeCallSince_.load(std::memory_order_relaxed);
  if (since == 0) return;
  writeCallSince_.compare_exchange_strong(since, std::chrono::steady_clock::now().time_since_epoch().count(),
                                          std::memory_order_relaxed);
}

// Runs on the batch's runner without writeMu_.
void Database::commitBatch(std::vector<Increment*>& batch) {
  markWriteCall();
  struct CallEnds {
    std::atomic<std::chrono::steady_clock::rep>& since;
    ~CallEnds() { since.store(0, std::memory_order_relaxed); }
  } callEnds{writeCallSince_};

  if (std::exchange(reopenBeforeRetry_, false)) {
    // The file that held counting up may have been mended or replaced since;
    // a connection opened before the fix would not see it.
    const std::uint64_t stale = generation();
    if (writer_ && writer_->generation == stale) closeWriter();
    retire(stale);
  }
  std::vector<Increment*> todo = batch;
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

// BEGIN, each upsert on its own, COMMIT. Each increment's result_ tells its end
// when this returns kEnded.
Database::Attempt Database::attemptCommit(std::vector<Increment*>& todo) {
  auto failAll = [](const std::vector<Increment*>& ps, const Error& e) {
    for (auto* p : ps) p->result_ = e;
  };
  if (!openWriter(todo)) return Attempt::kEnded;
  Connection& c = *writer_;
  for (auto* p : todo) p->result_ = Status{};

  const auto began = std::chrono::steady_clock::now();
  int rc = c.step(c.begin);
  if (rc != SQLITE_DONE) {
    failAll(todo, c.error("开启事务失败", rc));
    if (needsReopen(rc)) closeWriter();
    return Attempt::kEnded;
  }
  std::vector<Increment*> upserted;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    Increment* p = todo[i];
    rc = c.upsertOne(p->groupId_, &p->changed_);
    if (rc == SQLITE_DONE) {
      upserted.push_back(p);
      continue;
    }
    if (rc == SQLITE_READONLY_DBMOVED) {
      failAll(todo, c.error("更新计数失败", rc));  // the batch's end if the file keeps moving
      c.rollBack();
      movedFrom(c.generation);
      closeWriter();
      return Attempt::kFileMoved;
    }
    p->result_ = c.error("更新计数失败", rc);
    if (isHeldCode(rc)) {
      // The cause is the transaction's, not this chat's: the others would
      // meet it too. All of them fail with it and are tried again later.
      failAll(todo, p->result_.error());
      if (!c.rollBack() || needsReopen(rc)) closeWriter();
      return Attempt::kEnded;
    }
    if (sqlite3_get_autocommit(c.handle)) {
      // The engine ended the transaction, taking the upserts before this
      // one with it: run the rest again in a new one.
      upserted.insert(upserted.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
      todo = std::move(upserted);
      return todo.empty() ? Attempt::kEnded : Attempt::kRunAgain;
    }
    // Otherwise the engine undid this statement alone.
  }
  if (upserted.empty()) {
    if (!c.rollBack()) closeWriter();
    return Attempt::kEnded;
  }

  gate_.lock();
  rc = c.step(c.commit);
  const auto took = std::chrono::steady_clock::now() - began;
  gate_.unlock();
  if (rc != SQLITE_DONE) {
    failAll(upserted, c.error("提交事务失败", rc));
    if (!c.rollBack() || needsReopen(rc)) closeWriter();
    return Attempt::kEnded;
  }
  constexpr auto relaxed = std::memory_order_relaxed;
  counters_.commits.fetch_add(1, relaxed);
  counters_.increments.fetch_add(upserted.size(), relaxed);
  counters_.commitNanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), relaxed);
  commitSeconds_.observe(std::chrono::duration<double>(took).count());
  counters_.batchSizes[std::min(upserted.size(), kBatchSlots - 1)].fetch_add(1, relaxed);
  // Only the batch's runner writes it: no lost update.
  if (upserted.size() > counters_.largestBatch.load(relaxed)) counters_.largestBatch.store(upserted.size(), relaxed);
  return Attempt::kEnded;
}

// A reader asks before it reads: the engine would read a moved file silently.
Result<std::int64_t> Database::count(std::string_view groupId, LockWait wait) {
  for (int tries = 0;; ++tries) {
    auto lease = acquire();
    if (!lease.ok()) return Error{"查询计数失败: " + lease.error().text, lease.error().code};
    if (tries < kMaxReopensPerBatch && (*lease)->hasMoved()) {
      movedFrom((*lease)->generation);
      lease->discard();
      continue;
    }
    auto& c = **lease;
    int rc = c.prepared(c.select, kSelectCount);
    if (rc != SQLITE_OK) {
      Error e = c.error("查询计数失败", rc);
      lease->discard();  // the next read opens the path as it is then
      return e;
    }
    rc = sqlite3_bind_text(c.select, 1, groupId.data(), static_cast<int>(groupId.size()), SQLITE_STATIC);
    std::int64_t n = 0;
    if (rc == SQLITE_OK) {
      if (wait == LockWait::kNo) sqlite3_busy_handler(c.handle, nullptr, nullptr);
      gate_.lockShared();
      rc = sqlite3_step(c.select);
      if (rc == SQLITE_ROW) n = sqlite3_column_int64(c.select, 0);
      sqlite3_reset(c.select);
      gate_.unlockShared();
      if (wait == LockWait::kNo) sqlite3_busy_handler(c.handle, &Database::busyHandler, this);
    }
    Result<std::int64_t> out = n;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = c.error("查询计数失败", rc);
    sqlite3_clear_bindings(c.select);
    if (!out.ok()) lease->discard();
    return out;
  }
}

// ---- operations ---------------------------------------------------------------

Result<std::unique_ptr<Database>> openDatabase(const std::string& path, Database::Limits limits) {
  std::unique_ptr<Database> handle(new (std::nothrow) Database(path, limits));
  if (!handle) return Error{"数据库加载失败: out of memory"};

  {
    auto lease = handle->acquire();
    if (!lease.ok()) return Error{"数据库连接测试失败: " + lease.error().text, lease.error().code};
    sqlite3_stmt* ping = nullptr;
    int rc = sqlite3_prepare_v2((*lease)->handle, "SELECT 1", -1, &ping, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(ping);
    sqlite3_finalize(ping);
    if (rc != SQLITE_ROW) {
      Error e = (*lease)->error("数据库连接测试失败", rc);
      lease->discard();
      return e;
    }
  }

  {
    auto lease = handle->acquire();
    if (!lease.ok()) return Error{"建表时出现错误: " + lease.error().text, lease.error().code};
    char* message = nullptr;
    int rc = sqlite3_exec((*lease)->handle, kSchema, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      Error e = sqliteError("建表时出现错误: " + sqliteCause(rc, message ? message : sqlite3_errstr(rc)), rc);
      sqlite3_free(message);
      lease->discard();
      return e;
    }
  }
  return handle;
}

Result<std::unique_ptr<Database>> InitSQLite(const std::string& path) {
  return openDatabase(path, Database::Limits{});
}

Status incrementGroupMessageCount(Database& database, std::string_view groupId) {
  return database.increment(groupId, nullptr);
}

Result<std::int64_t> getGroupMessageCount(Database& database, std::string_view groupId) {
  return database.count(groupId);
}

}  // namespace tallybot
