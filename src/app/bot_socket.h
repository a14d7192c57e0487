// The client side of the running bot's socket: `tallybot --health` and
// `tallybot --reload` ask the bot in the current directory over it. It is a
// unix socket there, reached by its relative name (so the directory's path may
// be of any length), that only the bot's user and root may open.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallybot {

// In the bot's working directory.
inline constexpr std::string_view kBotSocketName = "tallybot.sock";

// An answer is a verdict or a line of text: more is refused.
inline constexpr std::size_t kMaxBotAnswerBytes = 64 * 1024;

struct BotAnswer {
  int status = 0;      // 200, 503, …
  std::string reason;  // the status line's phrase: "Service Unavailable"
  std::string body;    // as sent, not escaped
};

// One HTTP/1.1 request (`Connection: close`, no body) to the bot over
// ./tallybot.sock, its whole answer read within `limit`, connect included.
// An error says what went wrong in the operator's terms: no socket, nobody
// behind it, not allowed, no answer in time, or not an HTTP answer.
[[nodiscard]] Result<BotAnswer> askBot(std::string_view method, std::string_view target,
                                       std::chrono::milliseconds limit);

}  // namespace tallybot
