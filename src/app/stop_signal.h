// What SIGTERM, SIGINT and SIGHUP mean to the bot. SIGTERM and SIGINT stop
// it: until it serves, as their default action would (there is nothing to
// drain yet); once it serves, the first asks for the orderly stop and a
// second ends the process at once. SIGHUP reloads the configuration once the
// bot serves, as daemons do; before that, and once a stop has begun, it is
// ignored: a terminal's hangup (an ssh session that drops) never kills a bot
// with messages in hand.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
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

  // From now on SIGTERM or SIGINT asks for the orderly stop, and SIGHUP calls
  // `reload` on the watcher's thread: it must return at once.
  void serving(std::function<void()> reload);

  // Returns once a stop was asked for; afterwards a second SIGTERM or SIGINT
  // ends the process at once, and SIGHUP is ignored.
  void wait();

 private:
  sigset_t signals_;
  std::function<void()> reload_;  // written before serving_ is set
  std::atomic<bool> serving_{false};
  std::promise<void> requested_;
  std::jthread watcher_;
};

}  // namespace tallybot
