// What the benchmarks read about a process from /proc, and the counts in a data.db.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// CPU seconds (user + system) of a process, its ended threads included, from /proc/<pid>/stat.
double cpuSeconds(int pid);

// Private_Clean is mostly the executable's own pages, private only while no
// other process maps the same file: shown apart from the memory the bot wrote.
struct PrivateKb {
  long dirty = 0;
  long clean = 0;
};
PrivateKb privateKb(int pid);

// A "Key:" line of /proc/<pid>/status in kB (or a plain number, e.g. Threads); -1 when missing.
long statusKb(int pid, const std::string& key);

int openFds(int pid);

// Summed over the live threads' /proc/<pid>/task/*/schedstat: nanoseconds on a
// CPU, and the times a thread was put on a CPU (a wake-up each, for a thread
// that sleeps between).
struct SchedFigures {
  std::uint64_t cpuNs = 0;
  std::uint64_t runs = 0;
};
SchedFigures schedFigures(int pid);

// Counts the rollback journals created in the directories: one per write
// transaction of the data.db in each.
class JournalWatch {
 public:
  explicit JournalWatch(const std::vector<std::filesystem::path>& dirs);
  ~JournalWatch();
  long count() const { return journals_.load(); }

 private:
  int fd_ = -1;
  std::atomic<long> journals_{0};
  std::jthread thread_;
};

// The sum of all counts in a data.db; -1 when it cannot be read.
long long sumCounts(const std::string& dbPath);

}  // namespace bench
