// The handler with a real store; replies are collected where the send client
// would take them.
#include "push/push_handler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "clock_turner.h"
#include "eventually.h"
#include "wire_builder.h"
#include "foreign_lock.h"
#include "temp_dir.h"

using test_support::ClockTurner;
using test_support::eventually;
using test_support::ForeignLock;
using test_support::TempDir;

namespace tallybot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PushHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = InitSQLite((dir_ / "data.db").string());
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
  }
  void TearDown() override { db_.reset(); }

  PushHandler handler(Clock& clock = realClock()) {
    return PushHandler(
        *db_,
        [this](ChatReply r) {
          std::lock_guard lock(mu_);
          replies_.push_back(std::move(r));
        },
        {}, clock);
  }
  // Hands the message over and waits for its count and answer.
  static void handle(PushHandler& h, const std::string& payload) {
    h.processIncomingMessage(payload);
    h.waitForCounting();
  }
  std::int64_t count(const std::string& chat) { return *getGroupMessageCount(*db_, chat); }

  // The same file with the production busy timeout and retry pauses on a
  // manual clock that a thread turns, so lock tests take no real time. The
  // handler gets the same clock: handler(clock_).
  void reopenOnTurnedClock() {
    db_.reset();
    turner_.emplace(clock_);
    auto opened = openDatabase((dir_ / "data.db").string(), Database::Limits{}, clock_);
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
  }

  bool replied() {
    std::lock_guard lock(mu_);
    return !replies_.empty();
  }

  TempDir tmp_{"push"};
  fs::path dir_ = tmp_.path();
  ManualClock clock_;
  std::optional<ClockTurner> turner_;
  std::unique_ptr<Database> db_;
  std::mutex mu_;
  std::vector<ChatReply> replies_;
};

TEST_F(PushHandlerTest, CountsAndAnswersTheCommands) {
  struct Case {
    const char* name;
    std::string payload;
    const char* chat;
    std::int64_t countAfter;
    std::uint64_t replyContentType;  // 0: no reply
    const char* replyText;
  };
  const Case cases[] = {
      {"ping from sender 2", wire::push("push_message", "c1", 2, 2, "ping"), "c1", 1, 1, "pong"},
      {"ping from sender 3: not counted, answered", wire::push("push_message", "c1", 2, 3, "ping"), "c1", 1, 1,
       "pong"},
      {"leading space", wire::push("push_message", "c1", 2, 2, " ping"), "c1", 2, 0, ""},
      {"capital P", wire::push("push_message", "c1", 2, 2, "Ping"), "c1", 3, 0, ""},
      {"line end after", wire::push("push_message", "c1", 2, 2, "ping\n"), "c1", 4, 0, ""},
      {"first menu in a new chat shows 1", wire::push("push_message", "c2", 1, 1, "菜单"), "c2", 1, 3,
       "\n#### 菜单\n当前群消息计数: 1\n还没有其他功能哦~"},
      {"menu from sender 3 shows the count without it", wire::push("push_message", "c2", 1, 3, "菜单"), "c2", 1, 3,
       "\n#### 菜单\n当前群消息计数: 1\n还没有其他功能哦~"},
      {"other command dropped", wire::push("heartbeat_ack", "c3", 1, 1, "ping"), "c3", 0, 0, ""},
      {"empty command dropped", wire::push("", "c3", 1, 1, "ping"), "c3", 0, 0, ""},
      {"bad protobuf dropped", "\xff\xff\xff", "c3", 0, 0, ""},
      {"no data: empty chat id counted", wire::bytes(1, wire::bytes(2, "push_message")), "", 1, 0, ""},
  };
  auto h = handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    handle(h, c.payload);
    EXPECT_EQ(count(c.chat), c.countAfter);
    if (c.replyContentType == 0) {
      EXPECT_TRUE(replies_.empty());
      continue;
    }
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].chatId, c.chat);
    EXPECT_EQ(replies_[0].contentType, c.replyContentType);
    EXPECT_EQ(replies_[0].command, c.replyContentType == kMenuContent ? ChatCommand::kMenu : ChatCommand::kPing);
    EXPECT_EQ(replies_[0].text, c.replyText);
  }
}

TEST_F(PushHandlerTest, AnswerCarriesTheChatTypeOfThePush) {
  auto h = handler();
  handle(h, wire::push("push_message", "g", 18446744073709551615ull, 0, "ping"));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].chatType, 18446744073709551615ull);
  EXPECT_EQ(replies_[0].failurePrefix, "发送pong失败:");
}

TEST_F(PushHandlerTest, ALockHeldByAnotherProcessIsWaitedOutNotLost) {
  reopenOnTurnedClock();
  auto h = handler(clock_);

  ForeignLock other((dir_ / "data.db").string());
  ASSERT_TRUE(other.ok());
  std::jthread worker([&] { handle(h, wire::push("push_message", "busy", 1, 1, "菜单")); });
  ASSERT_TRUE(eventually([&] { return !db_->hold().cause.empty(); })) << "the lock is met";
  other.release();
  worker.join();

  EXPECT_EQ(count("busy"), 1);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].text, menuText("1"));
}

// An answer that cannot go out (a full reply backlog) holds back only what is
// handed over beyond the bound: what was handed over already is committed
// meanwhile, and the stuck answer goes out once there is room.
TEST_F(PushHandlerTest, AStuckAnswerDoesNotHoldBackTheCommitsBehindIt) {
  std::counting_semaphore<> room{0};
  std::atomic<int> posting{0};
  PushHandler h(*db_, [&](ChatReply) {
    ++posting;
    room.acquire();
  });
  struct Unblock {
    std::counting_semaphore<>& room;
    ~Unblock() { room.release(); }
  } unblock{room};

  h.processIncomingMessage(wire::push("push_message", "a", 2, 2, "ping"));
  ASSERT_TRUE(eventually([&] { return posting.load() == 1; }));
  for (int i = 0; i < 10; ++i) h.processIncomingMessage(wire::push("push_message", "b", 2, 2, "hi"));
  EXPECT_TRUE(eventually([&] { return count("b") == 10; })) << "committed while the answer waits";
  EXPECT_EQ(h.inFlight(), 11u) << "not done with until answered";
  room.release();
  h.waitForCounting();
  EXPECT_EQ(h.inFlight(), 0u);
  EXPECT_EQ(count("a"), 1);
}

// A commit that fails on another process's reader fails every message in it;
// each retries on its own and is counted exactly once. The hold is logged once
// as it starts and once as it ends, and no message is reported lost.
TEST_F(PushHandlerTest, EachMessageOfAFailedCommitIsRetriedAndCountedOnce) {
  reopenOnTurnedClock();
  auto h = handler(clock_);
  handle(h, wire::push("push_message", "g", 1, 1, "hi"));

  sqlite3* other = nullptr;
  sqlite3_open((dir_ / "data.db").c_str(), &other);
  sqlite3_stmt* reading = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT * FROM group_message_counts", -1, &reading, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // a shared lock: our commits fail

  testing::internal::CaptureStderr();
  std::string heldWhileLocked;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 5; ++w) {
      workers.emplace_back([&] { h.processIncomingMessage(wire::push("push_message", "g", 1, 1, "hi")); });
    }
    // All five handed over, and their commit has failed.
    EXPECT_TRUE(eventually([&] { return db_->pendingCount() == 5 && !db_->hold().cause.empty(); }));
    heldWhileLocked = db_->hold().cause;
    sqlite3_finalize(reading);
    sqlite3_close(other);
  }
  h.waitForCounting();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count("g"), 6);
  EXPECT_EQ(h.countedSinceStart(), 6u);
  EXPECT_EQ(h.givenUp(), 0u);
  EXPECT_EQ(heldWhileLocked, "提交事务失败: database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(db_->hold().cause, "");
  auto occurrences = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("群聊消息计数+1, group_id=g\n"), 5u);
  EXPECT_EQ(occurrences("计数更新影响行数: 1\n"), 5u);
  EXPECT_EQ(occurrences(" 计数暂停，稍后重试: 提交事务失败: database is locked (5) (SQLITE_BUSY)\n"), 1u) << log;
  EXPECT_EQ(occurrences(" 计数恢复\n"), 1u) << log;
  EXPECT_EQ(occurrences("增加群聊消息计数失败"), 0u) << log;
  EXPECT_LT(log.find("计数暂停"), log.find("计数恢复"));
  EXPECT_LT(log.find("计数恢复"), log.find("群聊消息计数+1"));
}

// At the stop, a lock held elsewhere is waited for until the deadline, not for
// the whole busy timeout, and each message then given up is counted as such.
// A menu whose count cannot be read is given up and logged, never posted with
// a number that is not the chat's count.
TEST_F(PushHandlerTest, AtTheDeadlineMessagesBlockedByAnotherProcessAreGivenUp) {
  reopenOnTurnedClock();  // the engine's 5-s busy timeout, the usual retry pauses
  auto h = handler(clock_);
  ForeignLock other((dir_ / "data.db").string());
  ASSERT_TRUE(other.ok());

  testing::internal::CaptureStderr();
  const auto start = clock_.now();
  h.giveUpWaitingAt(start + 1s);
  std::vector<Clock::Duration> took(3);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&, w] {
        handle(h, wire::push("push_message", "late", 1, 1, "菜单"));
        took[w] = clock_.now() - start;
      });
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  other.release();

  EXPECT_EQ(h.givenUp(), 3u);
  EXPECT_EQ(h.countedSinceStart(), 0u);
  for (auto t : took) {
    EXPECT_GE(t, 1s) << "not before the deadline";
    EXPECT_LT(t, 2500ms) << "nor the whole busy timeout";
  }
  EXPECT_NE(log.find("增加群聊消息计数失败, group_id=late: 更新计数失败: database is locked (5) (SQLITE_BUSY)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("群聊消息计数+1"), std::string::npos);
  EXPECT_EQ(log.find("计数恢复"), std::string::npos);
  EXPECT_EQ(count("late"), 0);
  EXPECT_EQ(replies_.size(), 0u) << "no menu with a count that is not the chat's";
  EXPECT_EQ(h.counters().menusGivenUp.value(), 3u);
  const std::string givenUp = "发送菜单失败: 查询计数失败: database is locked (5) (SQLITE_BUSY)\n";
  std::size_t lines = 0;
  for (auto at = log.find(givenUp); at != std::string::npos; at = log.find(givenUp, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << log;
}

// While another program holds data.db, a menu waits with its count: once the
// lock is gone it is answered with the chat's count, never with a stand-in.
TEST_F(PushHandlerTest, AMenuWaitsForItsCountWhileAnotherProgramHoldsDataDb) {
  reopenOnTurnedClock();
  auto h = handler(clock_);
  handle(h, wire::push("push_message", "m", 1, 1, "x"));
  {
    ForeignLock other((dir_ / "data.db").string());
    ASSERT_TRUE(other.ok());
    h.processIncomingMessage(wire::push("push_message", "m", 1, 1, "菜单"));
    EXPECT_TRUE(eventually([&] { return !db_->hold().cause.empty(); })) << "the lock is met";
    EXPECT_FALSE(replied());
  }
  h.waitForCounting();
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].text, menuText(std::to_string(count("m"))));
  EXPECT_EQ(h.counters().menusGivenUp.value(), 0u);
}

}  // namespace
}  // namespace tallybot
