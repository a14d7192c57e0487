/*
 * Builds the login and heartbeat frames as text, straight into a string. Both go through
 * encodeControlFrame(), which writes the punctuation itself and passes each string, keys included,
 * to appendJsonString(), so no value can break out of its quotes. The helpers only append to the
 * caller's buffer and share no state.
 */
#include "gateway/control_frame.h"

#include <cstdint>

#include "base/utf8.h"

namespace tallybot::gateway {
namespace {

// Writes exactly four hex digits, so `value` must fit in 16 bits: 0x2028 gives 2, 0, 2, 8 at
// shifts 12, 8, 4, 0.
void appendUnicodeEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // Unsigned, since a plain char may be negative for bytes from 0x80 up and would pass the ASCII
    // test below.
    auto c = static_cast<std::uint8_t>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    std::size_t n = utf8SequenceLength(s);
    if (n == 0) {
      out.append("\\ufffd");
      // Skips a single byte, so a valid character right after a bad one is kept.
      s.remove_prefix(1);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[1]) == 0x80 &&
        (static_cast<std::uint8_t>(s[2]) & 0xFE) == 0xA8) {
      // The mask drops the lowest bit, letting both A8 and A9 in; the last byte then picks the
      // escape.
      appendUnicodeEscape(out, static_cast<std::uint8_t>(s[2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

std::string encodeControlFrame(std::string_view cmd, const std::map<std::string, std::string>& data,
                               std::string_view seq) {
  std::string out;
  // Only a size hint: a heartbeat needs 38 bytes besides `seq`, while a longer login frame just
  // grows the string.
  out.reserve(64 + seq.size());
  out.append("{\"cmd\":");
  appendJsonString(out, cmd);
  out.append(",\"data\":{");
  bool first = true;
  for (const auto& [key, value] : data) {  // std::map orders keys bytewise
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out.append("},\"seq\":");
  appendJsonString(out, seq);
  out.push_back('}');
  return out;
}

std::string loginFrame(const AccountSection& account, std::string_view seq) {
  return encodeControlFrame("login",
                            {{"deviceId", std::string(kDeviceId)},
                             {"platform", std::string(kPlatform)},
                             {"token", account.Token},
                             {"userId", account.UserId}},
                            seq);
}

// The empty map leaves "data":{} in the frame; the key is never omitted.
std::string heartbeatFrame(std::string_view seq) { return encodeControlFrame("heartbeat", {}, seq); }

}  // namespace tallybot::gateway
