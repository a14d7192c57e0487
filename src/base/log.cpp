#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/clock.h"
#include "base/journal_stream.h"
#include "base/mutex.h"
#include "base/utf8.h"

namespace tallybot {
namespace {

// Standard error and what the last writes left behind; one line at a time.
class Stream {
 public:
  Mutex mu;

  // Writes all of `data`, or drops what is left: a failed write is not
  // repeated, and a full non-blocking stream is waited for once (see
  // writeLogLine). After a write that stopped inside a line, the next starts
  // on a line of its own, so its time stamp (and priority) begins a line.
  void write(std::string_view data) REQUIRES(mu) {
    if (torn_) {
      if (!writeSome("\n")) return;
      torn_ = false;
    }
    const std::size_t size = data.size();
    std::optional<Clock::SteadyTime> roomBy;  // set by the first full stream
    int idle = 0;                              // calls in a row that wrote nothing
    while (!data.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        idle = 0;
        continue;
      }
      const int err = n < 0 ? errno : 0;
      const bool full = err == EAGAIN || err == EWOULDBLOCK;
      if (full && !roomBy) roomBy = realClock().now() + kFullStreamWait;
      if (++idle > kMaxIdleCalls || !(err == EINTR || (full && waitForRoom(*roomBy)))) {
        torn_ = data.size() < size;
        return;
      }
    }
    stalled_ = false;
  }

 private:
  static constexpr int kMaxIdleCalls = 8;

  // One call for a short text; true when all of it went.
  static bool writeSome(std::string_view text) {
    return ::write(STDERR_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // A full non-blocking stream: waits for room until `deadline`, unless an
  // earlier line waited in vain and none has gone through since.
  bool waitForRoom(Clock::SteadyTime deadline) REQUIRES(mu) {
    if (stalled_) return false;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - realClock().now());
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      stalled_ = ready <= 0 || (p.revents & POLLOUT) == 0;
      return !stalled_;
    }
  }

  bool torn_ GUARDED_BY(mu) = false;
  bool stalled_ GUARDED_BY(mu) = false;
};

Stream& stream() {
  static Stream s;
  return s;
}

void writeLocked(std::string_view data) {
  Stream& s = stream();
  MutexLock lock(s.mu);
  s.write(data);
}

}  // namespace

bool logsToJournal() {
  static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

std::string stampLine(std::string_view message, LogPriority priority, bool journal) {
  static const bool tzReady = (tzset(), true);
  (void)tzReady;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  if (journal) {
    line.append("<").append(std::to_string(static_cast<int>(priority))).append(">");
  }
  const std::size_t prefix = line.size();
  if (n + message.size() + 1 <= kMaxLineBytes) {
    line.reserve(prefix + n + message.size() + 1);
    line.append(stamp, n).append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
  }
  std::string mark = "…(line of " + std::to_string(message.size()) + " bytes)\n";
  line.reserve(prefix + kMaxLineBytes);
  line.append(stamp, n).append(message.substr(0, utf8PrefixWithin(message, kMaxLineBytes - n - mark.size())));
  line.append(mark);
  return line;
}

void writeLogLine(std::string_view message) { writeLogLine(LogPriority::kInfo, message); }

void writeLogLine(LogPriority priority, std::string_view message) {
  writeLocked(stampLine(message, priority, logsToJournal()));
}

static_assert(LogBatch::kMaxWriteBytes <= PIPE_BUF, "a batch's write must stay atomic on a pipe");

void LogBatch::add(LogPriority priority, std::string_view message) {
  std::string line = stampLine(message, priority, logsToJournal());
  if (pending_.size() + line.size() > kMaxWriteBytes) flush();
  if (line.size() > kMaxWriteBytes) {
    // Cannot share a write; goes alone, still under the lock.
    writeLocked(line);
    ++writes_;
    return;
  }
  if (pending_.empty()) pending_.reserve(kMaxWriteBytes);
  pending_.append(line);
}

void LogBatch::flush() {
  if (pending_.empty()) return;
  writeLocked(pending_);
  ++writes_;
  pending_.clear();
}

void writeFatalLine(std::string_view message) {
  std::string line = stampLine(message, LogPriority::kErr, logsToJournal());
  Stream& s = stream();
  s.mu.lock();  // held on purpose: no other line after the fatal one
  s.write(line);
  std::_Exit(1);
}

}  // namespace tallybot
