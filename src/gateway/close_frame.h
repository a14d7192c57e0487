// Close frames: the text of one that arrived, and the bytes of one of ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallybot::gateway {

// "websocket: close 1008 (policy violation): bad token"; code 0 stands for a
// close frame without a status (1005).
std::string closeFrameText(unsigned code, std::string_view reason);

// A client close frame with this code and no reason, or with no payload at
// all when `code` is unset; masked with a fresh key.
std::string maskedCloseFrame(std::optional<std::uint16_t> code = 1000);

}  // namespace tallybot::gateway
