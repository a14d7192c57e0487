/*
 * Takes an exclusive `flock` on a directory without waiting, and when another holder has it, looks
 * up that pid for the error text. The lock lives as long as the open descriptor, which
 * `DirectoryLock` owns and closes.
 */
#include "store/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace tallybot {
namespace {

// The pid that holds an flock on the file, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:10961843 0 EOF", device in hex); 0 when unknown.
long lockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string ordinal, kind, mode, access, file;
    long pid = 0;
    // A waiting request has "->" before its kind, which shifts the fields, so it is skipped and
    // only holders match.
    if (!(in >> ordinal >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // "fe:00:10961843" gives major 254, minor 0, inode 10961843.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino) return pid;
  }
  return 0;
}

std::string absolute(const std::string& dir) {
  std::error_code ec;
  auto path = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return dir;
  // Normalizing "data/" or "." leaves a trailing slash; the root keeps its own.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The source is left with -1, so just one destructor closes the descriptor.
DirectoryLock::DirectoryLock(DirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirectoryLock> lockDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{"数据目录加锁失败: " + absolute(dir) + ": " + std::strerror(errno), ErrorCode::posix(errno)};
  DirectoryLock held(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return held;
  // Saved before later calls can overwrite `errno`.
  const int err = errno;
  if (err != EWOULDBLOCK) return Error{"数据目录加锁失败: " + absolute(dir) + ": " + std::strerror(err), ErrorCode::posix(err)};

  struct stat st {};
  // Asked of the descriptor, not the path, so it describes the very directory whose lock was
  // refused. The pid is only a hint: with no match it stays 0 and reads "unknown".
  const long pid = ::fstat(fd, &st) == 0 ? lockHolder(st) : 0;
  return Error{"数据目录已被另一个实例占用: another tallybot holds the lock on " + absolute(dir) + " (pid " +
                   (pid > 0 ? std::to_string(pid) : "unknown") + ")",
               ErrorCode::posix(err)};
}

}  // namespace tallybot
