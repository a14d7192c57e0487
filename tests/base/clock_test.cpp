#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/asio_clock.h"

namespace tallybot {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, TimeMovesOnlyWhenAdvancedAndSystemTimeFollows) {
  const auto start = std::chrono::steady_clock::now();
  const auto systemStart = std::chrono::system_clock::now();
  ManualClock clock(start, systemStart);
  EXPECT_EQ(clock.now(), start);
  clock.advance(90s);
  EXPECT_EQ(clock.now(), start + 90s);
  EXPECT_EQ(clock.systemNow(), systemStart + 90s);
  EXPECT_FALSE(clock.advanceToNextDeadline()) << "nobody waits";
  EXPECT_EQ(clock.nextDeadline(), std::nullopt);
}

// A sleeper stays asleep through steps short of its deadline and wakes on the
// step that reaches it, whatever the real time.
TEST(ManualClockTest, ASleeperWakesOnTheAdvanceThatReachesItsDeadline) {
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<bool> awake{false};
  std::jthread sleeper([&] {
    clock.sleepFor(300s);
    awake = true;
  });
  ASSERT_TRUE(clock.awaitWaiting(1));
  EXPECT_EQ(clock.nextDeadline(), start + 300s);
  clock.advance(299s);
  EXPECT_EQ(clock.waiting(), 1u);
  EXPECT_FALSE(awake);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(awake);
  EXPECT_EQ(clock.waiting(), 0u);
}

// The three ends of a timed wait: notified before the deadline, the deadline
// reached by advance(), and a deadline already past.
TEST(ManualClockTest, ATimedWaitEndsByNotifyOrByAdvance) {
  ManualClock clock;
  Mutex mu;
  CondVar cv;
  bool ready = false;

  bool notified = false;
  std::jthread waiter([&] {
    MutexLock lock(mu);
    const auto deadline = clock.now() + 60s;
    while (!ready) {
      if (!clock.waitUntil(cv, lock, deadline)) break;
    }
    notified = ready;
  });
  ASSERT_TRUE(clock.awaitWaiting(1));
  {
    MutexLock lock(mu);
    ready = true;
    cv.notifyAll();
  }
  waiter.join();
  EXPECT_TRUE(notified);

  ready = false;
  bool timedOut = false;
  std::jthread second([&] {
    MutexLock lock(mu);
    const auto deadline = clock.now() + 60s;
    while (!ready) {
      if (!clock.waitUntil(cv, lock, deadline)) {
        timedOut = true;
        break;
      }
    }
  });
  ASSERT_TRUE(clock.awaitWaiting(1));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  second.join();
  EXPECT_TRUE(timedOut);

  MutexLock lock(mu);
  EXPECT_FALSE(clock.waitUntil(cv, lock, clock.now())) << "a deadline already reached does not wait";
}

// advance() racing a waiter that has just registered: the wake must not be
// lost between the registration and the condition variable's wait.
TEST(ManualClockTest, NoWakeIsLostWhenAdvanceMeetsAWaiterJustRegistered) {
  ManualClock clock;
  Mutex mu;
  CondVar cv;
  for (int round = 0; round < 500; ++round) {
    std::jthread waiter([&] {
      MutexLock lock(mu);
      const auto deadline = clock.now() + 1s;
      while (clock.waitUntil(cv, lock, deadline)) {
      }
    });
    ASSERT_TRUE(clock.awaitWaiting(1)) << "round " << round;
    clock.advance(1s);
  }
  EXPECT_EQ(clock.waiting(), 0u);
}

// A 45-s Asio timer on a manual clock: not due a second early, run as soon as
// advance() reaches it (the waker makes the io_context look at its timers again).
TEST(AsioClockTest, ATimerFiresWhenAdvanceReachesItNotInRealTime) {
  ManualClock clock;
  AsioClock::install(&clock);
  boost::asio::io_context io;
  ManualClockWaker waker(io, clock);
  auto work = boost::asio::make_work_guard(io);
  std::promise<void> fired;
  std::atomic<bool> done{false};
  ClockTimer timer(io);
  timer.expires_after(45s);
  timer.async_wait([&](const boost::system::error_code& ec) {
    EXPECT_FALSE(ec);
    done = true;
    fired.set_value();
  });
  std::jthread runner([&] { io.run(); });

  clock.advance(44s);
  std::promise<void> roundTrip;
  boost::asio::post(io, [&] { roundTrip.set_value(); });
  roundTrip.get_future().wait();
  EXPECT_FALSE(done);

  clock.advance(1s);
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  work.reset();
  io.stop();
  runner.join();
  AsioClock::install(nullptr);
  EXPECT_EQ(&AsioClock::current(), &realClock());
}

TEST(RealClockTest, WaitsRealTime) {
  Clock& clock = realClock();
  EXPECT_EQ(&clock, &realClock());
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  const auto before = clock.now();
  EXPECT_FALSE(clock.waitFor(cv, lock, 5ms));
  EXPECT_GE(clock.now() - before, 5ms);
}

}  // namespace
}  // namespace tallybot
