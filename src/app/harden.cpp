#include "app/harden.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tallybot {

// Why RLIMIT_CORE and not prctl(PR_SET_DUMPABLE, 0): a non-dumpable process
// puts /proc/<pid>/fd, smaps and ptrace (strace, gdb, perf -p) behind root,
// and those are how an operator looks at a bot that has run for months. With
// a core limit of 0 the kernel writes no core file, and the usual pipe
// handlers (systemd-coredump, apport) honour the limit as well.
Status hardenProcess() {
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) return Error{"no core file: " + std::string(std::strerror(errno))};

  if (::unsetenv("SSLKEYLOGFILE") != 0) return Error{"no TLS key log: " + std::string(std::strerror(errno))};

  pthread_attr_t attr;
  int rc = pthread_getattr_default_np(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kThreadStackSize);
    if (rc == 0) rc = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) return Error{"thread stack size: " + std::string(std::strerror(rc))};
  return Status{};
}

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit; its own ceiling is nr_open.
    std::uint64_t nrOpen = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
    target = nrOpen > 0 ? static_cast<rlim_t>(nrOpen) : limit.rlim_cur;
  }
  if (target > limit.rlim_cur) {
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
  }
  return limit.rlim_cur;
}

}  // namespace tallybot
