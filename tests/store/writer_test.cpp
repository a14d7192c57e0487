// The writer: batches share a commit, one increment's failure stays its own,
// a failed commit fails each of its increments, and a held batch waits at the
// bound and is reported in hand-over order.
#include "store/writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "foreign_lock.h"
#include "is_ok.h"
#include "store_fixture.h"

using test_support::ForeignLock;
using test_support::IsOk;

namespace tallybot {
namespace {

namespace fs = std::filesystem;

using WriterTest = StoreTest;

TEST_F(WriterTest, ConcurrentWritersAndReadersLoseNothing) {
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
TEST_F(WriterTest, AFailingIncrementLeavesTheOthersOfItsCommitAlone) {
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
TEST_F(WriterTest, AFailedCommitFailsEachOfItsIncrementsAndCountsNone) {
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

// Increments handed over while another process holds the lock: the caller
// goes on until the bound, the store holds them (one line, not one per try)
// and, once the lock is gone, commits them and reports each once, in the order
// they were handed over, an uncounted one in its place among them.
TEST_F(WriterTest, HandedOverIncrementsAreHeldAtTheBoundAndReportedInOrder) {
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
  // The caller's side: takes the completions in order, as the push side does.
  CompletionQueue completions;
  std::jthread taker([&] {
    for (auto taken = completions.take(); !taken.empty(); taken = completions.take()) {
      LogBatch lines;
      std::lock_guard lock(mu);
      for (const auto& done : taken) {
        addCountLine(lines, done);
        reported.push_back(static_cast<int>(done.increment.tag));
        if (!done.result.ok()) failures.push_back(done.result.error().text);
      }
    }
  });

  ForeignLock other(path_);
  ASSERT_TRUE(other.ok());
  testing::internal::CaptureStderr();
  constexpr int kItems = 20, kUncounted = 5;
  std::atomic<int> handedOver{0};
  std::jthread caller([&] {
    for (int i = 0; i < kItems; ++i) {
      db.submit(Increment{"c", /*counts=*/i != kUncounted, /*holdsThroughFailures=*/true, static_cast<std::uint64_t>(i)},
                completions);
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
  EXPECT_EQ(db.hold().cause, "更新计数失败: database is locked (5) (SQLITE_BUSY)");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reported.empty());
  }
  other.release();
  while (handedOver.load() < kItems || db.pendingCount() != 0) step();
  caller.join();
  completions.close();
  taker.join();
  std::string log = testing::internal::GetCapturedStderr();

  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  EXPECT_EQ(reported, expected);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(*getGroupMessageCount(db, "c"), kItems - 1);
  EXPECT_EQ(db.hold().cause, "");
  EXPECT_LT(db.stats().commits, static_cast<std::uint64_t>(kItems - 1)) << "what waited was committed together";
  EXPECT_EQ(log.find("计数暂停，稍后重试: 更新计数失败: database is locked (5) (SQLITE_BUSY)\n"),
            log.rfind("计数暂停")) << log;
  EXPECT_NE(log.find("计数暂停"), std::string::npos) << log;
  EXPECT_EQ(log.find("计数恢复\n"), log.rfind("计数恢复")) << log;
  EXPECT_LT(log.find("计数恢复"), log.find("计数更新影响行数: 1")) << log;
}

}  // namespace
}  // namespace tallybot
