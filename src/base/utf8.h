// The one UTF-8 check of the bot, shared by the wire check, the send codec,
// the control-frame encoder and the log escaping. Header-only, so the
// generated-code library below every module can use it too.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallybot {

// Length (1-4) of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not start one: overlong forms, surrogates and values above
// U+10FFFF are not valid. `codePoint`, when given, receives the value.
inline std::size_t utf8SequenceLength(std::string_view s, char32_t* codePoint = nullptr) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    if (codePoint != nullptr) *codePoint = b0;
    return 1;
  }
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (codePoint != nullptr) *codePoint = cp;
  return n;
}

inline bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Length of the longest prefix of `s` within `limit` bytes that splits no
// valid sequence (a byte that starts none counts on its own).
inline std::size_t utf8PrefixWithin(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  while (n < s.size()) {
    std::size_t len = utf8SequenceLength(s.substr(n));
    if (len == 0) len = 1;
    if (n + len > limit) break;
    n += len;
  }
  return n;
}

}  // namespace tallybot
