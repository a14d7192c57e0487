// One bot per working directory: two bots on one data.db would count every
// message twice. The lock is an flock(2) on the directory itself, held while the
// object lives (the process's whole life), and taken before data.db is opened.
// It is not on data.db: a descriptor of that file opened and closed outside
// SQLite would drop the engine's own locks, and readers such as the sqlite3
// shell must not be disturbed.
#pragma once

#include <string>

#include "base/error.h"

namespace tallybot {

class DirectoryLock {
 public:
  DirectoryLock(DirectoryLock&& o) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock();

 private:
  friend Result<DirectoryLock> lockDirectory(const std::string& dir);
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock without waiting. Error texts: "数据目录已被另一个实例占用: "
// when another process holds it (naming that process when /proc/locks does),
// "数据目录加锁失败: " for anything else.
Result<DirectoryLock> lockDirectory(const std::string& dir);

}  // namespace tallybot
