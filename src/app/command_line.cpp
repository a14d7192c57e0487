#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/version.h"

namespace tallybot {
namespace {

constexpr std::string_view kUsage =
    "usage: tallybot [--help | --version]\n"
    "Runs the chat bot in the current directory, which holds config.toml and data.db.\n";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    print(stdout, "tallybot " + std::string(kVersion) + "\n");
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    print(stdout, kUsage);
    return 0;
  }
  print(stderr, kUsage);
  return kExitUsage;
}

}  // namespace tallybot
