#include "app/stop_signal.h"

#include <pthread.h>

namespace tallybot {

namespace {

constexpr int kWatched[] = {SIGTERM, SIGINT, SIGHUP};

// SIGTERM and SIGINT end the process from now on; SIGHUP does nothing.
void restoreDefaults(const sigset_t& set) {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_IGN);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

StopSignal::StopSignal() {
  sigemptyset(&signals_);
  for (int signo : kWatched) sigaddset(&signals_, signo);
  // Blocked in every thread (they inherit the mask), so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  watcher_ = std::jthread([this] {
    for (;;) {
      int signo = 0;
      if (sigwait(&signals_, &signo) != 0) continue;
      if (signo == SIGHUP) {
        if (serving_.load()) reload_();
        continue;
      }
      if (!serving_.load()) {
        restoreDefaults(signals_);
        ::raise(signo);
      }
      break;
    }
    requested_.set_value();
  });
}

// Ends the watcher, which waits in sigwait(): the main thread leaves through
// exit() once wait() has returned, so this runs only if the bot never served,
// and then only on a fatal path that does not return. Detach rather than hang.
StopSignal::~StopSignal() {
  if (watcher_.joinable()) watcher_.detach();
}

void StopSignal::serving(std::function<void()> reload) {
  reload_ = std::move(reload);
  serving_.store(true);
}

void StopSignal::wait() {
  requested_.get_future().wait();
  watcher_.join();
  restoreDefaults(signals_);
}

}  // namespace tallybot
