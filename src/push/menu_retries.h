// Menus whose count could not be read when their message was counted: data.db
// was locked elsewhere, unusable or gone. A menu never shows a number that is
// not the chat's count, so each is read again, in order, after a pause
// (doubling up to a few seconds), on a thread of its own that starts with the
// first of them, so that a held read never stalls counting. From the stop's
// deadline on, what still cannot be read is given up and logged, not answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/doubling_pause.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tallybot {

struct PendingMenu {
  std::string chatId;
  std::uint64_t chatType = 0;
  Clock::SteadyTime receivedAt{};
};

class MenuRetries {
 public:
  using Read = std::function<Result<std::int64_t>(const std::string& chatId)>;
  using Answer = std::function<void(PendingMenu, std::int64_t count)>;
  using GiveUp = std::function<void(PendingMenu, const Error& why)>;

  struct Pauses {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds most{5000};
  };

  // The pauses and the deadline follow `clock`.
  MenuRetries(Read read, Answer answer, GiveUp giveUp, Pauses pauses, Clock& clock = realClock());
  ~MenuRetries();  // gives up what is left, then ends the thread
  MenuRetries(const MenuRetries&) = delete;
  MenuRetries& operator=(const MenuRetries&) = delete;

  void add(PendingMenu menu, Error firstFailure);
  // From `deadline` on, a menu whose read fails is given up.
  void giveUpWaitingAt(Clock::SteadyTime deadline);
  // Returns when every menu added so far is answered or given up.
  void waitUntilDone();
  std::size_t waiting() const;

 private:
  struct Entry {
    PendingMenu menu;
    Error lastFailure;
  };
  void run();

  const Read read_;
  const Answer answer_;
  const GiveUp giveUp_;
  const Pauses pauses_;
  Clock& clock_;

  mutable Mutex mu_;
  CondVar changed_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // the thread holds entries taken out of entries_
  bool ending_ GUARDED_BY(mu_) = false;
  Deadline giveUpAt_;  // set under mu_, so that a waiting round sees it
  std::jthread thread_ GUARDED_BY(mu_);  // started by the first add()
};

}  // namespace tallybot
