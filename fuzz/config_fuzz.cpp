// config.toml as an operator might get it wrong: any bytes give a config or an
// error naming the file, never a crash or an escaped exception.
#include "app/config.h"
#include "fuzz_target.h"

TALLYBOT_FUZZ_TARGET(config) {
  using namespace tallybot;
  auto parsed = parseConfig(data, "config.toml");
  if (!parsed.ok()) {
    fuzz::require(parsed.error().text.rfind("toml: config.toml", 0) == 0, "error names the file");
  }
}
