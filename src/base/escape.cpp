/*
 * Turns untrusted bytes into text for a log line and back again. Encoding walks the input, copying
 * runs of printable ASCII whole and then handling one code point or one invalid byte at a time, so
 * the loop moves forward on every pass. Operands take the same path after being cut to a size
 * bound. Decoding reverses the escapes and gives up with an empty result at the first malformed
 * one.
 */
#include "base/escape.h"

#include <cstdint>

#include "base/utf8.h"

namespace tallybot {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xf]);
}

void appendCodePointEscape(std::string& out, std::uint32_t cp) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xf]);
}

// Code points that are valid text but would reorder or split what the
// operator reads: C1 controls, the line and paragraph separators, and the
// bidirectional embeddings, overrides and isolates.
bool escapedAsCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at the start of `s`, or -1.
long hexPrefix(std::string_view s, std::size_t digits) {
  if (s.size() < digits) return -1;
  long v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    int d = hexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Three bytes suffice because the only caller passes the value of four hex digits, at most 0xffff.
// U+0085 takes the middle branch and becomes c2 85.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

std::string escapeUntrusted(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

void appendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    // Printable ASCII, the bulk of every line, goes across in one piece.
    std::size_t plain = 0;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
           static_cast<unsigned char>(text[plain]) < 0x7f && text[plain] != '\\') {
      ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;

    char32_t cp = 0;
    std::size_t len = utf8SequenceLength(text, &cp);
    // Length 0 means that no valid sequence starts here. Only one byte is dropped, so the next
    // gets its own chance: ff 41 becomes \xff followed by a plain A.
    if (len == 0) {
      appendByteEscape(out, static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (cp == '\\') {
      out.append("\\\\");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp < 0x20 || cp == 0x7f) {
      appendByteEscape(out, static_cast<unsigned char>(cp));
    } else if (escapedAsCodePoint(cp)) {
      appendCodePointEscape(out, cp);
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
}

void appendOperand(std::string& out, std::string_view text) {
  if (text.size() <= kMaxOperandBytes) {
    appendEscaped(out, text);
    return;
  }
  // The bound applies to raw bytes; escaping can still lengthen the result. With 255 ASCII letters
  // and one three-byte character, the cut falls at 255 and the suffix says 258 bytes.
  appendEscaped(out, text.substr(0, utf8PrefixWithin(text, kMaxOperandBytes)));
  out.append("…(").append(std::to_string(text.size())).append(" bytes)");
}

std::optional<std::string> unescapeLogged(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  while (!escaped.empty()) {
    auto slash = escaped.find('\\');
    out.append(escaped.substr(0, slash));
    if (slash == std::string_view::npos) break;
    escaped.remove_prefix(slash + 1);
    // A backslash at the very end starts no escape.
    if (escaped.empty()) return std::nullopt;
    char kind = escaped.front();
    escaped.remove_prefix(1);
    switch (kind) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        long b = hexPrefix(escaped, 2);
        if (b < 0) return std::nullopt;
        out.push_back(static_cast<char>(b));
        escaped.remove_prefix(2);
        break;
      }
      case 'u': {
        long cp = hexPrefix(escaped, 4);
        // Surrogates have no valid UTF-8 form, so they are refused before appendUtf8, which does
        // not check for them.
        if (cp < 0 || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        appendUtf8(out, static_cast<char32_t>(cp));
        escaped.remove_prefix(4);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace tallybot
