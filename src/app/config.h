// The account configuration, read once from config.toml at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/account.h"
#include "base/error.h"
#include "base/listen_address.h"

namespace tallybot {

// [metrics] listen: where /metrics and /healthz are served; unset: nowhere.
struct MetricsSection {
  std::optional<ListenAddress> Listen;
};

struct Config {
  AccountSection Account;
  MetricsSection Metrics;
};

// Written once by start-up before any other thread exists; read-only afterwards
// (a reload takes its own copy through readConfig).
extern Config AccountConfig;

// Reads the whole file and decodes it into AccountConfig. Logs a warning when
// group or others may read or write the file.
[[nodiscard]] Status loadConfig(const std::string& path);

// The same reading and warning, into a Config of its own: AccountConfig is
// left as it is.
[[nodiscard]] Result<Config> readConfig(const std::string& path);

// The warning line for a config file of this mode; empty when only its owner
// may read or write it, or when besides the owner only its group may read it
// and that group is the process's own (`groupIsOwn`).
std::string permissionWarning(std::string_view path, unsigned mode, bool groupIsOwn);

// Decodes TOML text. `sourceName` only labels positions in error texts.
[[nodiscard]] Result<Config> parseConfig(std::string_view text, std::string_view sourceName);

}  // namespace tallybot
