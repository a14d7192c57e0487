// The push handler: decodes each queued frame, counts chat messages per chat
// and answers the two chat commands, "ping" and "菜单".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
};

using ReplyPoster = std::function<void(ChatReply)>;

inline constexpr std::string_view kPingCommand = "ping";
inline constexpr std::string_view kMenuCommand = "菜单";
inline constexpr std::uint64_t kPlainText = 1;
inline constexpr std::uint64_t kMenuContent = 3;
inline constexpr std::uint64_t kUncountedSenderType = 3;

// "\n#### 菜单\n当前群消息计数: <count>\n还没有其他功能哦~"
std::string menuText(std::string_view countText);

struct PushHandlerOptions {
  // Pause before retrying an increment that met another process's lock.
  std::chrono::milliseconds firstRetryPause{100};
  std::chrono::milliseconds maxRetryPause{5000};
};

class PushHandler {
 public:
  PushHandler(Database& db, ReplyPoster post, PushHandlerOptions options = {});

  // Handles one frame's payload; called by up to five workers at once.
  void processIncomingMessage(std::string_view message) const;

  // Messages whose "群聊消息计数+1" line was written.
  std::uint64_t countedSinceStart() const { return counted_.load(std::memory_order_relaxed); }

 private:
  void count(const std::string& chatId) const;
  void answerMenu(const std::string& chatId, std::uint64_t chatType) const;

  Database& db_;
  ReplyPoster post_;
  PushHandlerOptions options_;
  mutable std::atomic<std::uint64_t> counted_{0};
};

}  // namespace tallybot
