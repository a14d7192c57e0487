#include "gateway/control_frame.h"

#include <cstdint>

namespace tallybot::gateway {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not start one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t validUtf8Length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

void appendUnicodeEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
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
    std::size_t n = validUtf8Length(s);
    if (n == 0) {
      out.append("\\ufffd");
      s.remove_prefix(1);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[1]) == 0x80 &&
        (static_cast<std::uint8_t>(s[2]) & 0xFE) == 0xA8) {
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

std::string heartbeatFrame(std::string_view seq) { return encodeControlFrame("heartbeat", {}, seq); }

}  // namespace tallybot::gateway
