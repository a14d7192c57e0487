// Network text through the logger's escaping: the result is always valid
// UTF-8 without a raw control code point, and text that needs no escaping
// passes unchanged.
#include "base/escape.h"
#include "base/log.h"
#include "fuzz_target.h"

namespace {

// U+0000-U+001F, U+007F-U+009F, U+2028, U+2029.
bool isControl(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  if (seq.size() == 1) return b(0) < 0x20 || b(0) == 0x7F;
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  if (seq.size() == 3) return b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
  return false;
}

// Every sequence well formed and none of them a control code point.
bool safeForLog(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = tallybot::fuzz::wellFormedLength(s);
    if (n == 0 || isControl(s.substr(0, n))) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

TALLYBOT_FUZZ_TARGET(log_escape) {
  using namespace tallybot;
  std::string out = escapeUntrusted(data);
  fuzz::require(safeForLog(out), "escaped text is valid UTF-8 without control code points");
  if (safeForLog(data)) fuzz::require(out == data, "text that needs no escaping is unchanged");

  std::string line = formatText("group_id=%s: %v", std::string(data), Error{std::string(data)});
  fuzz::require(line == "group_id=" + out + ": " + out, "formatted operands escaped once each");
  fuzz::require(safeForLog(lineText("读取错误:", Error{std::string(data)})), "line style escaped");
}
