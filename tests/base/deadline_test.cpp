#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/doubling_pause.h"

namespace tallybot {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, PassesFromItsMomentOn) {
  ManualClock clock;
  const auto t0 = clock.now();
  struct Case {
    const char* name;
    std::vector<Clock::Duration> sets;  // from t0, in order; none: never set
    Clock::Duration at;                 // when it is asked, from t0
    bool passed;
  };
  const Case cases[] = {
      {"never set: never passes", {}, 1000h, false},
      {"a moment short of it", {10s}, 10s - 1ns, false},
      {"at its moment", {10s}, 10s, true},
      {"after it", {10s}, 11s, true},
      {"set again, sooner: the last one counts", {10s, 5s}, 5s, true},
      {"set again, later: the last one counts", {5s, 10s}, 5s, false},
      {"at once: the moment it was set", {0s}, 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline d;
    EXPECT_TRUE(d.never());
    for (auto s : c.sets) d.set(t0 + s);
    EXPECT_EQ(d.never(), c.sets.empty());
    EXPECT_EQ(d.passed(t0 + c.at), c.passed);
    EXPECT_EQ(d.cap(t0 + c.at), c.passed ? d.at() : t0 + c.at) << "a pause never outlasts it";
  }
  Deadline gone;
  gone.set(Clock::SteadyTime::min());
  EXPECT_TRUE(gone.passed(t0)) << "what a part sets to give up at once";
}

// What a part that tries again after a pause does (the store's hold, the menu
// retries): tries at 0, 1, 3, 7 and 15 s, then sleeps to the 20-s deadline and
// stops there, never a moment past it.
TEST(DeadlineTest, PausedTriesEndAtTheDeadline) {
  ManualClock clock;
  const auto t0 = clock.now();
  Deadline deadline;
  deadline.set(t0 + 20s);
  std::vector<Clock::Duration> tries;
  Clock::Duration endedAt{};
  std::jthread part([&] {
    DoublingPause pause(1s, 60s);
    while (!deadline.passed(clock.now())) {
      tries.push_back(clock.now() - t0);
      clock.sleepUntil(deadline.cap(clock.now() + pause.next()));
    }
    endedAt = clock.now() - t0;
  });
  while (clock.now() - t0 < 20s) {
    ASSERT_TRUE(clock.awaitWaiting(1));
    clock.advanceToNextDeadline();
  }
  part.join();
  EXPECT_EQ(tries, (std::vector<Clock::Duration>{0s, 1s, 3s, 7s, 15s}));
  EXPECT_EQ(endedAt, 20s);
}

}  // namespace
}  // namespace tallybot
