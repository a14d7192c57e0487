#include "app/harden.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdlib>

namespace tallybot {

// Why RLIMIT_CORE and not prctl(PR_SET_DUMPABLE, 0): a non-dumpable process
// puts /proc/<pid>/fd, smaps and ptrace (strace, gdb, perf -p) behind root,
// and those are how an operator looks at a bot that has run for months. With
// a core limit of 0 the kernel writes no core file, and the usual pipe
// handlers (systemd-coredump, apport) honour the limit as well.
bool hardenProcess() {
  bool ok = true;
  const rlimit noCore{0, 0};
  ok &= ::setrlimit(RLIMIT_CORE, &noCore) == 0;

  ok &= ::unsetenv("SSLKEYLOGFILE") == 0;

  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    ok &= pthread_attr_setstacksize(&attr, kThreadStackSize) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
  } else {
    ok = false;
  }
  return ok;
}

}  // namespace tallybot
