// Copies of data.db taken while a bot counts in it, and putting one back.
//
// A backup reads through SQLite's online backup API on a connection of its
// own (never the directory lock: the bot keeps counting). The whole file is
// copied in one step, under one read lock: a commit of the bot between steps
// would restart a stepped copy, perhaps for ever under steady counting, while
// one step makes the bot's commit wait at most for the copy (bench/backup_bench).
// The copy goes to a temporary file without a journal and without syncs, so
// the lock is held only for reading the pages; it is checked, synced and then
// renamed into place after the lock is gone.
//
// A copy is good when `PRAGMA integrity_check` says "ok" and it holds the
// table group_message_counts with group_id as its key, message_count and
// updated_at. Neither a backup nor a restore puts anything else in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tallybot {

// How long a backup or a restore waits for a lock the bot holds (its commit
// takes milliseconds; a hold elsewhere ends the wait with an error).
inline constexpr int kBackupBusyTimeoutMs = 10000;

// What a good copy holds.
struct BackupSummary {
  std::int64_t chats = 0;  // rows of group_message_counts
  std::int64_t bytes = 0;  // the file's size
  // How long the copy held data.db's read lock (and the bot's commits waited), in a backup.
  std::chrono::steady_clock::duration locked{};
  std::chrono::steady_clock::duration lockWait{};  // before it got the lock (the bot does not wait for this)
};

// Copies the database at `source` to `target` (a file, replaced by a rename
// in its own directory, so a reader never meets half a copy). `target` may not
// be `source` itself. Error texts name the step and its cause; no prefix.
Result<BackupSummary> backupDatabase(const std::string& source, const std::string& target);

// The same, written to `out` (standard output): the copy is made and checked
// in `tempDir` first (the working directory: data.db's own file system has
// room for it), then streamed and removed.
Result<BackupSummary> backupDatabaseToStream(const std::string& source, int out, const std::string& tempDir);

// A backup named data-YYYYMMDDTHHMMSSZ.db (UTC `now`) in `dir`, made with mode
// 0700 when missing; then every such file but the newest `keep` is removed.
// Files of any other name are never touched.
struct DirectoryBackup {
  std::string path;
  BackupSummary summary;
  std::vector<std::string> removed;  // the older copies deleted
  Status pruned;                     // the first removal that failed
};
Result<DirectoryBackup> backupIntoDirectory(const std::string& source, const std::string& dir, int keep,
                                            Clock::SystemTime now);

// Whether the file at `path` is a good copy (read only).
Result<BackupSummary> checkBackup(const std::string& path);

// Copies the backup read from `from` (named `fromName` in errors) to a
// temporary file beside `target`, syncs and checks it, and renames it over
// `target`: the backup itself is never moved or consumed, and a rename never
// crosses file systems. The copy takes the owner and mode of the `target` it
// replaces, so the bot that counts in it can still open it. Until the rename,
// `target` is untouched; a copy that is not good is removed and refused.
// A running bot reopens the new file at its next count (store.h).
Result<BackupSummary> restoreDatabase(int from, const std::string& fromName, const std::string& target);
Result<BackupSummary> restoreDatabase(const std::string& from, const std::string& target);

}  // namespace tallybot
