// What one post to the send API is made of: the content, the chat it goes to,
// and where the API lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "base/error.h"

namespace tallybot {

// The content of a message, field for field as the service expects it.
struct SendContent {
  std::string Text;
  std::string Buttons;
  std::vector<std::string> MentionedId;
  std::string PostId;
  std::string PostTitle;
  std::string PostContent;
  std::string PostType;
};

// The send API's path on its host.
inline constexpr const char* kSendMessageUrlPath = "/v1/msg/send-message";

// Error::code of a post that ran out of its time limit (libcurl's
// CURLE_OPERATION_TIMEDOUT, checked where libcurl is included).
inline constexpr ErrorCode kSendTimedOut = ErrorCode::curl(28);

// Where the send API lives: the host is fixed at build time by the bot.
struct SendEndpoint {
  std::string host;
  std::string port = "443";
};

// One message to post: the chat, how to render it, and what it says.
struct ReplyJob {
  std::string chatId;
  std::uint64_t chatType = 0;
  std::uint64_t contentType = 0;
  SendContent content;
};

// How a post ended, for counting; the error text says the rest.
enum class ReplyOutcome {
  kPosted,
  kHttpStatus,      // "API返回错误状态码: …"
  kApiError,        // "发送失败: …", "解析Proto出错: …"
  kTransportError,  // "发送请求失败: …" (the time limit aside), "序列化失败: …"
  kTimedOut,        // "发送请求失败: …" when the time limit ran out first
};

inline constexpr std::size_t kReplyOutcomes = static_cast<std::size_t>(ReplyOutcome::kTimedOut) + 1;

// How a post ended: the outcome for counting, the status for the log.
struct Verdict {
  Status status;
  ReplyOutcome outcome = ReplyOutcome::kPosted;
  // Where only success or the error text matters.
  operator Status() && { return std::move(status); }  // NOLINT: implicit by design
};

}  // namespace tallybot
