// The turn gate between reads and a COMMIT: reads share it, a commit has it
// alone, and neither side can keep the other out for good. Verdicts wait for
// the event (everyone through), never for a guessed duration.
#include "store/turn_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "eventually.h"

using test_support::eventually;

namespace tallybot::store_impl {
namespace {

using namespace std::chrono_literals;

// Every reader inside at once: each waits in the gate for all the others.
TEST(TurnGateTest, ReadsShareTheGate) {
  TurnGate gate;
  constexpr int kReaders = 4;
  std::latch allInside(kReaders);
  std::atomic<int> through{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        gate.lockShared();
        allInside.arrive_and_wait();
        gate.unlockShared();
        ++through;
      });
    }
    ASSERT_TRUE(eventually([&] { return through.load() == kReaders; })) << "readers kept each other out";
  }
}

// Readers and writers hammering the gate: never a reader beside a writer, never
// two writers; and both sides get through, so neither starves the other.
TEST(TurnGateTest, ACommitIsAloneAndNeitherSideStarves) {
  TurnGate gate;
  std::atomic<int> readersIn{0}, writersIn{0}, violations{0};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, commits{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          gate.lockShared();
          ++readersIn;
          if (writersIn.load() != 0) ++violations;
          --readersIn;
          gate.unlockShared();
          ++reads;
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          gate.lock();
          if (++writersIn != 1 || readersIn.load() != 0) ++violations;
          --writersIn;
          gate.unlock();
          ++commits;
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return reads.load() >= 2000 && commits.load() >= 2000; }, 20s))
        << reads.load() << " reads, " << commits.load() << " commits";
    stop = true;
  }
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
}  // namespace tallybot::store_impl
