// Network text through the logger's escaping: the result is always valid
// UTF-8 without a raw control code point, it reads back to exactly the bytes
// it came from, text that needs no escaping passes unchanged, and an operand
// past the bound is cut to it.
#include <string>

#include "base/escape.h"
#include "base/log.h"
#include "fuzz_target.h"

namespace {

// U+0000-U+001F, U+007F-U+009F, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069.
bool isControl(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  if (seq.size() == 1) return b(0) < 0x20 || b(0) == 0x7F;
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  if (seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x80) return b(2) >= 0xA8 && b(2) <= 0xAE;
  if (seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x81) return b(2) >= 0xA6 && b(2) <= 0xA9;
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
  fuzz::require(unescapeLogged(out) == std::string(data), "escaped text reads back to the same bytes");
  if (safeForLog(data) && data.find('\\') == std::string_view::npos) {
    fuzz::require(out == data, "text that needs no escaping is unchanged");
  }

  std::string operand;
  appendOperand(operand, data);
  if (data.size() <= kMaxOperandBytes) {
    fuzz::require(operand == out, "an operand within the bound is escaped whole");
  } else {
    const std::string mark = "…(" + std::to_string(data.size()) + " bytes)";
    fuzz::require(operand.ends_with(mark), "a cut operand ends with its length");
    auto kept = unescapeLogged(std::string_view(operand).substr(0, operand.size() - mark.size()));
    fuzz::require(kept && kept->size() <= kMaxOperandBytes && kept->size() + 3 >= kMaxOperandBytes &&
                      data.starts_with(*kept),
                  "a cut operand keeps a prefix of the last bytes before the bound");
  }

  std::string line = formatText("group_id=%s: %v", std::string(data), Error{std::string(data)});
  fuzz::require(line == "group_id=" + operand + ": " + operand, "formatted operands escaped once each");
  fuzz::require(safeForLog(lineText("读取错误:", Error{std::string(data)})), "line style escaped");
  fuzz::require(stampLine(line).size() <= kMaxLineBytes, "no line over the bound");
}
