#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "app/endpoints.h"
#include "app/health_probe.h"
#include "base/version.h"
#include "send/send_types.h"

namespace tallybot {
namespace {

constexpr std::string_view kUsage =
    "usage: tallybot [--help | --version | --health live|ready]\n"
    "Runs the chat bot in the current directory, which holds config.toml and data.db.\n"
    "--health live|ready asks the bot running in this directory for /livez or /readyz at\n"
    "config.toml's [metrics] listen (loopback for 0.0.0.0 and ::), within 5 s: exit 0 on 200, else 1.\n";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    // The hosts are fixed in the build: the version alone does not say which service a binary serves.
    print(stdout, "tallybot " + std::string(kVersion) + "\ngateway wss://" + kGatewayHost + kGatewayPath +
                      "\nsend API https://" + kApiHost + kSendMessageUrlPath + "\n");
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    print(stdout, kUsage);
    return 0;
  }
  if (argc == 3 && arg == "--health") {
    const std::string_view which = argv[2];
    if (which == "live") return runHealthProbe("config.toml", "/livez");
    if (which == "ready") return runHealthProbe("config.toml", "/readyz");
  }
  print(stderr, kUsage);
  return kExitUsage;
}

}  // namespace tallybot
