// What counting waits out and how: the failures that hold a batch, the busy
// handler's pauses on the clock (SQLite's own schedule, cut at the stop's
// deadline) and the write call's timer that each wait restarts.
#include "store/retry_policy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <vector>

#include "base/deadline.h"
#include "clock_turner.h"
#include "foreign_lock.h"
#include "is_ok.h"
#include "store_fixture.h"

using test_support::ClockTurner;
using test_support::ForeignLock;
using test_support::IsOk;

namespace tallybot::store_impl {
namespace {

using namespace std::chrono_literals;
using Cause = Database::FailureCause;
using RetryPolicyTest = StoreTest;

TEST_F(RetryPolicyTest, WhichFailuresAreHeldAndWhy) {
  struct Case {
    int code;
    bool held;     // waited out rather than reported
    bool reopen;   // the file as opened cannot be used
    Cause cause;
  };
  const Case cases[] = {
      {SQLITE_BUSY, true, false, Cause::kLocked},
      {SQLITE_BUSY_SNAPSHOT, true, false, Cause::kLocked},
      {SQLITE_LOCKED, true, false, Cause::kLocked},
      {SQLITE_FULL, true, false, Cause::kFull},
      {SQLITE_IOERR_WRITE, true, false, Cause::kIo},
      {SQLITE_CANTOPEN, true, true, Cause::kCantOpen},
      {SQLITE_NOTADB, true, true, Cause::kNotADatabase},
      {SQLITE_READONLY, true, true, Cause::kReadOnly},
      {SQLITE_READONLY_DIRECTORY, true, true, Cause::kReadOnly},
      {SQLITE_READONLY_DBMOVED, true, true, Cause::kMoved},
      {SQLITE_TOOBIG, false, false, Cause::kOther},
      {SQLITE_CONSTRAINT_NOTNULL, false, false, Cause::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sqlite3_errstr(c.code));
    SCOPED_TRACE(c.code);
    const Error e{"x", ErrorCode::sqlite(c.code)};
    EXPECT_EQ(isHeldError(e), c.held);
    EXPECT_EQ(needsReopen(c.code), c.reopen);
    EXPECT_EQ(passesByItself(c.code), c.held && !c.reopen);
    EXPECT_EQ(isLockError(e), c.cause == Cause::kLocked);
    EXPECT_EQ(causeOf(e.code), c.cause);
  }
  const Error notTheEngines{"x", ErrorCode::curl(SQLITE_BUSY)};
  EXPECT_FALSE(isHeldError(notTheEngines)) << "only the engine's codes count";
  EXPECT_EQ(causeOf(notTheEngines.code), Cause::kOther);
}

// The busy handler's pauses, each exactly, on a clock a thread turns: SQLite's
// own schedule up to the busy timeout, or up to the stop's deadline; each wait
// restarts the write call's timer when a write call runs.
TEST_F(RetryPolicyTest, BusyHandlerPausesUpToTheTimeoutOrTheDeadline) {
  const std::vector<long> schedule = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100, 100};
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;  // from the first call
    bool writeCall;
  };
  for (const Case c : {Case{"the production 5-s timeout", std::nullopt, true},
                       Case{"a deadline 30 ms away", 30ms, false}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ClockTurner turner(clock);
    Deadline giveUp;
    WriteCallTimer writeCall(clock);
    if (c.writeCall) writeCall.start();
    if (c.deadline) giveUp.set(clock.now() + *c.deadline);
    BusyWait wait{5000, clock, giveUp, writeCall};
    std::vector<long> slept;
    for (int count = 0;; ++count) {
      const auto before = clock.now();
      if (BusyWait::handler(&wait, count) == 0) break;
      slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - before).count());
      EXPECT_EQ(writeCall.since(), c.writeCall ? clock.now() : Clock::SteadyTime{}) << "restarted after each wait";
    }
    if (c.deadline) {
      EXPECT_EQ(slept, (std::vector<long>{1, 2, 5, 10, 12})) << "the last pause ends at the deadline";
    } else {
      ASSERT_EQ(slept.size(), 59u);
      EXPECT_EQ(std::vector<long>(slept.begin(), slept.begin() + 13), schedule);
      EXPECT_EQ(slept.back(), 72) << "what is left of the timeout";
      EXPECT_EQ(std::accumulate(slept.begin(), slept.end(), 0L), 5000);
    }
  }
}

TEST_F(RetryPolicyTest, AnotherProcessHoldingTheLockGivesTheBusyErrorAndChangesNothing) {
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

}  // namespace
}  // namespace tallybot::store_impl
