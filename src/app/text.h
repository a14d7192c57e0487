// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace tallybot {

// Lower-cases ASCII letters only; other bytes (UTF-8 included) stay as they are.
inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tallybot
