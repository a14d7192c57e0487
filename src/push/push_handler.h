// The push handler: decodes each queued frame, counts chat messages per chat
// and answers the two chat commands, "ping" and "菜单".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/metric.h"
#include "push/menu_retries.h"
#include "store/store.h"

namespace tallybot {

// The chat command a reply answers.
enum class ChatCommand { kPing, kMenu };

// One answer to post into a chat. The poster logs a failure as the line-style
// line `failurePrefix` + error; it never makes the worker wait for the post.
struct ChatReply {
  ChatCommand command = ChatCommand::kPing;
  std::string chatId;
  std::uint64_t chatType = 0;
  std::uint64_t contentType = 0;
  std::string text;
  std::string_view failurePrefix;  // "发送pong失败:" or "发送菜单失败:"
  Clock::SteadyTime receivedAt{};  // the asking message's arrival
};

using ReplyPoster = std::function<void(ChatReply)>;

inline constexpr std::string_view kPingCommand = "ping";
inline constexpr std::string_view kMenuCommand = "菜单";
inline constexpr std::uint64_t kPlainText = 1;
inline constexpr std::uint64_t kMenuContent = 3;
inline constexpr std::uint64_t kUncountedSenderType = 3;

// "\n#### 菜单\n当前群消息计数: <count>\n还没有其他功能哦~"
std::string menuText(std::string_view countText);

// What the handler has seen, for the bot's metrics. Updated without a lock.
struct PushCounters {
  metric::Counter skipped;      // chat messages not counted: the sender's chat type is 3
  metric::Counter undecodable;  // frames given up as "解析Protobuf错误,已放弃该数据"
  metric::Gauge lastCountedAt;  // Unix time of the last count's commit; 0 before the first
  metric::Counter givenUp;      // chat messages that will never be counted, as each is given up
  metric::Counter menusGivenUp; // menus whose count could not be read by the stop's deadline
};

class PushHandler {
 public:
  // The menus' pauses and deadline and the time of the last count follow `clock`.
  PushHandler(Database& db, ReplyPoster post, MenuRetries::Pauses menuPauses = {}, Clock& clock = realClock());

  // Decodes one frame's payload and hands its count to the store; called by
  // up to five workers at once. The count lines and the command's answer come
  // later, on the store's writer thread, once the count is committed (a menu
  // reads its count then), in the order the messages were handed over.
  // `receivedAt`: when the gateway read the frame whole.
  void processIncomingMessage(std::string_view message, Clock::SteadyTime receivedAt = {});

  // Waits until every message handed over so far is counted or given up and
  // its command answered (a menu whose count could not be read yet: answered
  // or given up).
  void waitForCounting() {
    db_.flush();
    menus_.waitUntilDone();
  }

  // From `deadline` on, counting no longer waits for a cause that may pass:
  // a message that cannot be counted then is given up (with its failure line)
  // and counted in givenUp(); so is a menu whose count cannot be read. Thread-safe.
  void giveUpWaitingAt(Clock::SteadyTime deadline) {
    db_.giveUpWaitingAt(deadline);
    menus_.giveUpWaitingAt(deadline);
  }
  // Chat messages that were not counted and never will be.
  std::uint64_t givenUp() const { return counters_.givenUp.value(); }
  // Messages whose "群聊消息计数+1" line was written.
  std::uint64_t countedSinceStart() const { return counted_.load(); }
  const PushCounters& counters() const { return counters_; }

 private:
  enum class Command { kNone, kPing, kMenu };
  class Counting;
  void finish(const std::string& chatId, std::uint64_t chatType, Command command, bool counts, const Status& result,
              Clock::SteadyTime receivedAt);
  void answerMenu(const std::string& chatId, std::uint64_t chatType,
                  Clock::SteadyTime receivedAt);
  void postMenu(PendingMenu menu, std::int64_t count) const;

  Database& db_;
  Clock& clock_;
  ReplyPoster post_;
  std::atomic<std::uint64_t> counted_{0};
  PushCounters counters_;
  MenuRetries menus_;  // last: its thread posts through the members above
};

}  // namespace tallybot
