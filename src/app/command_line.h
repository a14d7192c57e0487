// The few arguments the bot knows. Without any it runs as a service does.
#pragma once

#include <optional>

namespace tallybot {

inline constexpr int kExitUsage = 64;  // EX_USAGE: 2 already means the random source failed

// --version (the build's version, then the gateway and send API it was built
// for) and --help print to standard output and give 0; --health live|ready
// probes the bot running in the current directory, --reload has it read its
// config.toml again and --check-config checks that file, each giving 0 or 1;
// anything else prints the usage to standard error and gives kExitUsage. Empty when there is
// no argument and the bot should start.
[[nodiscard]] std::optional<int> handleCommandLine(int argc, const char* const* argv);

}  // namespace tallybot
