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
#include "store/store.h"

namespace tallybot {

// One answer to post into a chat. The poster logs a failure as the line-style
// line `failurePrefix` + error; it never makes the worker wait for the post.
struct ChatReply {
  std::string chatId;
  std::uint64_t chatType = 0;
  std::uint64_t contentType = 0;
  std::string text;
  std::string_view failurePrefix;  // "发送pong失败:" or "发送菜单失败:"
  std::chrono::steady_clock::time_point receivedAt{};  // the asking message's arrival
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
};

class PushHandler {
 public:
  PushHandler(Database& db, ReplyPoster post);

  // Decodes one frame's payload and hands its count to the store; called by
  // up to five workers at once. The count lines and the command's answer come
  // later, on the store's writer thread, once the count is committed (a menu
  // reads its count then), in the order the messages were handed over.
  // `receivedAt`: when the gateway read the frame whole.
  void processIncomingMessage(std::string_view message, std::chrono::steady_clock::time_point receivedAt = {});

  // Waits until every message handed over so far is counted or given up and
  // its command answered.
  void waitForCounting() const { db_.flush(); }

  // From `deadline` on, counting no longer waits for a passing cause to pass:
  // a message that cannot be counted then is given up (with its failure line)
  // and counted in givenUp(). Thread-safe.
  void giveUpWaitingAt(std::chrono::steady_clock::time_point deadline) { db_.giveUpWaitingAt(deadline); }
  std::uint64_t givenUp() const { return givenUp_.load(); }
  // Messages whose "群聊消息计数+1" line was written.
  std::uint64_t countedSinceStart() const { return counted_.load(); }
  // Why counting is held, in the store's words; empty while it flows.
  std::string countingHeld() const { return db_.heldCause(); }
  const PushCounters& counters() const { return counters_; }

 private:
  enum class Command { kNone, kPing, kMenu };
  class Counting;
  void finish(const std::string& chatId, std::uint64_t chatType, Command command, bool counts, const Status& result,
              std::chrono::steady_clock::time_point receivedAt);
  void answerMenu(const std::string& chatId, std::uint64_t chatType,
                  std::chrono::steady_clock::time_point receivedAt) const;

  Database& db_;
  ReplyPoster post_;
  std::atomic<std::uint64_t> givenUp_{0};
  std::atomic<std::uint64_t> counted_{0};
  PushCounters counters_;
};

}  // namespace tallybot
