// The account configuration, read once from config.toml at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/listen_address.h"

namespace tallybot {

struct AccountSection {
  std::string Token;
  std::string UserId;
};

// [metrics] listen: where /metrics and /healthz are served; unset: nowhere.
struct MetricsSection {
  std::optional<ListenAddress> Listen;
};

struct Config {
  AccountSection Account;
  MetricsSection Metrics;
};

// Written once by start-up before any other thread exists; read-only afterwards.
extern Config AccountConfig;

// Reads the whole file and decodes it into AccountConfig.
Status loadConfig(const std::string& path);

// Decodes TOML text. `sourceName` only labels positions in error texts.
Result<Config> parseConfig(std::string_view text, std::string_view sourceName);

}  // namespace tallybot
