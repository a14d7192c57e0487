/*
 * Holds the byte and text formats the simulator speaks: HTTP request heads and header lookups, the
 * WebSocket handshake key and frames, base64, UTF-8 and percent coding, and text made fit for
 * messages. The functions keep no state between calls, so they can be called in any order. The
 * parsing and decoding ones report bad input through their result; parseHttpHead can also give a
 * reason, in which printable shows the offending text.
 */
#include "wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace chatsim {

namespace {

bool isTchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits on CRLF only and stops at the first fault, setting *error if the caller gave one. Pass
// the head alone: empty lines are skipped, not taken as the end, so body bytes after the blank
// line would be read as headers.
std::optional<HttpHead> parseHttpHead(std::string_view head, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<HttpHead> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  HttpHead out;
  std::size_t pos = head.find("\r\n");
  std::string_view line = head.substr(0, pos);
  std::string_view rest = pos == std::string_view::npos ? std::string_view{} : head.substr(pos + 2);

  auto sp1 = line.find(' ');
  // A missing first space makes sp2 npos as well, so the one test below covers both. The line
  // needs exactly two spaces: "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fail("malformed request line: " + printable(line));
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(),
                                         [](char c) { return isTchar(static_cast<unsigned char>(c)); }))
    return fail("malformed method: " + printable(out.method));
  if (out.target.empty()) return fail("empty request target");
  if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0")
    return fail("unsupported version: " + printable(out.version));

  while (!rest.empty()) {
    pos = rest.find("\r\n");
    line = rest.substr(0, pos);
    rest = pos == std::string_view::npos ? std::string_view{} : rest.substr(pos + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return fail("obsolete header line folding");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("header line without a name: " + printable(line));
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isTchar(static_cast<unsigned char>(c)); }))
      return fail("invalid header name: " + printable(name));
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // A lone CR or LF does not end a line above, so one inside a value reaches this test and is
      // refused.
      if ((u < 0x20 && u != '\t') || u == 0x7F) return fail("control character in header " + std::string(name));
    }
    out.headers.push_back({std::string(name), std::string(value)});
  }
  return out;
}

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares whole list elements without regard to case: "keep-alive, Upgrade" holds "upgrade" but
// not "up".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (equalsNoCase(trim(list.substr(0, comma)), token)) return true;
    // Needed for the last element: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The first match wins; countHeader tells whether there are more. An absent header gives nullopt,
// one with an empty value an empty string.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalsNoCase(h.name, name)) return h.value;
  return std::nullopt;
}

std::size_t countHeader(const Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return equalsNoCase(h.name, name); }));
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string base64Encode(std::string_view data) {
  // Four characters for each group of three bytes, rounded up: 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and
  // is not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The characters are checked before decoding because EVP_DecodeBlock itself tolerates white space
// at the ends, which is refused here. Padding may stand only in the last two places, with nothing
// after it.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (i < text.size() - 2) return std::nullopt;
      ++pad;
    } else if (pad > 0 || kAlphabet.find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3 and pad = 2, which leaves the
  // one byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: the client's key as sent, not decoded,
// joined to the fixed GUID, then SHA-1 and base64. The digest is passed with its length since it
// may contain zero bytes.
std::string webSocketAccept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off at the end is invalid, so text that arrives in pieces must be joined
    // before the check.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses forms longer than needed (C0 80 gives 0, below 0x80), values above 0x10FFFF and the
    // surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Cuts at max bytes and then adds the full size: ten letters with a max of 4 end in "...(10
// bytes)". The cut can split a UTF-8 character, and a backslash in the input is not escaped, so
// the result cannot be decoded back for certain.
std::string printable(std::string_view s, std::size_t max) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x80) {
      out.push_back(static_cast<char>(c));  // keep UTF-8 readable
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string encodeFrame(const Frame& frame) {
  std::string out;
  // A rawOpcode other than 0xFF overrides opcode; only its low four bits go out.
  std::uint8_t op = frame.rawOpcode != 0xFF ? frame.rawOpcode : static_cast<std::uint8_t>(frame.opcode);
  out.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | (frame.rsv1 ? 0x40 : 0) | (op & 0x0F)));
  std::uint8_t maskBit = frame.mask ? 0x80 : 0;
  std::uint64_t len = frame.payload.size();
  // Uses the shortest length form: 125 fits in the byte itself, 200 becomes 126, 0x00, 0xC8, and
  // from 65536 on it is 127 with eight bytes, high byte first.
  if (len < 126) {
    out.push_back(static_cast<char>(maskBit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  // The key goes out before the payload, and XOR with the same key restores the bytes.
  if (frame.mask) {
    unsigned char key[4];
    RAND_bytes(key, 4);
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      out.push_back(static_cast<char>(frame.payload[i] ^ key[i % 4]));
  } else {
    out += frame.payload;
  }
  return out;
}

// There is no default case, so a compiler can warn when a new enumerator lacks a name; the return
// after the switch covers values outside the enum.
const char* toString(EventKind kind) {
  switch (kind) {
    case EventKind::kText: return "text";
    case EventKind::kBinary: return "binary";
    case EventKind::kPing: return "ping";
    case EventKind::kPong: return "pong";
    case EventKind::kClose: return "close";
  }
  return "?";
}

const char* toString(ViolationArea area) {
  switch (area) {
    case ViolationArea::kProxy: return "proxy";
    case ViolationArea::kHttp: return "http";
    case ViolationArea::kHandshake: return "handshake";
    case ViolationArea::kFrame: return "frame";
  }
  return "?";
}

}  // namespace chatsim
