// Text that comes from the network, made safe for a log line or a status
// datagram: a line feed there would forge another line or assignment.
#pragma once

#include <string>
#include <string_view>

namespace tallybot {

// Code points U+0000-U+001F, U+007F, U+0080-U+009F, U+2028 and U+2029 are
// escaped (\n \r \t as such, the other ASCII ones as \x1b, the rest as
// \u0085), and bytes that are not valid UTF-8 as \xNN; everything else,
// Chinese text included, is unchanged. A backslash is left as it is.
std::string escapeUntrusted(std::string_view text);

}  // namespace tallybot
