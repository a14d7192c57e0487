/*
 * One thread, started on demand, sleeps until a flag changes under mu_, and runs reload_ without
 * the lock.
 */
#include "app/reloader.h"

namespace tallybot {

Reloader::~Reloader() {
  std::jthread thread;
  {
    MutexLock lock(mu_);
    ending_ = true;
    // Moved out to be joined without mu_, which run() needs to see ending_.
    thread = std::move(thread_);
  }
  wake_.notifyAll();
  if (thread.joinable()) thread.join();
}

void Reloader::ask() {
  {
    MutexLock lock(mu_);
    if (ending_) return;
    asked_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
  }
  wake_.notifyAll();
}

void Reloader::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!asked_ && !ending_) wake_.wait(lock);
      if (ending_) return;
      // Cleared before the reload, so a request made during it survives.
      asked_ = false;
    }
    reload_();
  }
}

}  // namespace tallybot
