// One turn gate between the readers and the writer's COMMIT. With the rollback
// journal a COMMIT needs the file to itself, and a commit waiting for it turns
// new readers away, so a stream of commits could starve reads and a read could
// stall a commit. Reads share the gate, a COMMIT takes it alone, and whoever
// arrives first goes first: a read waits for at most one commit, never for the next.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace tallybot::store_impl {

class TurnGate {
 public:
  void lockShared();
  void unlockShared();
  void lock();
  void unlock();

 private:
  Mutex mu_;
  CondVar cv_;
  int readers_ GUARDED_BY(mu_) = 0;  // admitted
  int waitingReaders_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
  bool writerWaiting_ GUARDED_BY(mu_) = false;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped when a writer lets readers in
};

}  // namespace tallybot::store_impl
