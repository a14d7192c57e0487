// The message-count store: one persistent counter per chat in a SQLite file.
//
// How it is shared:
//  - One writer thread. Callers hand increments over and go on; the writer
//    takes everything waiting at once, runs each upsert isolated from the
//    others, commits them in one COMMIT and then puts the batch's completions
//    on the queues their callers gave (completions.h), in the order they were
//    handed over. So a count is durable before anything its caller does next,
//    the store never waits on its callers, and a batch is as large as what
//    arrived during the last commit. A lone increment handed to an idle store
//    is committed and reported on the caller's thread instead (one thread
//    hand-over less on a quiet message's path); still one batch at a time. At most `maxPending` increments (and
//    `maxPendingBytes` of chat ids) are handed over and not yet reported: a
//    caller past that waits, which is how a slow or held commit pushes back.
//  - Failures that a person or time can end are held, not reported: an
//    increment that meets a lock held elsewhere, a full disk, an I/O error or a
//    file that cannot be used as it is (cannot be opened, is no database, is
//    read-only or its directory is) is tried again after a pause (first
//    `firstRetryPause`, doubling up to `maxRetryPause`) together with
//    everything that arrived meanwhile, in order, until the moment set by
//    giveUpWaitingAt(). Before a retry of an unusable file every connection is
//    closed and the path opened again: a connection opened on a read-only file
//    stays read-only after a chmod. The hold is logged once as it starts and
//    once as it ends. A failure that belongs to one message (too big, a
//    constraint) is reported at once: holding it would hold everything behind it.
//  - Readers. Count reads use a pool of connections of their own (with the
//    writer's, at most `maxOpen` open; at most `maxIdle` idle) and run side by
//    side with each other and with the writer's upserts.
//  - One turn gate between them. With the rollback journal a COMMIT needs the
//    file to itself, and a commit waiting for it turns new readers away, so a
//    stream of commits could starve reads and a read could stall a commit. Reads
//    share the gate, a COMMIT takes it alone, and whoever arrives first goes
//    first: a read waits for at most one commit, never for the next.
//  - Other processes. Each connection waits up to the busy timeout (5 s) on a
//    lock held elsewhere, and never past the moment set by giveUpWaitingAt().
//  - The file itself. An operator may delete data.db, rename it or rename a
//    backup over it while the bot runs. The engine notices only when it writes
//    a page, and a reader would go on reading the old file, so a reader asks
//    before each read. Either way every connection is closed, the path is
//    opened again as it is now (created with the schema when missing) and the
//    batch that met the old file is run again there.
//
// Each part has its own file: writer.h (the batch, its commit, the hold and its
// retry), reader_pool.h, turn_gate.h, file_watch.h (the moved-file checks),
// retry_policy.h (what is held, the pauses, the busy wait) and connection.h.
// Every pause and deadline goes through the Clock given to openDatabase().
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/metric.h"
#include "base/mutex.h"
#include "store/completions.h"

namespace tallybot {

namespace store_impl {
class Writer;
}

inline constexpr const char* kDatabasePath = "./data.db";

class Database {
 public:
  struct Limits {
    int maxOpen = 10;
    int maxIdle = 5;
    int busyTimeoutMs = 5000;
    // Increments handed over and not yet reported (the inbound queue's size).
    std::size_t maxPending = 100;
    std::size_t maxPendingBytes = 64 * 1024 * 1024;
    // Pauses before an increment held by a passing failure is tried again.
    std::chrono::milliseconds firstRetryPause{100};
    std::chrono::milliseconds maxRetryPause{5000};
    // Engine limit on a text's length in bytes (SQLITE_LIMIT_LENGTH); 0 keeps the engine's.
    int maxTextBytes = 0;
  };

  static constexpr std::size_t kBatchSlots = 16;

  // Why an increment's attempt failed, as the metrics label it.
  enum class FailureCause { kLocked, kFull, kIo, kCantOpen, kNotADatabase, kReadOnly, kMoved, kOther, kCount };

  // What the store has done so far; each figure is read on its own, without a lock.
  struct Stats {
    std::uint64_t commits = 0;     // write transactions committed
    std::uint64_t increments = 0;  // increments in them
    std::size_t largestBatch = 0;
    std::array<std::uint64_t, kBatchSlots> batchSizes{};  // [n]: commits of n increments (the last slot: n or more)
    double commitSeconds = 0;      // spent from BEGIN to the end of COMMIT, in all
    // Failed attempts to count an increment, by cause (a held increment fails
    // once for each try).
    std::array<std::uint64_t, static_cast<std::size_t>(FailureCause::kCount)> failures{};
    std::uint64_t reopens = 0;       // times data.db was found moved or replaced and opened again
    std::uint64_t failure(FailureCause c) const { return failures[static_cast<std::size_t>(c)]; }
  };

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Hands `item` over; its completion goes to `to` with the rest of its
  // batch, after the commit. Waits only while maxPending / maxPendingBytes
  // are reached. `to` must outlive the completion.
  void submit(Increment item, CompletionQueue& to);

  // kNo: a lock held elsewhere fails the read at once instead of waiting the busy timeout.
  enum class LockWait { kYes, kNo };
  Result<std::int64_t> count(std::string_view groupId, LockWait wait = LockWait::kYes);

  // From `deadline` on, no connection waits for another process's lock and
  // held increments are reported with their failure.
  void giveUpWaitingAt(std::chrono::steady_clock::time_point deadline);
  // The hold now: its cause (empty while counting flows) and when it began.
  struct Hold {
    std::string cause;
    std::chrono::steady_clock::time_point since{};
  };
  Hold hold() const;
  // When the SQLite call now running on the write connection began; time spent
  // waiting in the busy handler does not count (each wait restarts it). The
  // epoch ({}) while no call runs. For liveness: a call that runs for a minute is wedged.
  std::chrono::steady_clock::time_point writeCallSince() const;
  // Increments handed over and not yet reported, and the most that may be.
  std::size_t pendingCount() const;
  std::size_t maxPending() const { return limits_.maxPending; }

  int openConnections() const;  // the writer's included
  int idleConnections() const;
  Stats stats() const;
  // Seconds from each write transaction's BEGIN to the end of its COMMIT.
  const metric::Histogram& commitSeconds() const;

 private:
  friend Result<std::unique_ptr<Database>> openDatabase(const std::string&, Limits, Clock&);
  struct Rooms;  // the store's parts: store.cpp

  Database(std::string path, Limits limits, Clock& clock);

  const std::string path_;
  const Limits limits_;
  Clock& clock_;
  std::unique_ptr<Rooms> rooms_;
};

// The process-wide store handle, set once by start-up before the workers start.
extern Database* db;

// Opens (creating when missing) the database at `path`, tests it and applies
// the schema. Error texts: "数据库加载失败: ", "数据库连接测试失败: ", "建表时出现错误: ".
// Every pause, wait and deadline of the store goes through `clock`.
Result<std::unique_ptr<Database>> openDatabase(const std::string& path, Database::Limits limits,
                                               Clock& clock = realClock());
Result<std::unique_ptr<Database>> InitSQLite(const std::string& path = kDatabasePath);

// Adds one to the chat's counter (creating it at 1), committed before it
// returns, then logs the store's line "计数更新影响行数: %d" (addCountLine).
// Error texts: "开启事务失败: ", "更新计数失败: ", "提交事务失败: ".
Status incrementGroupMessageCount(Database& db, std::string_view groupId);

// The chat's count; 0 without a row. Error text: "查询计数失败: ".
Result<std::int64_t> getGroupMessageCount(Database& db, std::string_view groupId);

// The engine's cause text: "<standard text>[: <message>] (<code>)[ (SQLITE_BUSY)]".
std::string sqliteCause(int code, std::string_view message);

// True for a lock held elsewhere (SQLITE_BUSY or SQLITE_LOCKED, any extended form).
bool isLockError(const Error& e);

// True for a failure that time or a person's fix can end, so that counting
// waits it out: a lock held elsewhere, a full disk (SQLITE_FULL), an I/O error
// (SQLITE_IOERR), a file that cannot be opened (SQLITE_CANTOPEN: no inode for
// the journal, a directory at the path), is no database (SQLITE_NOTADB) or
// is read-only (SQLITE_READONLY, any form: the file, its directory, moved).
bool isHeldError(const Error& e);

}  // namespace tallybot
