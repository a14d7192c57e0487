/*
 * Takes process figures from Linux's /proc and watches or reads the bots' data.db files. The /proc
 * readers keep no state: each call opens its files anew, and a process that is gone yields zeros
 * or -1 instead of an error. JournalWatch alone holds state: its thread drains an inotify
 * descriptor until destruction, while count() may be read from another thread.
 */
#include "bench_proc.h"

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace bench {

namespace fs = std::filesystem;

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name, field 2, stands in parentheses and may itself hold spaces or ')'. Splitting
  // therefore starts after the last ')': close + 2 steps over it and the space, so the first word
  // read is field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

PrivateKb privateKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  PrivateKb out;
  while (in >> key) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> value >> unit;
      (key == "Private_Dirty:" ? out.dirty : out.clean) += value;
    } else {
      in.ignore(1 << 20, '\n');
    }
  }
  return out;
}

long statusKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int openFds(int pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

SchedFigures schedFigures(int pid) {
  SchedFigures out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    std::uint64_t onCpu = 0, waited = 0, runs = 0;
    // A thread that ends between the listing and this read fails to parse and is left out of the
    // sums.
    if (in >> onCpu >> waited >> runs) {
      out.cpuNs += onCpu;
      out.runs += runs;
    }
  }
  return out;
}

JournalWatch::JournalWatch(const std::vector<fs::path>& dirs) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (const auto& dir : dirs) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop.stop_requested()) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty queue gives -1 at once and the stop request is
      // seen within about a millisecond; a blocking read could hold up the destructor's join.
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string_view(e->name) == "data.db-journal") ++journals_;
        // Records vary in length: e->len covers the name with its padding.
        p += sizeof(inotify_event) + e->len;
      }
    }
  });
}

JournalWatch::~JournalWatch() {
  // The thread must have ended before the descriptor it reads is closed.
  thread_.request_stop();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

long long sumCounts(const std::string& dbPath) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(sum(message_count), 0) FROM group_message_counts", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace bench
