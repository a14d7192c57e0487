// Byte-level helpers shared by chat-sim's proxy, HTTP and WebSocket code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat_sim.h"

namespace chatsim {

// One HTTP/1.x request head, parsed strictly enough to notice a sloppy client.
struct HttpHead {
  std::string method;
  std::string target;
  std::string version;
  Headers headers;
};

// Parses a head (request line and headers, without the blank line). On
// failure gives nullopt and a reason in `error`.
std::optional<HttpHead> parseHttpHead(std::string_view head, std::string* error);

std::string pathOf(std::string_view target);
bool equalsNoCase(std::string_view a, std::string_view b);
// Whether a comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view list, std::string_view token);
const char* reasonPhrase(int status);

std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);
std::string webSocketAccept(std::string_view key);  // base64(SHA-1(key + GUID))
bool validUtf8(std::string_view s);
std::string randomHex(std::size_t bytes);
std::string percentEncode(std::string_view s);  // for the user info of a URL
std::string printable(std::string_view s, std::size_t max = 120);  // for log lines

}  // namespace chatsim
