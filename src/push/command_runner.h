// The way back from the store: takes the completions of the messages the push
// handler handed to counting, in hand-over order, on a thread of its own.
// Each take's count lines go out first, in as few writes as they allow; then
// each command is answered: "ping" at once, a menu with its chat's count read
// now, after its own message's commit. A menu whose count cannot be read yet
// waits in the menu retries, so that a locked read never holds back the
// answers behind it. The store never waits on this thread: a full reply
// backlog holds back only the messages handed over next (admit()), not the
// commits of those already handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "push/chat_reply.h"
#include "push/menu_retries.h"
#include "store/store.h"

namespace tallybot {

class CommandRunner {
 public:
  // What a command needs besides its completion.
  struct Asked {
    ChatCommand command = ChatCommand::kPing;
    std::uint64_t chatType = 0;
    Clock::SteadyTime receivedAt{};
  };

  // At most `maxInFlight` messages are admitted and not yet done with.
  CommandRunner(Database& db, ReplyPoster post, PushCounters& counters, std::size_t maxInFlight,
                MenuRetries::Pauses menuPauses, Clock& clock);
  // Ends the thread once everything admitted is done with.
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Before a message is handed to the store: waits while `maxInFlight` are in
  // flight, then returns the increment's tag. `asked`: the command to answer
  // once it is counted, if any.
  std::uint64_t admit(std::optional<Asked> asked);
  // Where the store puts the admitted messages' completions.
  CompletionQueue& completions() { return completions_; }

  // Returns when every admitted message is done with: counted or given up,
  // its command answered (or its menu given up).
  void waitUntilDone();
  // From `deadline` on, a menu whose count cannot be read is given up.
  void giveUpWaitingAt(Clock::SteadyTime deadline) { menus_.giveUpWaitingAt(deadline); }
  // Admitted and not yet done with, and the most that may be.
  std::size_t inFlight() const;
  std::size_t maxInFlight() const { return maxInFlight_; }
  // Messages whose "群聊消息计数+1" line was written.
  std::uint64_t counted() const { return counted_.load(std::memory_order_relaxed); }

 private:
  void run();
  void tally(const std::vector<Completion>& taken);
  void answer(const Completion& done);
  void answerMenu(PendingMenu menu);
  void postMenu(PendingMenu menu, std::int64_t count) const;
  void doneWith(std::size_t n);

  Database& db_;
  const ReplyPoster post_;
  PushCounters& counters_;
  const std::size_t maxInFlight_;
  Clock& clock_;
  std::atomic<std::uint64_t> counted_{0};

  mutable Mutex mu_;
  CondVar changed_;  // room to admit, or all done
  std::size_t inFlight_ GUARDED_BY(mu_) = 0;
  std::uint64_t nextTag_ GUARDED_BY(mu_) = 1;  // 0: nothing to answer
  std::unordered_map<std::uint64_t, Asked> asked_ GUARDED_BY(mu_);

  CompletionQueue completions_;
  MenuRetries menus_;   // its thread posts through the members above
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace tallybot
