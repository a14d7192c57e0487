// The account configuration, read from config.toml at start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/listen_address.h"
#include "gateway/account.h"

namespace tallybot {

// [metrics] listen: where /metrics and /healthz are served; unset: nowhere.
struct MetricsSection {
  std::optional<ListenAddress> Listen;
};

// A table or key in the file that the bot does not read, as written there.
struct UnknownName {
  std::string path;     // "account.tokne", "metrcis": outside text, not yet escaped
  bool table = false;
  int line = 0;         // 1-based; 0 when the parser gives none
  std::string nearest;  // the known name it is close to ("token", "[metrics]"), or empty
};

struct Config {
  AccountSection Account;
  MetricsSection Metrics;
  std::vector<UnknownName> Unknown;  // in file order
};

// Written once by start-up before any other thread exists; read-only afterwards
// (a reload takes its own copy through readConfig).
extern Config AccountConfig;

// The most config.toml may hold: a token, a user id and an address need far less.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

struct ConfigFile {
  std::string text;
  unsigned mode = 0;        // st_mode
  bool groupIsOwn = false;  // the file's group is the process's
};

// Reads a config file without ever waiting on it: opened with O_NONBLOCK (a
// FIFO does not hold the open up), refused unless a regular file, and at most
// kMaxConfigBytes read (a link to /dev/zero or a huge file is an error).
[[nodiscard]] Result<ConfigFile> readConfigFile(const std::string& path);

// The warning line for a config file of this mode; empty when only its owner
// may read or write it, or when besides the owner only its group may read it
// and that group is the process's own (`groupIsOwn`).
std::string permissionWarning(std::string_view path, unsigned mode, bool groupIsOwn);

// Decodes TOML text. `sourceName` only labels positions in error texts.
// Tables and keys it does not know land in Config::Unknown.
[[nodiscard]] Result<Config> parseConfig(std::string_view text, std::string_view sourceName);

// One line for each unknown table or key (naming the nearest known name when
// one is close), then one for an empty token and one for an empty user id.
// Names from the file are escaped as the logger escapes operands, so each line
// can be written as it is.
std::vector<std::string> configWarnings(const Config& config, std::string_view sourceName);

struct LoadedConfig {
  Config config;
  std::vector<std::string> warnings;  // the file's mode first, then configWarnings
};

// readConfigFile, parseConfig and every warning about the file. Logs nothing.
[[nodiscard]] Result<LoadedConfig> readConfig(const std::string& path);

// readConfig into AccountConfig, its warnings logged. The bot starts despite
// them: the operator may have reasons.
[[nodiscard]] Status loadConfig(const std::string& path);

}  // namespace tallybot
