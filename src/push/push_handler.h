// The push handler: decodes each queued frame, counts chat messages per chat
// and answers the two chat commands, "ping" and "菜单".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

struct PushHandlerOptions {
  // Pause before retrying an increment that failed for a passing cause (a lock
  // held by another process, a full disk, an I/O error).
  std::chrono::milliseconds firstRetryPause{100};
  std::chrono::milliseconds maxRetryPause{5000};
};

class PushHandler {
 public:
  PushHandler(Database& db, ReplyPoster post, PushHandlerOptions options = {});

  // Handles one frame's payload, read whole at `receivedAt`; called by up to
  // five workers at once.
  void processIncomingMessage(std::string_view message,
                              std::chrono::steady_clock::time_point receivedAt = {}) const;

  // From `deadline` on, counting no longer waits for a passing cause to pass:
  // a message that cannot be counted then is given up (with its failure line)
  // and counted in givenUp(). Thread-safe.
  void giveUpWaitingAt(std::chrono::steady_clock::time_point deadline);
  std::uint64_t givenUp() const { return givenUp_.load(); }
  // Messages whose "群聊消息计数+1" line was written.
  std::uint64_t countedSinceStart() const { return counted_.load(); }
  // Why counting is held, in the store's words; empty while it flows.
  std::string countingHeld() const;
  const PushCounters& counters() const { return counters_; }

 private:
  void count(const std::string& chatId, Database::Expectation* expected) const;
  void answerMenu(const std::string& chatId, std::uint64_t chatType,
                  std::chrono::steady_clock::time_point receivedAt) const;
  // Each try of an increment has a number, taken as it starts, so that a
  // failure that began before the latest success does not hold counting again.
  void held(std::uint64_t attempt, const Error& cause) const;
  void flowing(std::uint64_t attempt) const;

  Database& db_;
  ReplyPoster post_;
  PushHandlerOptions options_;
  std::atomic<std::chrono::steady_clock::rep> giveUpAt_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  mutable std::atomic<std::uint64_t> givenUp_{0};
  mutable std::atomic<std::uint64_t> counted_{0};
  mutable std::atomic<std::uint64_t> attempts_{0};

  mutable std::mutex heldMu_;
  mutable bool held_ = false;                  // GUARDED_BY(heldMu_)
  mutable std::string heldCause_;              // GUARDED_BY(heldMu_)
  mutable std::uint64_t lastSuccessAttempt_ = 0;  // GUARDED_BY(heldMu_)
  mutable PushCounters counters_;
};

}  // namespace tallybot
