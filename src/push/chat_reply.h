// What the push side hands on: the answers to chat commands, for the reply
// runner, and the figures it keeps, for the bot's metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/metric.h"

namespace tallybot {

// The chat command a reply answers.
enum class ChatCommand { kPing, kMenu };

// One answer to post into a chat. The poster logs a failure as the line-style
// line `failurePrefix` + error; it never makes the caller wait for the post.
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

// What the push side has seen, for the bot's metrics. Updated without a lock.
struct PushCounters {
  metric::Counter skipped;      // chat messages not counted: the sender's chat type is 3
  metric::Counter undecodable;  // frames given up as "解析Protobuf错误,已放弃该数据"
  metric::Gauge lastCountedAt;  // Unix time of the last count's commit; 0 before the first
  metric::Counter givenUp;      // chat messages that will never be counted, as each is given up
  metric::Counter menusGivenUp; // menus whose count could not be read by the stop's deadline
};

}  // namespace tallybot
