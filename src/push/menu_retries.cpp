#include "push/menu_retries.h"

#include <utility>
#include <vector>

namespace tallybot {

MenuRetries::MenuRetries(Read read, Answer answer, GiveUp giveUp, Pauses pauses, Clock& clock)
    : read_(std::move(read)), answer_(std::move(answer)), giveUp_(std::move(giveUp)), pauses_(pauses), clock_(clock) {}

MenuRetries::~MenuRetries() {
  std::jthread thread;
  {
    MutexLock lock(mu_);
    ending_ = true;
    giveUpAt_.set(Clock::SteadyTime::min());
    changed_.notifyAll();
    thread = std::move(thread_);
  }
  // Joined outside the lock; the thread gives up what is left on its way out.
}

void MenuRetries::add(PendingMenu menu, Error firstFailure) {
  MutexLock lock(mu_);
  entries_.push_back({std::move(menu), std::move(firstFailure)});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { run(); });
  }
  changed_.notifyAll();
}

void MenuRetries::giveUpWaitingAt(Clock::SteadyTime deadline) {
  MutexLock lock(mu_);
  giveUpAt_.set(deadline);
  changed_.notifyAll();
}

void MenuRetries::waitUntilDone() {
  MutexLock lock(mu_);
  while (!entries_.empty() || busy_) changed_.wait(lock);
}

std::size_t MenuRetries::waiting() const {
  MutexLock lock(mu_);
  return entries_.size() + (busy_ ? 1 : 0);
}

// Rounds: a pause, then every waiting menu read once, in order. A read that
// still fails keeps its place; the pause doubles while any fails.
void MenuRetries::run() {
  DoublingPause pause(pauses_.first, pauses_.most);
  MutexLock lock(mu_);
  for (;;) {
    while (entries_.empty() && !ending_) changed_.wait(lock);
    if (entries_.empty()) return;
    const auto until = giveUpAt_.cap(clock_.now() + pause.next());
    while (!ending_ && clock_.now() < until) {
      if (!clock_.waitUntil(changed_, lock, until)) break;
    }
    std::deque<Entry> round;
    round.swap(entries_);
    busy_ = true;
    const bool givingUp = giveUpAt_.passed(clock_.now());
    lock.unlock();

    std::deque<Entry> still;
    for (auto& e : round) {
      auto count = read_(e.menu.chatId);
      if (count.ok()) {
        answer_(std::move(e.menu), *count);
      } else if (givingUp) {
        giveUp_(std::move(e.menu), count.error());
      } else {
        e.lastFailure = count.error();
        still.push_back(std::move(e));
      }
    }
    if (still.empty()) pause.reset();

    lock.lock();
    // What failed again goes before what arrived meanwhile.
    for (auto it = still.rbegin(); it != still.rend(); ++it) entries_.push_front(std::move(*it));
    busy_ = false;
    changed_.notifyAll();
  }
}

}  // namespace tallybot
