#include "base/log.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace tallybot {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string stampLine(std::string_view message) {
  static const bool tzReady = (tzset(), true);
  (void)tzReady;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  if (n + message.size() + 1 <= kMaxLineBytes) {
    line.reserve(n + message.size() + 1);
    line.append(stamp, n).append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
  }
  std::string mark = "…(line of " + std::to_string(message.size()) + " bytes)\n";
  line.reserve(kMaxLineBytes);
  line.append(stamp, n).append(message.substr(0, utf8PrefixWithin(message, kMaxLineBytes - n - mark.size())));
  line.append(mark);
  return line;
}

void writeLogLine(std::string_view message) {
  std::string line = stampLine(message);
  std::lock_guard lock(logMutex());
  writeAll(STDERR_FILENO, line);
}

static_assert(LogBatch::kMaxWriteBytes <= PIPE_BUF, "a batch's write must stay atomic on a pipe");

void LogBatch::add(std::string_view message) {
  std::string line = stampLine(message);
  if (pending_.size() + line.size() > kMaxWriteBytes) flush();
  if (line.size() > kMaxWriteBytes) {
    // Cannot share a write; goes alone, still under the lock.
    std::lock_guard lock(logMutex());
    writeAll(STDERR_FILENO, line);
    ++writes_;
    return;
  }
  if (pending_.empty()) pending_.reserve(kMaxWriteBytes);
  pending_.append(line);
}

void LogBatch::flush() {
  if (pending_.empty()) return;
  {
    std::lock_guard lock(logMutex());
    writeAll(STDERR_FILENO, pending_);
  }
  ++writes_;
  pending_.clear();
}

void writeFatalLine(std::string_view message) {
  std::string line = stampLine(message);
  logMutex().lock();  // held on purpose: no other line after the fatal one
  writeAll(STDERR_FILENO, line);
  std::_Exit(1);
}

}  // namespace tallybot
