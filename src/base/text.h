// Small text helpers shared by the modules: one home each.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tallybot {

inline char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases ASCII letters only; other bytes (UTF-8 included) stay as they are.
inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// `s` begins with `lowerPrefix` (given in lower case), ASCII letters compared
// without regard to case: header names, schemes, status lines.
inline bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (toLowerAscii(s[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// Without leading and trailing spaces, tabs and line ends.
inline std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A host as it stands in a URL or an authority: IPv6 literals in brackets.
inline std::string bracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

// "host:port", "[v6]:port".
inline std::string joinHostPort(std::string_view host, std::string_view port) {
  return bracketedHost(host) + ":" + std::string(port);
}

// An HTTP answer's status as an operator reads it: "502 Bad Gateway", or
// "502" when the peer sent no reason phrase.
inline std::string statusText(int status, std::string_view reason) {
  std::string out = std::to_string(status);
  reason = trimBlanks(reason);
  if (!reason.empty()) out.append(" ").append(reason);
  return out;
}

// "10.0 s"
inline std::string tenthsText(std::chrono::steady_clock::duration d) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// "45 s"; "0.5 s" for a limit that is no whole number of seconds.
inline std::string secondsText(std::chrono::steady_clock::duration d) {
  if (d % std::chrono::seconds(1) == std::chrono::steady_clock::duration::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  }
  return tenthsText(d);
}

}  // namespace tallybot
