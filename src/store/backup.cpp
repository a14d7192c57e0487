#include "store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string_view>

#include "store/store.h"

namespace tallybot {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) { return std::strerror(err); }

Error posixError(std::string what, int err) { return Error{what + ": " + errnoText(err), ErrorCode::posix(err)}; }

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A file made for a copy, removed again unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // In `dir`, named after `stem`, mode 0600.
  Status make(const std::string& dir, const std::string& stem) {
    std::string name = dir + "/." + stem + "-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return posixError("在 " + dir + " 创建临时文件", errno);
    fd_.reset(fd);
    path_ = name;
    return {};
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void closeFd() { fd_.reset(); }
  // Renamed or removed by the caller: nothing left to clean.
  void release() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Waits for a lock the bot holds by trying again every 0.1 ms. A busy bot's
// commits follow each other with gaps of well under a millisecond, which the
// engine's own growing pauses (up to 100 ms each) nearly always miss: a copy
// then waited seconds for its read lock, or failed (1 ms: 0.4 s and more).
struct LockPoll {
  Clock::SteadyTime since{};
  static int handler(void* self, int count) {
    auto* poll = static_cast<LockPoll*>(self);
    Clock& clock = realClock();
    if (count == 0) poll->since = clock.now();
    if (clock.now() - poll->since >= std::chrono::milliseconds(kBackupBusyTimeoutMs)) return 0;
    clock.sleepFor(std::chrono::microseconds(100));
    return 1;
  }
};

class SqliteHandle {
 public:
  SqliteHandle() = default;
  ~SqliteHandle() { close(); }
  SqliteHandle(const SqliteHandle&) = delete;
  SqliteHandle& operator=(const SqliteHandle&) = delete;
  sqlite3* get() const { return db_; }
  sqlite3** out() { return &db_; }
  LockPoll* poll() { return &poll_; }
  void close() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  LockPoll poll_;
};

// A path SQLite reads as a file name, never as a "file:" URI.
std::string plainPath(const std::string& path) {
  if (path.starts_with("/") || path.starts_with("./") || path.starts_with("../")) return path;
  return "./" + path;
}

Error engineError(std::string_view what, sqlite3* db, int rc) {
  return Error{std::string(what) + ": " + sqliteCause(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)),
               ErrorCode::sqlite(rc)};
}

Status openDb(const std::string& path, int flags, SqliteHandle& db) {
  int rc = sqlite3_open_v2(plainPath(path).c_str(), db.out(), flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_handler(db.get(), LockPoll::handler, db.poll());
  }
  if (rc != SQLITE_OK) return engineError("打开 " + path, db.get(), rc);
  return {};
}

// Runs `sql`; a failure is named after `what`.
Status exec(sqlite3* db, const char* sql, std::string_view what) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return engineError(what, db, rc);
  return {};
}

// Each row's first column, at most `limit` rows.
Result<std::vector<std::string>> column(sqlite3* db, const char* sql, std::size_t limit) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::vector<std::string> rows;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && rows.size() < limit) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return engineError(sql, db, rc);
  return rows;
}

// The checks that make a copy good, on an open connection to it.
Result<BackupSummary> checkCopy(sqlite3* db) {
  auto integrity = column(db, "PRAGMA integrity_check", 5);
  if (!integrity.ok()) return integrity.error();
  if (integrity->size() != 1 || integrity->front() != "ok") {
    std::string found;
    for (const auto& row : *integrity) found += (found.empty() ? "" : "; ") + row;
    return Error{"integrity_check: " + found};
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, pk FROM pragma_table_info('group_message_counts')", -1, &stmt, nullptr);
  std::set<std::string> columns;
  bool keyed = false;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) continue;
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (name == "group_id" && sqlite3_column_int(stmt, 1) == 1) keyed = true;
    columns.insert(std::move(name));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return engineError("读取表结构", db, rc);
  if (columns.empty()) return Error{"缺少表 group_message_counts"};
  for (const char* name : {"group_id", "message_count", "updated_at"}) {
    if (!columns.contains(name)) return Error{std::string("表 group_message_counts 缺少列 ") + name};
  }
  // The count's upsert needs the chat id as the key.
  if (!keyed) return Error{"表 group_message_counts 的主键不是 group_id"};
  auto count = column(db, "SELECT count(*) FROM group_message_counts", 1);
  if (!count.ok()) return count.error();
  return BackupSummary{.chats = std::stoll(count->front())};
}

Status fsyncFd(int fd, const std::string& what) {
  if (::fsync(fd) != 0) return posixError("同步 " + what, errno);
  return {};
}

Status fsyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return posixError("打开目录 " + dir, errno);
  return fsyncFd(fd.get(), "目录 " + dir);
}

std::string directoryOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Status writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errnoText(errno), ErrorCode::posix(errno)};
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies everything `from` gives to `to`; the error names the side that failed.
Status copyStream(int from, const std::string& fromName, int to, const std::string& toName) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posixError("读取 " + fromName, errno);
    if (n == 0) return {};
    if (auto written = writeAll(to, buffer.data(), static_cast<std::size_t>(n)); !written.ok()) {
      return Error{"写入 " + toName + ": " + written.error().text, written.error().code};
    }
  }
}

// Makes the checked copy of `source` in `temp` (an empty file): the one step
// under the source's read lock, then the checks with the lock released.
Result<BackupSummary> copyInto(const std::string& source, const TempFile& temp) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return posixError(source, errno);
  if (!S_ISREG(st.st_mode)) return Error{source + ": 不是普通文件"};
  SqliteHandle from;
  // Read-write, never create: a journal left by a crash is rolled back first,
  // as the bot's next start would.
  if (auto opened = openDb(source, SQLITE_OPEN_READWRITE, from); !opened.ok()) return opened.error();
  SqliteHandle to;
  if (auto opened = openDb(temp.path(), SQLITE_OPEN_READWRITE, to); !opened.ok()) return opened.error();
  // Nothing of the copy needs to survive a crash before it is synced below,
  // and every sync here would lengthen the bot's wait.
  if (auto s = exec(to.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", temp.path()); !s.ok()) {
    return s.error();
  }
  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (backup == nullptr) return engineError("备份初始化", to.get(), sqlite3_errcode(to.get()));
  // The read lock first, on its own: the time spent waiting for it costs the
  // bot nothing, the time it is held is what the bot's commits wait for.
  auto waitStart = realClock().now();
  if (auto s = exec(from.get(), "BEGIN; SELECT count(*) FROM sqlite_schema", "读取 " + source); !s.ok()) {
    sqlite3_backup_finish(backup);
    return s.error();
  }
  const auto start = realClock().now();
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  sqlite3_exec(from.get(), "COMMIT", nullptr, nullptr, nullptr);
  const auto locked = realClock().now() - start;
  if (rc != SQLITE_DONE) return engineError("复制 " + source, to.get(), rc);
  from.close();
  auto summary = checkCopy(to.get());
  if (!summary.ok()) return Error{"副本校验失败: " + summary.error().text, summary.error().code};
  summary->locked = locked;
  summary->lockWait = start - waitStart;
  to.close();
  if (auto s = fsyncFd(temp.fd(), temp.path()); !s.ok()) return s.error();
  if (::fstat(temp.fd(), &st) != 0) return posixError(temp.path(), errno);
  summary->bytes = st.st_size;
  return summary;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

constexpr std::string_view kBackupPrefix = "data-";
constexpr std::string_view kBackupSuffix = ".db";
constexpr std::size_t kStampLength = 16;  // 20261218T031500Z

bool isBackupName(std::string_view name) {
  if (name.size() != kBackupPrefix.size() + kStampLength + kBackupSuffix.size()) return false;
  if (!name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) return false;
  std::string_view stamp = name.substr(kBackupPrefix.size(), kStampLength);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    char c = stamp[i];
    bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<BackupSummary> backupDatabase(const std::string& source, const std::string& target) {
  const std::string name = fs::path(target).filename().string();
  if (name.empty() || name == "." || name == "..") return Error{target + ": 不是文件名"};
  if (sameFile(source, target)) return Error{target + " 就是 " + source + " 本身"};
  const std::string dir = directoryOf(target);
  TempFile temp;
  if (auto made = temp.make(dir, name + ".tmp"); !made.ok()) return made.error();
  auto summary = copyInto(source, temp);
  if (!summary.ok()) return summary;
  temp.closeFd();
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return posixError("重命名为 " + target, errno);
  temp.release();
  if (auto s = fsyncDirectory(dir); !s.ok()) return s.error();
  return summary;
}

Result<BackupSummary> backupDatabaseToStream(const std::string& source, int out, const std::string& tempDir) {
  TempFile temp;
  if (auto made = temp.make(tempDir, fs::path(source).filename().string() + ".backup"); !made.ok()) {
    return made.error();
  }
  auto summary = copyInto(source, temp);
  if (!summary.ok()) return summary;
  if (::lseek(temp.fd(), 0, SEEK_SET) != 0) return posixError(temp.path(), errno);
  // Only our descriptor holds the copy now: a stream cut short leaves nothing behind.
  if (::unlink(temp.path().c_str()) == 0) temp.release();
  if (auto s = copyStream(temp.fd(), temp.path(), out, "标准输出"); !s.ok()) return s.error();
  return summary;
}

Result<DirectoryBackup> backupIntoDirectory(const std::string& source, const std::string& dir, int keep,
                                            Clock::SystemTime now) {
  if (keep < 1) return Error{"保留份数至少为 1"};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return posixError("创建目录 " + dir, errno);
  const std::time_t t = Clock::SystemTime::clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[kStampLength + 1];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string name = std::string(kBackupPrefix) + stamp + std::string(kBackupSuffix);
  DirectoryBackup made{.path = dir + "/" + name};
  auto summary = backupDatabase(source, made.path);
  if (!summary.ok()) return summary.error();
  made.summary = *summary;

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (isBackupName(entry)) names.push_back(std::move(entry));
  }
  if (ec) {
    made.pruned = Error{"读取目录 " + dir + ": " + ec.message()};
    return made;
  }
  // The stamps sort as the times they name; the copy just made is kept even
  // if a clock set wrong once named an older one "newer".
  std::sort(names.rbegin(), names.rend());
  std::size_t kept = 0;
  for (const auto& entry : names) {
    if (entry == name || kept < static_cast<std::size_t>(keep) - 1) {
      if (entry != name) ++kept;
      continue;
    }
    const std::string path = dir + "/" + entry;
    if (::unlink(path.c_str()) != 0) {
      if (made.pruned.ok()) made.pruned = posixError("删除 " + path, errno);
      continue;
    }
    made.removed.push_back(path);
  }
  return made;
}

Result<BackupSummary> checkBackup(const std::string& path) {
  SqliteHandle db;
  if (auto opened = openDb(path, SQLITE_OPEN_READONLY, db); !opened.ok()) return opened.error();
  return checkCopy(db.get());
}

Result<BackupSummary> restoreDatabase(int from, const std::string& fromName, const std::string& target) {
  const std::string dir = directoryOf(target);
  TempFile temp;
  if (auto made = temp.make(dir, fs::path(target).filename().string() + ".restore"); !made.ok()) {
    return made.error();
  }
  if (auto s = copyStream(from, fromName, temp.fd(), temp.path()); !s.ok()) return s.error();
  if (auto s = fsyncFd(temp.fd(), temp.path()); !s.ok()) return s.error();
  // What is checked is the copy that will be renamed, not a file that may change meanwhile.
  auto summary = checkBackup(temp.path());
  if (!summary.ok()) return Error{fromName + " 不是有效的备份: " + summary.error().text, summary.error().code};
  struct stat st {};
  if (::fstat(temp.fd(), &st) != 0) return posixError(temp.path(), errno);
  summary->bytes = st.st_size;

  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing) {
    if ((old.st_uid != st.st_uid || old.st_gid != st.st_gid) && ::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
      return posixError("把副本交给 " + target + " 的属主 (uid " + std::to_string(old.st_uid) + ")", errno);
    }
    if (::fchmod(temp.fd(), old.st_mode & 0666) != 0) return posixError("设置副本的权限", errno);
  }
  temp.closeFd();

  // The old file's write lock, held across the rename: a bot between its
  // first write and its commit would otherwise leave its journal beside the
  // new file, where it reads as a crash's journal and is played into it. With
  // the lock, the bot's next write finds the file moved instead and reopens.
  SqliteHandle current;
  if (replacing && openDb(target, SQLITE_OPEN_READWRITE, current).ok()) {
    int rc = sqlite3_exec(current.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_BUSY || (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      return engineError(target + " 加锁", current.get(), rc);
    }
    // Anything else (no database, damaged): no bot writes there, no lock needed.
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return posixError("重命名为 " + target, errno);
  temp.release();
  Status synced = fsyncDirectory(dir);
  if (current.get() != nullptr) sqlite3_exec(current.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  current.close();
  if (!synced.ok()) return synced.error();
  return summary;
}

Result<BackupSummary> restoreDatabase(const std::string& from, const std::string& target) {
  UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return posixError(from, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return Error{from + ": 是目录"};
  return restoreDatabase(fd.get(), from, target);
}

}  // namespace tallybot
