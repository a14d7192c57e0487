/*
 * Joins the store's parts into one Database: increments go to the writer, while counts are read
 * here through a pooled connection under the shared gate. Rooms::open() opens the connections of
 * readers and writer alike and gives them one busy handler and one deadline, so a single
 * giveUpWaitingAt() reaches all their lock waits. Opening a database runs a test query and then
 * the schema on reader leases before the handle is returned. incrementGroupMessageCount() makes
 * the queued path synchronous by taking its completion from a queue of its own.
 */
#include "store/store.h"

#include <sqlite3.h>

#include "base/log.h"
#include "store/connection.h"
#include "store/file_watch.h"
#include "store/reader_pool.h"
#include "store/retry_policy.h"
#include "store/schema.h"
#include "store/turn_gate.h"
#include "store/writer.h"

namespace tallybot {

Database* db = nullptr;

using namespace store_impl;

// In the order they are made; the writer last, as its thread starts at once.
struct Database::Rooms {
  Rooms(Database& db)
      : writeCall(db.clock_),
        busy{db.limits_.busyTimeoutMs, db.clock_, giveUp, writeCall},
        pool(db.limits_.maxOpen, db.limits_.maxIdle,
             [this, &db](std::uint64_t generation) { return open(db, generation); }),
        watch(pool, db.path_),
        writer(Writer::Parts{db.limits_, db.clock_, pool, watch, gate, giveUp, writeCall}) {}

  Result<std::unique_ptr<Connection>> open(const Database& db, std::uint64_t generation) {
    // Connections keep a pointer to busy, so it must stay at one address and outlive them; it is
    // declared before the pool and the writer, and so destroyed after both.
    const ConnectionOptions options{db.limits_.maxTextBytes, &BusyWait::handler, &busy};
    auto conn = Connection::open(db.path_, generation, options);
    // A failed open does not report, which leaves the warning to the next one that succeeds.
    if (conn.ok()) watch.opened(generation);
    return conn;
  }

  Deadline giveUp;  // the stop's: giveUpWaitingAt()
  WriteCallTimer writeCall;
  BusyWait busy;
  TurnGate gate;
  ReaderPool pool;
  FileWatch watch;
  Writer writer;
};

std::string sqliteCause(int code, std::string_view message) {
  std::string standard = sqlite3_errstr(code);
  std::string out = standard;
  // The engine's message is added only when it says more: code 5 with "database is locked" gives
  // "database is locked (5) (SQLITE_BUSY)".
  if (message != standard) out.append(": ").append(message);
  out.append(" (").append(std::to_string(code)).append(")");
  if (code == SQLITE_BUSY) out.append(" (SQLITE_BUSY)");
  return out;
}

bool isLockError(const Error& e) { return isLockCode(sqliteCode(e.code)); }

bool isHeldError(const Error& e) { return isHeldCode(sqliteCode(e.code)); }

Database::Database(std::string path, Limits limits, Clock& clock)
    : path_(std::move(path)), limits_(limits), clock_(clock), rooms_(std::make_unique<Rooms>(*this)) {}

Database::~Database() {
  // What is still held is reported failed rather than waited for.
  giveUpWaitingAt(clock_.now());
}

void Database::submit(Increment item, CompletionQueue& to) { rooms_->writer.submit(std::move(item), to); }

// A reader asks before it reads: the engine would read a moved file silently.
Result<std::int64_t> Database::count(std::string_view groupId, LockWait wait) {
  for (int tries = 0;; ++tries) {
    auto lease = rooms_->pool.acquire();
    if (!lease.ok()) return Error{"查询计数失败: " + lease.error().text, lease.error().code};
    // Tries 0, 1 and 2 ask whether the file moved; the fourth reads without asking, so a file that
    // keeps moving cannot loop a reader forever.
    if (tries < kMaxReopensPerBatch && (*lease)->hasMoved()) {
      // Readers that find the same move report the same generation, so it is counted once. The
      // generation is read before discard() empties the lease.
      rooms_->watch.movedFrom((*lease)->generation());
      lease->discard();
      continue;
    }
    auto& c = **lease;
    int rc = c.prepareSelect();
    if (rc != SQLITE_OK) {
      // The error text is taken first, because discard() deletes the connection that c refers to.
      Error e = c.error("查询计数失败", rc);
      lease->discard();  // the next read opens the path as it is then
      return e;
    }
    std::int64_t n = 0;
    // The gate covers the read alone: a reader still waiting for a connection does not hold up a
    // COMMIT.
    rooms_->gate.lockShared();
    rc = c.selectCount(groupId, &n, wait == LockWait::kYes);
    rooms_->gate.unlockShared();
    // SQLITE_DONE means the chat has no row, which is a success with a count of 0.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      Error e = c.error("查询计数失败", rc);
      lease->discard();
      return e;
    }
    return n;
  }
}

void Database::giveUpWaitingAt(std::chrono::steady_clock::time_point deadline) { rooms_->giveUp.set(deadline); }

Database::Hold Database::hold() const { return rooms_->writer.hold(); }

std::chrono::steady_clock::time_point Database::writeCallSince() const { return rooms_->writeCall.since(); }

std::size_t Database::pendingCount() const { return rooms_->writer.pendingCount(); }

int Database::openConnections() const { return rooms_->pool.openConnections(); }

int Database::idleConnections() const { return rooms_->pool.idleConnections(); }

Database::Stats Database::stats() const {
  Stats out;
  rooms_->writer.addStats(out);
  out.reopens = rooms_->watch.reopens();
  return out;
}

const metric::Histogram& Database::commitSeconds() const { return rooms_->writer.commitSeconds(); }

// ---- operations ---------------------------------------------------------------

Result<std::unique_ptr<Database>> openDatabase(const std::string& path, Database::Limits limits, Clock& clock) {
  // The constructor is private and open to this friend only, so make_unique cannot call it.
  std::unique_ptr<Database> handle(new (std::nothrow) Database(path, limits, clock));
  if (!handle) return Error{"数据库加载失败: out of memory"};
  ReaderPool& pool = handle->rooms_->pool;

  {
    // The block returns this lease before the next acquire(). With maxOpen 2 there is one reader
    // slot, and keeping it would make the second acquire() wait forever.
    auto lease = pool.acquire();
    if (!lease.ok()) return Error{"数据库连接测试失败: " + lease.error().text, lease.error().code};
    sqlite3_stmt* ping = nullptr;
    int rc = sqlite3_prepare_v2((*lease)->handle(), "SELECT 1", -1, &ping, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(ping);
    // When preparing failed, ping is still null, and finalizing null does nothing.
    sqlite3_finalize(ping);
    if (rc != SQLITE_ROW) {
      Error e = (*lease)->error("数据库连接测试失败", rc);
      lease->discard();
      return e;
    }
  }

  {
    auto lease = pool.acquire();
    if (!lease.ok()) return Error{"建表时出现错误: " + lease.error().text, lease.error().code};
    char* message = nullptr;
    int rc = sqlite3_exec((*lease)->handle(), store_schema::kCreate, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      // The engine may leave message null; the standard text then stands in, and sqliteCause()
      // prints it once. The text is copied into the error before it is freed.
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

void addCountLine(LogBatch& lines, const Completion& done) {
  if (done.increment.counts && done.result.ok()) lines.addf("计数更新影响行数: %d", done.changed);
}

// The next group commit takes it; nothing is held: a failure is the answer.
Status incrementGroupMessageCount(Database& database, std::string_view groupId) {
  // No other caller has this queue, so the one completion taken from it is this increment's.
  CompletionQueue mine;
  database.submit(Increment{std::string(groupId), /*counts=*/true, /*holdsThroughFailures=*/false}, mine);
  auto done = mine.take();
  LogBatch lines;
  addCountLine(lines, done.front());
  return std::move(done.front().result);
}

Result<std::int64_t> getGroupMessageCount(Database& database, std::string_view groupId) {
  return database.count(groupId);
}

}  // namespace tallybot
