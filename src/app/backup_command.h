// The backup commands of the command line: --backup FILE|-, --backup-dir DIR
// --keep N and --restore FILE|-. Each works on ./data.db beside a running bot
// (store/backup.h) and gives 0, or 1 after one line saying why.
#pragma once

#include <optional>

namespace tallybot {

// Empty when argv is none of these commands (or not in their form).
[[nodiscard]] std::optional<int> handleBackupCommand(int argc, const char* const* argv);

}  // namespace tallybot
