// config.toml as an operator might get it wrong: any bytes give a config or an
// error naming the file, never a crash or an escaped exception; every warning
// about a file that loads is one line that no name from it can break.
#include "app/config.h"
#include "fuzz_target.h"

TALLYBOT_FUZZ_TARGET(config) {
  using namespace tallybot;
  auto parsed = parseConfig(data, "config.toml");
  if (!parsed.ok()) {
    fuzz::require(parsed.error().text.rfind("toml: config.toml", 0) == 0, "error names the file");
    return;
  }
  for (const auto& line : configWarnings(*parsed, "config.toml")) {
    fuzz::require(line.rfind("警告：config.toml ", 0) == 0, "a warning names the file");
    bool control = false;
    for (char c : line) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    fuzz::require(!control, "a warning holds no control character");
  }
}
