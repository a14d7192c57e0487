#include "app/harden.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

}  // namespace tallybot
