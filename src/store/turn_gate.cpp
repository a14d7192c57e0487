#include "store/turn_gate.h"

#include <utility>

namespace tallybot::store_impl {

void TurnGate::lockShared() {
  MutexLock lock(mu_);
  if (!writer_ && !writerWaiting_) {
    ++readers_;
    return;
  }
  ++waitingReaders_;
  const std::uint64_t mine = generation_;
  while (generation_ == mine) cv_.wait(lock);  // admitted by the writer's unlock
}

void TurnGate::unlockShared() {
  MutexLock lock(mu_);
  if (--readers_ == 0) cv_.notifyAll();
}

void TurnGate::lock() {
  MutexLock lock(mu_);
  writerWaiting_ = true;
  while (readers_ != 0 || writer_) cv_.wait(lock);
  writerWaiting_ = false;
  writer_ = true;
}

void TurnGate::unlock() {
  MutexLock lock(mu_);
  writer_ = false;
  // Readers that waited for this commit go before the next one.
  readers_ += std::exchange(waitingReaders_, 0);
  ++generation_;
  cv_.notifyAll();
}

}  // namespace tallybot::store_impl
