// What one post to the send API is made of: the content, the chat it goes to,
// and where the API lives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/endpoints.h"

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

// Error::code of a post that ran out of its time limit; other failures carry 0.
inline constexpr int kSendTimedOut = 1;

// Where the send API lives; only tests point it elsewhere.
struct SendEndpoint {
  std::string host = kApiHost;
  std::string port = "443";
};

// One message to post: the chat, how to render it, and what it says.
struct ReplyJob {
  std::string chatId;
  std::uint64_t chatType = 0;
  std::uint64_t contentType = 0;
  SendContent content;
};

}  // namespace tallybot
