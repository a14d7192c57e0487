/*
 * Registers gauges and a counter about the running process, each backed by a function that asks
 * the kernel when it is called. Nothing is cached between scrapes except the start time, which is
 * fixed at registration. The figures come from getrusage, getrlimit and text files under
 * /proc/self, parsed by the small helpers here. A source that cannot be opened yields 0 rather
 * than an error, so a scrape still returns the other series.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tallybot::metrics {

namespace {

// 2 s and 500000 us give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The whole of a small /proc file; "" when it cannot be read.
std::string readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[1024];
  // Reads until end of file or an error; after an error the text gathered so far is returned.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Field `index` (1-based, as proc(5) numbers them) of /proc/self/stat. The
// command name in field 2 may hold spaces and parentheses: count from its end.
double statField(int index) {
  std::string stat = readProcFile("/proc/self/stat");
  // The last ')' ends the command name even when the name contains one, as in "(a) b)"; the first
  // would cut it short.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = stat.c_str() + close + 1;
  // What follows the parenthesis starts at field 3, so an `index` below 3 returns 0. For 20, the
  // loop skips 17 fields and parses the next.
  for (int field = 3; field <= index; ++field) {
    while (*p == ' ') ++p;
    if (field == index) return std::strtod(p, nullptr);
    while (*p != ' ' && *p != '\0') ++p;
  }
  return 0;
}

// /proc/self/statm: sizes in pages; field 0 the virtual size, 1 the resident set.
double statmBytes(int field) {
  std::string statm = readProcFile("/proc/self/statm");
  const char* p = statm.c_str();
  for (int i = 0; i < field && *p != '\0'; ++i) {
    while (*p != ' ' && *p != '\0') ++p;
    while (*p == ' ') ++p;
  }
  // An unreadable file leaves an empty string, which strtod turns into 0. With 4096-byte pages,
  // 250 pages give 1024000.
  return std::strtod(p, nullptr) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void addProcessMetrics(Registry& registry, std::chrono::system_clock::time_point startedAt) {
  registry.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
  });
  registry.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", [] { return statmBytes(1); });
  registry.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", [] { return statmBytes(0); });
  registry.gauge("process_open_fds", "Number of open file descriptors.", openFds);
  registry.gauge("process_max_fds", "Maximum number of open file descriptors.", [] {
    rlimit r{};
    // No limit is reported as 0, the same as a failed call, so 0 here does not mean that no
    // descriptors are allowed.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0.0;
    return static_cast<double>(r.rlim_cur);
  });
  // A floating-point duration keeps the fraction of a second.
  const double start = std::chrono::duration<double>(startedAt.time_since_epoch()).count();
  registry.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                 [start] { return start; });
  registry.gauge("process_threads", "Number of OS threads in the process.", [] { return statField(20); });
}

}  // namespace tallybot::metrics
