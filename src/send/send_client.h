// Posting one message into a chat through the send API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "app/error.h"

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

class ReplyRunner;

// Posts one message through `runner` and waits for the verdict: no error when
// the service accepted it, else the error text to log (also when the runner
// gave the post up at a stop). Must not be called on the runner's own thread
// (from a completion callback).
Status sendMessageToChat(ReplyRunner& runner, std::string chatId, std::uint64_t chatType,
                         std::uint64_t contentType, const SendContent& content);

}  // namespace tallybot
