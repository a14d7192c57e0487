/*
 * Runs the backup and restore commands and turns their results into log lines and exit codes.
 * handleBackupCommand() matches argv by argument count and flag, then hands over to a runner,
 * which makes one call into the store, logs the outcome and returns EXIT_SUCCESS or EXIT_FAILURE.
 * An argv that fits no form gives nullopt before the database is touched.
 */
#include "app/backup_command.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "store/backup.h"
#include "store/store.h"

namespace tallybot {
namespace {

constexpr const char* kStandardStream = "-";

std::string described(const BackupSummary& s) {
  return "(" + std::to_string(s.chats) + " 个群聊, " + std::to_string(s.bytes) + " 字节)";
}

int backupTo(const std::string& target) {
  // A placeholder, since the branches assign the real result; whatever reaches the check below has
  // overwritten it.
  Result<BackupSummary> made = Error{};
  if (target == kStandardStream) {
    if (::isatty(STDOUT_FILENO)) {
      logJoined("备份失败: 标准输出是终端，请重定向到文件");
      return EXIT_FAILURE;
    }
    // A reader that goes away (kubectl exec cut off) must end in an error line, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    made = backupDatabaseToStream(kDatabasePath, STDOUT_FILENO, ".");
  } else {
    made = backupDatabase(kDatabasePath, target);
  }
  if (!made.ok()) {
    logJoined("备份失败: ", made.error());
    return EXIT_FAILURE;
  }
  logJoined("备份完成: ", target == kStandardStream ? "标准输出" : target, " ", described(*made));
  return EXIT_SUCCESS;
}

int backupIntoDir(const std::string& dir, int keep) {
  auto made = backupIntoDirectory(kDatabasePath, dir, keep, realClock().systemNow());
  if (!made.ok()) {
    logJoined("备份失败: ", made.error());
    return EXIT_FAILURE;
  }
  logJoined("备份完成: ", made->path, " ", described(made->summary));
  // By now the new backup exists and has been logged. Pruning can still fail after some old copies
  // went, so those are listed first, and the exit code 1 below then means "not pruned", not "no
  // backup".
  for (const auto& path : made->removed) logJoined("删除旧备份: ", path);
  if (!made->pruned.ok()) {
    logJoined("删除旧备份失败: ", made->pruned.error());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

int restoreFrom(const std::string& from) {
  auto restored = from == kStandardStream ? restoreDatabase(STDIN_FILENO, "标准输入", kDatabasePath)
                                               : restoreDatabase(from, kDatabasePath);
  if (!restored.ok()) {
    logJoined("还原失败: ", restored.error());
    return EXIT_FAILURE;
  }
  logJoined("还原完成: ", kDatabasePath, " 来自 ", from == kStandardStream ? "标准输入" : from, " ",
            described(*restored));
  return EXIT_SUCCESS;
}

// from_chars skips no spaces and takes no plus sign, and the end check refuses trailing text: "7"
// gives 7, while "7d", "0", "-1", "" and a number too big for int give nullopt.
std::optional<int> copiesToKeep(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

}  // namespace

std::optional<int> handleBackupCommand(int argc, const char* const* argv) {
  if (argc < 3) return std::nullopt;
  const std::string_view command = argv[1];
  const std::string operand = argv[2];
  if (operand.empty()) return std::nullopt;
  if (argc == 3 && command == "--backup") return backupTo(operand);
  if (argc == 3 && command == "--restore") return restoreFrom(operand);
  if (argc == 5 && command == "--backup-dir" && std::string_view(argv[3]) == "--keep") {
    if (auto keep = copiesToKeep(argv[4])) return backupIntoDir(operand, *keep);
  }
  return std::nullopt;
}

}  // namespace tallybot
