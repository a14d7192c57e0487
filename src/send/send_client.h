// Posting one message into a chat and waiting for the verdict: the blocking
// form of ReplyRunner::submit, for callers that can afford to wait (tests).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "send/reply_runner.h"
#include "send/send_types.h"

namespace tallybot {

// Posts one message through `runner` and waits for the verdict: no error when
// the service accepted it, else the error text to log (also when the runner
// gave the post up at a stop). Must not be called on the runner's own thread
// (from a completion callback).
[[nodiscard]] Status sendMessageToChat(ReplyRunner& runner, std::string chatId, std::uint64_t chatType,
                         std::uint64_t contentType, const SendContent& content);

}  // namespace tallybot
