#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "store/directory_lock.h"
#include "clock_turner.h"
#include "foreign_lock.h"
#include "is_ok.h"
#include "temp_dir.h"

using test_support::ClockTurner;
using test_support::ForeignLock;
using test_support::IsOk;
using test_support::TempDir;

namespace tallybot {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  std::unique_ptr<Database> open() {
    auto db = InitSQLite(path_);
    EXPECT_THAT(db, IsOk());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // The production busy timeout on a clock that a thread turns, so a test of
  // another process's lock does not wait for it.
  std::unique_ptr<Database> openWithQuickBusyTimeout() {
    turner_.emplace(clock_);
    auto db = openDatabase(path_, Database::Limits{}, clock_);
    EXPECT_THAT(db, IsOk());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Reads through a connection of our own, as an operator's sqlite3 shell would.
  std::vector<std::string> query(const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(path_.c_str(), &h);
    std::vector<std::string> rows;
    sqlite3_exec(
        h, sql.c_str(),
        [](void* out, int n, char** vals, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(h);
    return rows;
  }

  ManualClock clock_;
  std::optional<ClockTurner> turner_;
  TempDir tmp_{"store"};
  fs::path dir_ = tmp_.path();
  std::string path_ = (dir_ / "data.db").string();
};

TEST_F(StoreTest, FreshFileGetsExactlyTheTableAndIndex) {
  auto db = open();
  auto schema = query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type DESC, name");
  ASSERT_EQ(schema.size(), 3u);  // table, its primary-key autoindex, our index
  EXPECT_EQ(schema[0],
            "table|group_message_counts|group_message_counts|CREATE TABLE group_message_counts (\n"
            "    group_id TEXT PRIMARY KEY,\n"
            "    message_count INTEGER NOT NULL DEFAULT 0,\n"
            "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
            ")");
  EXPECT_EQ(schema[1],
            "index|idx_updated_at|group_message_counts|CREATE INDEX idx_updated_at ON "
            "group_message_counts(updated_at)");
  EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

TEST_F(StoreTest, CountsPerChatAndSurviveARestart) {
  {
    auto db = open();
    auto none = getGroupMessageCount(*db, "never");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);

    EXPECT_TRUE(incrementGroupMessageCount(*db, "c1").ok());
    EXPECT_EQ(*getGroupMessageCount(*db, "c1"), 1);
    EXPECT_TRUE(incrementGroupMessageCount(*db, "c1").ok());
    EXPECT_TRUE(incrementGroupMessageCount(*db, "").ok());
    EXPECT_TRUE(incrementGroupMessageCount(*db, "it's; DROP TABLE group_message_counts;--").ok());
    EXPECT_EQ(*getGroupMessageCount(*db, "c1"), 2);
    EXPECT_EQ(*getGroupMessageCount(*db, ""), 1);
  }
  auto db = open();
  EXPECT_EQ(*getGroupMessageCount(*db, "c1"), 2);
  EXPECT_EQ(*getGroupMessageCount(*db, "it's; DROP TABLE group_message_counts;--"), 1);
  auto rows = query("SELECT group_id, message_count, updated_at IS NOT NULL FROM group_message_counts ORDER BY group_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "|1|1");
  EXPECT_EQ(rows[1], "c1|2|1");
}

TEST_F(StoreTest, UnopenableFileIsAConnectionTestError) {
  fs::create_directory(path_);  // root ignores file modes; a directory cannot be opened
  auto db = InitSQLite(path_);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text, "数据库连接测试失败: unable to open database file (14)");
}

TEST_F(StoreTest, CorruptFileIsASchemaOrTestError) {
  {
    FILE* f = fopen(path_.c_str(), "wb");
    std::string junk(4096, 'x');
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }
  auto db = InitSQLite(path_);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().text.find("file is not a database (26)"), std::string::npos) << db.error().text;
  EXPECT_TRUE(db.error().text.rfind("数据库连接测试失败: ", 0) == 0 ||
              db.error().text.rfind("建表时出现错误: ", 0) == 0)
      << db.error().text;
}

TEST(SqliteCause, FormatsStandardTextMessageCodeAndBusySuffix) {
  struct Case {
    int code;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {SQLITE_BUSY, "database is locked", "database is locked (5) (SQLITE_BUSY)"},
      {SQLITE_BUSY, "other detail", "database is locked: other detail (5) (SQLITE_BUSY)"},
      {SQLITE_BUSY_SNAPSHOT, "database is locked", "database is locked (517)"},
      {SQLITE_ERROR, "no such table: x", "SQL logic error: no such table: x (1)"},
      {SQLITE_CANTOPEN, "unable to open database file", "unable to open database file (14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sqliteCause(c.code, c.message), c.want);
  }
}

TEST_F(StoreTest, ConcurrentWritersAndReadersLoseNothing) {
  auto db = open();
  constexpr int kWriters = 5, kPerWriter = 1000, kReaders = 3;
  const char* chats[] = {"a", "b", "c"};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> errors;
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        while (!done) {
          auto n = getGroupMessageCount(*db, chats[r]);
          if (!n.ok()) {
            std::lock_guard lock(mu);
            errors.push_back(n.error().text);
          }
        }
      });
    }
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kPerWriter; ++i) {
            if (auto err = incrementGroupMessageCount(*db, chats[(w + i) % 3]); !err.ok()) {
              std::lock_guard lock(mu);
              errors.push_back(err.error().text);
            }
          }
        });
      }
    }
    done = true;
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
  std::int64_t total = 0;
  for (const char* c : chats) total += *getGroupMessageCount(*db, c);
  EXPECT_EQ(total, kWriters * kPerWriter);
  EXPECT_LE(db->openConnections(), 10);
  EXPECT_LE(db->idleConnections(), 5);

  // Writers that overlap share commits, one increment each at most.
  auto stats = db->stats();
  EXPECT_EQ(stats.increments, static_cast<std::uint64_t>(kWriters * kPerWriter));
  EXPECT_GE(stats.largestBatch, 2u);
  EXPECT_LE(stats.largestBatch, static_cast<std::size_t>(kWriters));
  EXPECT_LT(stats.commits, stats.increments);
  std::uint64_t histogram = 0, weighted = 0;
  for (std::size_t n = 0; n < stats.batchSizes.size(); ++n) {
    histogram += stats.batchSizes[n];
    weighted += n * stats.batchSizes[n];
  }
  EXPECT_EQ(histogram, stats.commits);
  EXPECT_EQ(weighted, stats.increments);  // no batch reaches the last slot's "or more"
  EXPECT_GT(stats.commitSeconds, 0.0);
  EXPECT_EQ(stats.failures, decltype(stats.failures){});
}

// One increment that the engine refuses must not take the others of its commit
// down with it, nor count them twice, nor leave a NULL chat behind.
TEST_F(StoreTest, AFailingIncrementLeavesTheOthersOfItsCommitAlone) {
  Database::Limits limits;
  limits.maxTextBytes = 1000;  // a chat id longer than this cannot be bound
  auto opened = openDatabase(path_, limits);
  ASSERT_TRUE(opened.ok());
  auto& db = *opened.value();
  const std::string tooLong(1001, 'x');
  constexpr int kWriters = 5, kPerWriter = 200;
  std::atomic<int> refused{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          const bool bad = w == 0 && i % 2 == 0;
          auto err = incrementGroupMessageCount(db, bad ? tooLong : "chat-" + std::to_string(w));
          if (bad && !err.ok() && err.error().text == "更新计数失败: string or blob too big (18)") {
            ++refused;
          } else if (!err.ok() || bad) {
            std::lock_guard lock(mu);
            unexpected.push_back(!err.ok() ? err.error().text : "a too long id was counted");
          }
        }
      });
    }
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << ", first: " << unexpected.front();
  EXPECT_EQ(refused, kPerWriter / 2);
  EXPECT_EQ(*getGroupMessageCount(db, "chat-0"), kPerWriter / 2);
  for (int w = 1; w < kWriters; ++w) EXPECT_EQ(*getGroupMessageCount(db, "chat-" + std::to_string(w)), kPerWriter);
  EXPECT_EQ(query("SELECT count(*) FROM group_message_counts WHERE group_id IS NULL OR length(group_id) > 1000"),
            std::vector<std::string>{"0"});
  EXPECT_GE(db.stats().largestBatch, 2u);
  EXPECT_EQ(db.stats().failure(Database::FailureCause::kOther), static_cast<std::uint64_t>(kPerWriter / 2));

  auto read = getGroupMessageCount(db, tooLong);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "查询计数失败: string or blob too big (18)");
}

// Another process reading while we commit: the increments of the failed
// commit each get the commit's error, and none of them is counted.
TEST_F(StoreTest, AFailedCommitFailsEachOfItsIncrementsAndCountsNone) {
  auto opened = openWithQuickBusyTimeout();
  ASSERT_NE(opened, nullptr);
  auto& db = *opened;
  ASSERT_TRUE(incrementGroupMessageCount(db, "c").ok());

  sqlite3* other = nullptr;
  sqlite3_open(path_.c_str(), &other);
  sqlite3_stmt* reading = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT * FROM group_message_counts", -1, &reading, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // holds a shared lock until reset

  constexpr int kWriters = 4;
  std::vector<Status> results(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] { results[w] = incrementGroupMessageCount(db, "c"); });
    }
  }
  sqlite3_finalize(reading);
  sqlite3_close(other);
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "提交事务失败: database is locked (5) (SQLITE_BUSY)");
    EXPECT_TRUE(isLockError(r.error()));
  }
  EXPECT_EQ(*getGroupMessageCount(db, "c"), 1);
  EXPECT_THAT(incrementGroupMessageCount(db, "c"), IsOk()) << "the writer is usable again";
  EXPECT_EQ(*getGroupMessageCount(db, "c"), 2);
}

TEST_F(StoreTest, AnotherProcessHoldingTheLockGivesTheBusyErrorAndChangesNothing) {
  auto opened = openWithQuickBusyTimeout();
  ASSERT_NE(opened, nullptr);
  auto& db = *opened;
  ASSERT_TRUE(incrementGroupMessageCount(db, "c1").ok());

  ForeignLock other(path_);
  ASSERT_TRUE(other.ok());
  auto err = incrementGroupMessageCount(db, "c1");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(isLockError(err.error()));
  EXPECT_EQ(err.error().text, "更新计数失败: database is locked (5) (SQLITE_BUSY)");
  auto read = getGroupMessageCount(db, "c1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "查询计数失败: database is locked (5) (SQLITE_BUSY)");
  other.release();

  EXPECT_EQ(*getGroupMessageCount(db, "c1"), 1);
  EXPECT_EQ(db.stats().failure(Database::FailureCause::kLocked), 1u);
  EXPECT_THAT(incrementGroupMessageCount(db, "c1"), IsOk()) << "the connection is usable again";
  EXPECT_EQ(*getGroupMessageCount(db, "c1"), 2);
}

// An operator deletes data.db, renames it away or renames a backup over it
// while the bot runs. Whichever notices first (a read or a write), every later
// increment and read goes to the file the path names now; the batch that met
// the old file is run again there, nothing counted twice or lost.
TEST_F(StoreTest, AMovedOrReplacedFileIsOpenedAgainAtItsPath) {
  enum class Op { kDelete, kRename, kReplaceWithBackup };
  struct Case {
    const char* name;
    Op op;
    bool readFirst;
    std::int64_t before;  // the count at the path right after the operation
  };
  const Case cases[] = {
      {"delete, then write", Op::kDelete, false, 0},
      {"delete, then read", Op::kDelete, true, 0},
      {"rename, then write", Op::kRename, false, 0},
      {"rename, then read", Op::kRename, true, 0},
      {"backup renamed over it, then write", Op::kReplaceWithBackup, false, 4},
      {"backup renamed over it, then read", Op::kReplaceWithBackup, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    const std::string backup = (dir_ / "backup.db").string();
    fs::remove(backup);
    auto db = open();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(incrementGroupMessageCount(*db, "c").ok());
      if (i == 3) query("VACUUM INTO '" + backup + "'");
    }
    EXPECT_EQ(*getGroupMessageCount(*db, "c"), 10);  // leaves a pooled reader on the old file

    switch (c.op) {
      case Op::kDelete: fs::remove(path_); break;
      case Op::kRename: fs::rename(path_, dir_ / "data.db.old"); break;
      case Op::kReplaceWithBackup: fs::rename(backup, path_); break;
    }

    testing::internal::CaptureStderr();
    if (c.readFirst) {
      EXPECT_EQ(*getGroupMessageCount(*db, "c"), c.before);
    }
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 5; ++w) {
        workers.emplace_back([&] {
          for (int i = 0; i < 4; ++i) {
            if (!incrementGroupMessageCount(*db, "c").ok()) ++failed;
          }
        });
      }
    }
    const auto read = getGroupMessageCount(*db, "c");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, 0);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, c.before + 20);
    EXPECT_EQ(query("SELECT message_count FROM group_message_counts WHERE group_id = 'c'"),
              std::vector<std::string>{std::to_string(c.before + 20)});
    const std::string line = " 数据库文件已被移动或替换，已重新打开: " + path_ + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per move";
    EXPECT_EQ(db->stats().reopens, 1u);
    if (c.op == Op::kRename) {
      sqlite3* old = nullptr;
      sqlite3_open((dir_ / "data.db.old").c_str(), &old);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(old, "SELECT message_count FROM group_message_counts", -1, &st, nullptr);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(st, 0), 10) << "the renamed file is left as it was";
      sqlite3_finalize(st);
      sqlite3_close(old);
    }
    EXPECT_LE(db->openConnections(), 10);
  }
}

// Increments handed over while another process holds the lock: the caller
// goes on until the bound, the store holds them (one line, not one per try)
// and, once the lock is gone, commits them and reports each once, in the order
// they were handed over, an uncounted one in its place among them.
TEST_F(StoreTest, HandedOverIncrementsAreHeldAtTheBoundAndReportedInOrder) {
  Database::Limits limits;
  limits.busyTimeoutMs = 20;
  limits.maxPending = 8;
  limits.firstRetryPause = std::chrono::milliseconds(10);
  limits.maxRetryPause = std::chrono::milliseconds(20);
  auto opened = openDatabase(path_, limits, clock_);
  ASSERT_TRUE(opened.ok());
  auto& db = *opened.value();

  std::mutex mu;
  std::vector<int> reported;
  std::vector<std::string> failures;
  struct Recorder final : Database::Increment {
    Recorder(int n, bool counts, std::mutex& mu, std::vector<int>& order, std::vector<std::string>& failures)
        : Increment("c", counts), n(n), mu(mu), order(order), failures(failures) {}
    void finished(Status result, int) override {
      std::unique_ptr<Recorder> self(this);
      std::lock_guard lock(mu);
      order.push_back(n);
      if (!result.ok()) failures.push_back(result.error().text);
    }
    int n;
    std::mutex& mu;
    std::vector<int>& order;
    std::vector<std::string>& failures;
  };

  ForeignLock other(path_);
  ASSERT_TRUE(other.ok());
  testing::internal::CaptureStderr();
  constexpr int kItems = 20, kUncounted = 5;
  std::atomic<int> handedOver{0};
  std::jthread caller([&] {
    for (int i = 0; i < kItems; ++i) {
      db.submit(new Recorder(i, i != kUncounted, mu, reported, failures));
      ++handedOver;
    }
  });
  // Time moves only here, one step whenever the store waits on the clock (its
  // busy wait or its retry pause): the caller gets to the bound, then many more
  // tries fail while it waits there.
  auto step = [&] {
    if (clock_.awaitWaiting(1, std::chrono::milliseconds(50))) clock_.advance(std::chrono::milliseconds(5));
  };
  while (handedOver.load() < 8) step();
  for (int i = 0; i < 40; ++i) step();
  EXPECT_EQ(handedOver.load(), 8) << "the caller waits at the bound";
  EXPECT_EQ(db.heldCause(), "更新计数失败: database is locked (5) (SQLITE_BUSY)");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reported.empty());
  }
  other.release();
  while (handedOver.load() < kItems || db.pendingCount() != 0) step();
  caller.join();
  db.flush();
  std::string log = testing::internal::GetCapturedStderr();

  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  EXPECT_EQ(reported, expected);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(*getGroupMessageCount(db, "c"), kItems - 1);
  EXPECT_EQ(db.heldCause(), "");
  EXPECT_LT(db.stats().commits, static_cast<std::uint64_t>(kItems - 1)) << "what waited was committed together";
  EXPECT_EQ(log.find("计数暂停，稍后重试: 更新计数失败: database is locked (5) (SQLITE_BUSY)\n"),
            log.rfind("计数暂停")) << log;
  EXPECT_NE(log.find("计数暂停"), std::string::npos) << log;
  EXPECT_EQ(log.find("计数恢复\n"), log.rfind("计数恢复")) << log;
  EXPECT_LT(log.find("计数恢复"), log.find("计数更新影响行数: 1")) << log;
}

TEST_F(StoreTest, TheDirectoryIsLockedForOneHolderAtATime) {
  {
    auto first = lockDirectory(dir_.string());
    ASSERT_THAT(first, IsOk());
    auto second = lockDirectory(dir_.string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "数据目录已被另一个实例占用: another tallybot holds the lock on " + dir_.string() +
                                       " (pid " + std::to_string(::getpid()) + ")");
    auto db = open();  // the store and other readers of data.db are not in its way
    EXPECT_TRUE(incrementGroupMessageCount(*db, "c").ok());
    EXPECT_EQ(query("SELECT message_count FROM group_message_counts"), std::vector<std::string>{"1"});
  }
  auto again = lockDirectory(dir_.string());
  EXPECT_THAT(again, IsOk()) << "released with its holder";

  auto missing = lockDirectory((dir_ / "nowhere").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "数据目录加锁失败: " + (dir_ / "nowhere").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tallybot
