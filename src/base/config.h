// The account configuration, read once from config.toml at start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallybot {

struct AccountSection {
  std::string Token;
  std::string UserId;
};

struct Config {
  AccountSection Account;
};

// Written once by start-up before any other thread exists; read-only afterwards.
extern Config AccountConfig;

// Reads the whole file and decodes it into AccountConfig.
[[nodiscard]] Status loadConfig(const std::string& path);

// Decodes TOML text. `sourceName` only labels positions in error texts.
[[nodiscard]] Result<Config> parseConfig(std::string_view text, std::string_view sourceName);

}  // namespace tallybot
