// Text from the network or the environment, made safe for a log line: it can
// neither start a line of its own nor drive the operator's terminal, and each
// escaped text reads back to exactly one byte string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallybot {

// Escapes by code point, so valid UTF-8 (Chinese included) passes unchanged:
//   backslash                            -> \\ (so the escapes below are unambiguous)
//   line feed, carriage return, tab      -> \n \r \t
//   other U+0000-U+001F and U+007F       -> \x1b style (two lower-case hex digits)
//   U+0080-U+009F, U+2028, U+2029,       -> \u0085 style (four lower-case hex digits)
//   U+202A-U+202E, U+2066-U+2069 (bidi)
//   each byte that is not valid UTF-8    -> \xNN (overlong forms, surrogates and
//                                           anything past U+10FFFF included)
std::string escapeUntrusted(std::string_view text);

// The same, appended to `out`.
void appendEscaped(std::string& out, std::string_view text);

// A log operand is cut to this many bytes of its raw form before escaping: one
// huge chat id must not turn every line naming it into megabytes.
inline constexpr std::size_t kMaxOperandBytes = 256;

// The logger's form of an operand: escaped whole when it has at most
// kMaxOperandBytes bytes; otherwise its longest prefix within that bound that
// ends on a code point, escaped, then "…(N bytes)" with the whole length.
void appendOperand(std::string& out, std::string_view text);

// The bytes that an escaped text stands for; nullopt when `escaped` holds a
// backslash that starts no escape above.
[[nodiscard]] std::optional<std::string> unescapeLogged(std::string_view escaped);

}  // namespace tallybot
