// Text from the network or the environment, made safe for a log line: it can
// neither start a line of its own nor drive the operator's terminal.
#pragma once

#include <string>
#include <string_view>

namespace tallybot {

// Escapes by code point, so valid UTF-8 (Chinese included) passes unchanged:
//   line feed, carriage return, tab      -> \n \r \t
//   other U+0000-U+001F and U+007F       -> \x1b style (two lower-case hex digits)
//   U+0080-U+009F, U+2028, U+2029        -> \u0085 style (four lower-case hex digits)
//   each byte that is not valid UTF-8    -> \xNN (overlong forms, surrogates and
//                                           anything past U+10FFFF included)
// The backslash itself stays as it is.
std::string escapeUntrusted(std::string_view text);

// The same, appended to `out` (the logger's path: no string of its own).
void appendEscaped(std::string& out, std::string_view text);

}  // namespace tallybot
