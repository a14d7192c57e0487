// Turns a manual clock on its own thread: whenever a part waits on it, time
// jumps to the earliest deadline anyone waits for. A 5-s busy timeout or a
// 1-s deadline then takes no real time, and nothing depends on how loaded the
// machine is. Destroy it before the clock.
#pragma once

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace test_support {

class ClockTurner {
 public:
  explicit ClockTurner(tallybot::ManualClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock.awaitWaiting(1, std::chrono::milliseconds(20))) clock.advanceToNextDeadline();
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace test_support
