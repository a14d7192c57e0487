// The push handler: decodes each queued frame and hands its chat message to
// counting; the command runner takes it from there once it is counted and
// answers the two chat commands, "ping" and "菜单".
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "push/chat_reply.h"
#include "push/command_runner.h"
#include "push/menu_retries.h"
#include "store/store.h"

namespace tallybot {

class PushHandler {
 public:
  // The menus' pauses and deadline and the time of the last count follow
  // `clock`. At most as many messages are in flight (handed over, not yet
  // answered) as the store holds pending.
  PushHandler(Database& db, ReplyPoster post, MenuRetries::Pauses menuPauses = {}, Clock& clock = realClock());
  // Gives up what the store still holds for it, then waits for the rest.
  ~PushHandler();
  PushHandler(const PushHandler&) = delete;
  PushHandler& operator=(const PushHandler&) = delete;

  // Decodes one frame's payload and hands its count to the store; called by
  // up to five workers at once. Waits only while the most messages are in
  // flight. The count lines and the command's answer come later, on the
  // command runner's thread, once the count is committed (a menu reads its
  // count then), in the order the messages were handed over.
  // `receivedAt`: when the gateway read the frame whole.
  void processIncomingMessage(std::string_view message, Clock::SteadyTime receivedAt = {});

  // Waits until every message handed over so far is counted or given up and
  // its command answered (a menu whose count could not be read yet: answered
  // or given up).
  void waitForCounting() { commands_.waitUntilDone(); }

  // From `deadline` on, counting no longer waits for a cause that may pass:
  // a message that cannot be counted then is given up (with its failure line)
  // and counted in givenUp(); so is a menu whose count cannot be read. Thread-safe.
  void giveUpWaitingAt(Clock::SteadyTime deadline) {
    db_.giveUpWaitingAt(deadline);
    commands_.giveUpWaitingAt(deadline);
  }
  // Chat messages that were not counted and never will be.
  std::uint64_t givenUp() const { return counters_.givenUp.value(); }
  // Messages whose "群聊消息计数+1" line was written.
  std::uint64_t countedSinceStart() const { return commands_.counted(); }
  // Messages handed over and not yet done with, and the most that may be.
  std::size_t inFlight() const { return commands_.inFlight(); }
  std::size_t maxInFlight() const { return commands_.maxInFlight(); }
  const PushCounters& counters() const { return counters_; }

 private:
  Database& db_;
  Clock& clock_;
  PushCounters counters_;
  CommandRunner commands_;  // last: its thread reads the members above
};

}  // namespace tallybot
