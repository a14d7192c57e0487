// Decoding of pushed frames. Keeps the generated protobuf types out of the
// header: callers get the few fields the bot acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallybot {

// The command of a frame read as a WebSocketMessage ("" when absent).
Result<std::string> decodeCommand(std::string_view payload);

// What the bot reads of a PushMessage; absent sub-messages read as 0 / "".
struct PushedChatMessage {
  std::string chatId;
  std::uint64_t chatType = 0;
  std::uint64_t senderChatType = 0;
  std::string text;
};

Result<PushedChatMessage> decodePushMessage(std::string_view payload);

}  // namespace tallybot
