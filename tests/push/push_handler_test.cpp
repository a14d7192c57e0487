// The handler with a real store; replies are collected where the send client
// would take them.
#include "push/push_handler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "wire_builder.h"

namespace tallybot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PushHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("push-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = InitSQLite((dir_ / "data.db").string());
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  PushHandler handler(PushHandlerOptions options = {}) {
    return PushHandler(*db_, [this](ChatReply r) {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(r));
    }, options);
  }
  std::int64_t count(const std::string& chat) { return *getGroupMessageCount(*db_, chat); }

  fs::path dir_;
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
    h.processIncomingMessage(c.payload);
    EXPECT_EQ(count(c.chat), c.countAfter);
    if (c.replyContentType == 0) {
      EXPECT_TRUE(replies_.empty());
      continue;
    }
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].chatId, c.chat);
    EXPECT_EQ(replies_[0].contentType, c.replyContentType);
    EXPECT_EQ(replies_[0].text, c.replyText);
  }
}

TEST_F(PushHandlerTest, AnswerCarriesTheChatTypeOfThePush) {
  auto h = handler();
  h.processIncomingMessage(wire::push("push_message", "g", 18446744073709551615ull, 0, "ping"));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].chatType, 18446744073709551615ull);
  EXPECT_EQ(replies_[0].failurePrefix, "发送pong失败:");
}

TEST_F(PushHandlerTest, ALockHeldByAnotherProcessIsWaitedOutNotLost) {
  Database::Limits quick;
  quick.busyTimeoutMs = 20;
  db_.reset();
  auto opened = openDatabase((dir_ / "data.db").string(), quick);
  ASSERT_TRUE(opened.ok());
  db_ = std::move(opened).value();
  auto h = handler({.firstRetryPause = 10ms, .maxRetryPause = 40ms});

  sqlite3* other = nullptr;
  sqlite3_open((dir_ / "data.db").c_str(), &other);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::jthread worker([&] { h.processIncomingMessage(wire::push("push_message", "busy", 1, 1, "菜单")); });
  std::this_thread::sleep_for(300ms);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  worker.join();

  EXPECT_EQ(count("busy"), 1);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].text, menuText("1"));
}

}  // namespace
}  // namespace tallybot
