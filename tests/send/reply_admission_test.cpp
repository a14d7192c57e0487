// The admission on a manual clock, the test in the loop's place: the chats'
// turns across the batches the loop takes, the bound and what ends a wait for
// room, and what the stop's drain counts as given up. The runner's work on the
// wire is in reply_runner_test.cpp.
#include "send/reply_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "eventually.h"

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Counts its own end: a refused or abandoned job has no verdict, and its
// owner learns of it only as the job goes.
struct Gone {
  std::atomic<int>* count;
  ~Gone() { ++*count; }
};

struct Job {
  std::string label;
  std::unique_ptr<Gone> gone;
};

std::vector<std::string> labels(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.label);
  return out;
}

// The loop's wake-ups, counted; the test waits for the next one.
class Wakes {
 public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool await(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class ReplyAdmissionTest : public testing::Test {
 protected:
  Job job(std::string label) { return Job{std::move(label), std::unique_ptr<Gone>(new Gone{&gone_})}; }
  // "b1" is chat b's.
  bool admit(ReplyAdmission<Job>& admission, const std::string& label) {
    return admission.admit(label.substr(0, 1), job(label));
  }

  ManualClock clock_;
  Wakes wakes_;
  std::atomic<int> gone_{0};
};

// The loop takes as many jobs as it has free slots; the chats' turns go on
// across its batches. Every job that joins the queue wakes the loop once.
TEST_F(ReplyAdmissionTest, ChatsTakeTurnsAcrossTheBatchesTheLoopTakes) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "b1" admits chat b's job; "take N" takes up to N; "finish" gives one a verdict
    std::vector<std::vector<std::string>> batches;  // what each take gave
  };
  const Case cases[] = {
      {"free slots cap a batch, the turns go on across batches",
       {"a1", "a2", "a3", "a4", "b1", "b2", "c1", "take 2", "take 3", "finish", "take 5", "finish"},
       {{"a1", "b1"}, {"c1", "a2", "b2"}, {"a3", "a4"}}},
      {"no free slot takes nothing, an empty queue gives nothing",
       {"a1", "take 0", "take 1", "take 1", "finish"},
       {{}, {"a1"}, {}}},
      {"a chat that emptied queues again behind those waiting",
       {"a1", "b1", "take 1", "a2", "c1", "take 3"},
       {{"a1"}, {"b1", "a2", "c1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyAdmission<Job> admission(16, clock_, wakes_.hook());
    const int wakesBefore = wakes_.count();
    std::vector<std::vector<std::string>> batches;
    std::size_t admitted = 0, taken = 0, finished = 0;
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      if (step.starts_with("take ")) {
        batches.push_back(labels(admission.take(std::stoul(step.substr(5)))));
        taken += batches.back().size();
      } else if (step == "finish") {
        admission.finish();
        ++finished;
      } else {
        ASSERT_TRUE(admit(admission, step));
        ++admitted;
      }
      EXPECT_EQ(admission.queued(), admitted - taken);
      EXPECT_EQ(admission.unfinished(), admitted - finished) << "queued and taken, until a verdict";
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(wakes_.count() - wakesBefore, static_cast<int>(admitted));
  }
}

// A full queue holds admit() until room comes (the loop takes a job), the
// give-up deadline passes (a nearer one reaches those already waiting) or the
// stop's drain closes the admission. A job refused then is gone by the time
// admit() returns and counts among the drain's given-up jobs; one that comes
// after the drain is refused at once.
TEST_F(ReplyAdmissionTest, AFullQueueHoldsAdmitUntilRoomOrTheStop) {
  enum class Release { kRoom, kDeadline, kDrain };
  struct Case {
    const char* name;
    Release release;
    int admitted;         // of the two waiting
    std::size_t drained;  // what the drain counts as given up
  };
  const Case cases[] = {
      {"room: the loop takes a job", Release::kRoom, 2, 0},
      {"the give-up deadline", Release::kDeadline, 0, 2},
      {"the drain", Release::kDrain, 0, 4},  // and the two queued, which the loop abandons
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyAdmission<Job> admission(2, clock_, wakes_.hook());
    gone_ = 0;
    ASSERT_TRUE(admit(admission, "a1"));
    ASSERT_TRUE(admit(admission, "a2"));
    // An hour away: the waits go through the clock, where the test sees them.
    admission.giveUpWaitingAt(clock_.now() + 1h);
    std::atomic<int> admitted{0}, returned{0};
    std::vector<std::jthread> waiters;
    for (const char* label : {"b1", "c1"}) {
      waiters.emplace_back([&, label] {
        admitted += admit(admission, label);
        ++returned;
      });
    }
    ASSERT_TRUE(clock_.awaitWaiting(2));
    EXPECT_EQ(returned.load(), 0) << "waiting for room";
    EXPECT_EQ(admission.queued(), 2u);

    std::vector<Job> taken;
    std::size_t drained = 0;
    switch (c.release) {
      case Release::kRoom: {
        taken = admission.take(1);
        ASSERT_TRUE(eventually([&] { return returned == 1; }));
        ASSERT_TRUE(clock_.awaitWaiting(1)) << "the other waits on";
        EXPECT_EQ(admission.queued(), 2u);
        auto more = admission.take(1);
        waiters.clear();
        EXPECT_EQ(admission.queued(), 2u);
        auto last = admission.take(2);
        auto got = labels(last);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"b1", "c1"}));
        for (int i = 0; i < 4; ++i) admission.finish();
        drained = admission.drainUntil(clock_.now());
        break;
      }
      case Release::kDeadline: {
        admission.giveUpWaitingAt(clock_.now() + 300ms);
        clock_.advance(299ms);
        ASSERT_TRUE(clock_.awaitWaiting(2));
        EXPECT_EQ(returned.load(), 0) << "not before the deadline";
        clock_.advance(1ms);
        waiters.clear();
        EXPECT_EQ(gone_.load(), 2);
        EXPECT_EQ(admission.queued(), 2u) << "those in the queue stay";
        taken = admission.take(2);
        admission.finish();
        admission.finish();
        drained = admission.drainUntil(clock_.now());
        break;
      }
      case Release::kDrain: {
        const int wakesBefore = wakes_.count();
        auto drain = std::async(std::launch::async, [&] { return admission.drainUntil(clock_.now() + 300ms); });
        ASSERT_TRUE(clock_.awaitWaiting(3));
        clock_.advance(300ms);
        ASSERT_TRUE(wakes_.await(wakesBefore + 1)) << "the loop is woken to abandon the rest";
        ASSERT_TRUE(admission.mustAbandon());
        auto dropped = admission.takeAll();
        auto got = labels(dropped);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2"}));
        const std::size_t n = dropped.size();
        dropped.clear();
        admission.abandoned(n);
        ASSERT_EQ(drain.wait_for(5s), std::future_status::ready);
        drained = drain.get();
        waiters.clear();
        EXPECT_EQ(gone_.load(), 4);
        break;
      }
    }
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(admitted.load(), c.admitted);
    EXPECT_EQ(drained, c.drained);
    EXPECT_EQ(admission.unfinished(), 0u);

    const int goneBefore = gone_;
    EXPECT_FALSE(admit(admission, "d1")) << "after the drain";
    EXPECT_EQ(gone_ - goneBefore, 1);
  }
}

// The drain waits for the admitted jobs until its deadline, not a moment past
// it; what is left then, queued or taken, the loop drops and the drain counts.
// It returns only once the loop has reported.
TEST_F(ReplyAdmissionTest, DrainCountsWhatTheStopGivesUp) {
  struct Case {
    const char* name;
    int finishedInTime;
    std::size_t given;
  };
  const Case cases[] = {
      {"all three finish in time", 3, 0},
      {"the one taken finishes, two stay queued", 1, 2},
      {"none finishes: one taken, two queued", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyAdmission<Job> admission(8, clock_, wakes_.hook());
    for (const char* label : {"a1", "a2", "b1"}) ASSERT_TRUE(admit(admission, label));
    std::vector<Job> running = admission.take(1);
    const auto t0 = clock_.now();
    std::atomic<bool> returned{false};
    auto drain = std::async(std::launch::async, [&] {
      std::size_t n = admission.drainUntil(t0 + 2s);
      returned = true;
      return n;
    });
    ASSERT_TRUE(clock_.awaitWaiting(1));
    for (int i = 0; i < c.finishedInTime; ++i) {
      if (running.empty()) running = admission.take(1);
      running.pop_back();
      admission.finish();
    }
    if (c.finishedInTime < 3) {
      clock_.advance(1999ms);
      ASSERT_TRUE(clock_.awaitWaiting(1));
      EXPECT_FALSE(returned.load()) << "not before its deadline";
      const int wakesBefore = wakes_.count();
      clock_.advance(1ms);
      ASSERT_TRUE(wakes_.await(wakesBefore + 1));
      EXPECT_TRUE(admission.mustAbandon());
      EXPECT_FALSE(returned.load()) << "the loop has not reported";
      auto dropped = admission.takeAll();
      const std::size_t n = dropped.size() + running.size();
      dropped.clear();
      running.clear();
      admission.abandoned(n);
    }
    ASSERT_EQ(drain.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(drain.get(), c.given);
    EXPECT_EQ(clock_.now() - t0, c.finishedInTime < 3 ? 2s : 0s);
    EXPECT_EQ(admission.unfinished(), 0u);
    EXPECT_EQ(admission.queued(), 0u);
    EXPECT_FALSE(admission.mustAbandon());
  }
}

}  // namespace
}  // namespace tallybot
