/*
 * Turns the program's arguments into an exit code, or into nothing when the bot should start.
 * handleCommandLine tries the fixed options by exact argument count, then offers the rest to
 * handleBackupCommand, and prints the usage when that gives no code either. --check-config is
 * carried out here through readConfig, which leaves AccountConfig alone and logs nothing; results
 * go to standard output, warnings and errors to standard error.
 */
#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "app/backup_command.h"
#include "app/config.h"
#include "app/endpoints.h"
#include "app/health_probe.h"
#include "app/reload_command.h"
#include "base/escape.h"
#include "base/version.h"
#include "send/send_types.h"

namespace tallybot {
namespace {

constexpr std::string_view kUsage =
    "usage: tallybot [--help | --version | --health live|ready | --check-config | --reload |\n"
    "                 --backup FILE|- | --backup-dir DIR --keep N | --restore FILE|-]\n"
    "Runs the chat bot in the current directory, which holds config.toml and data.db.\n"
    "--health live|ready asks the bot running in this directory for /livez or /readyz over\n"
    "its socket tallybot.sock, within 5 s: exit 0 on 200, else 1 with the bot's reason.\n"
    "--check-config reads ./config.toml, prints what the bot would use (the token masked)\n"
    "and the warnings the bot would log: exit 0, or 1 with the error.\n"
    "--reload asks the bot running in this directory to read config.toml again (as SIGHUP\n"
    "does) and waits until it has: exit 0, or 1 with the error.\n"
    "--backup FILE|-, --backup-dir DIR --keep N: a checked copy of data.db; --restore FILE|- puts one back.\n";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  // Flushed at once, so output to the two streams appears in the order of the calls even when
  // standard output is a pipe.
  std::fflush(to);
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted: "né" is the bytes 6E C3 A9,
  // of which A9 is passed over, giving 2. Invalid UTF-8 is counted by the same rule, without an
  // error.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Like `nginx -t`: what a start would use, before the restart that needs it.
int checkConfig(const std::string& path) {
  auto loaded = readConfig(path);
  if (!loaded.ok()) {
    // The error text can hold the path and pieces of the file, so it is escaped here; the warnings
    // further down arrive escaped and are printed as they are.
    print(stderr, "加载配置失败: " + escapeUntrusted(loaded.error().text) + "\n");
    return 1;
  }
  const Config& config = loaded->config;
  // Neither the token's characters nor its ends: only whether it is there.
  std::string out = "account.token: ";
  if (config.Account.Token.empty()) {
    out += "(empty)";
  } else {
    const std::size_t n = codePoints(config.Account.Token);
    out += "(set, " + std::to_string(n) + (n == 1 ? " character)" : " characters)");
  }
  out += "\naccount.userId: ";
  if (config.Account.UserId.empty()) {
    out += "(empty)";
  } else {
    appendOperand(out, config.Account.UserId);
  }
  out += "\nmetrics.listen: ";
  out += config.Metrics.Listen ? config.Metrics.Listen->text() : "off";
  out += "\n";
  print(stdout, out);
  std::string warnings;
  for (const auto& line : loaded->warnings) warnings.append(line).append("\n");
  print(stderr, warnings);
  return 0;
}

}  // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv) {
  // Also covers an argc of 0, so argv[1] is read only when it exists.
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
  if (argc == 2 && arg == "--check-config") return checkConfig("config.toml");
  if (argc == 2 && arg == "--reload") return runReload();
  if (argc == 3 && arg == "--health") {
    // Any other word falls through both tests and ends at the backup handler, like an option with
    // too many arguments.
    const std::string_view which = argv[2];
    if (which == "live") return runHealthProbe("/livez");
    if (which == "ready") return runHealthProbe("/readyz");
  }
  // Backups: --backup FILE|-, --backup-dir DIR --keep N, --restore FILE|- (app/backup_command.h).
  if (auto code = handleBackupCommand(argc, argv)) return *code;
  print(stderr, kUsage);
  return kExitUsage;
}

}  // namespace tallybot
