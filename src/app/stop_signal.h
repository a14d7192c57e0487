// What SIGTERM, SIGINT and SIGHUP mean to the bot. Until it serves, one of
// them ends the process as its default action would: there is nothing to
// drain yet. Once it serves, the first one asks for the orderly stop, and a
// second one ends the process at once. SIGHUP is a stop too: an ssh session
// that drops must not kill a bot with messages in hand.
#pragma once

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

namespace tallybot {

class StopSignal {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // started after it: construct it before any other thread exists.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // From now on a signal asks for the orderly stop.
  void serving();

  // Returns once a stop was asked for; afterwards a second signal ends the
  // process at once.
  void wait();

 private:
  sigset_t signals_;
  std::atomic<bool> serving_{false};
  std::promise<void> requested_;
  std::jthread watcher_;
};

}  // namespace tallybot
