// The reply runner against chat-sim: posts side by side in a bounded number
// of slots, chats taking turns in a bounded queue, pooled connections, libcurl's
// time limit from the moment a job leaves the queue, and the stop's deadline
// (on a manual clock). The queue's own rules, exactly, are in
// reply_admission_test.cpp.
#include "send/reply_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "chat_sim.h"
#include "is_ok.h"
#include "loopback_connections.h"
#include "reply_tally.h"
#include "send_fixture.h"

using test_support::IsOk;

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using chatsim::Reply;
using ReplyRunnerTest = SendTest;

// Three posts run side by side, each held by the service past the time limit.
// Real time: the limit is libcurl's own, which no test clock turns.
TEST_F(ReplyRunnerTest, TimeLimit) {
  const std::string resp = "\x0a\x0c\x1a\x03" "abc" "\x1a\x05" "later"s;  // status {Msg "abc", Msg "later"}
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
    ErrorCode code{};  // the error's code: only a post that got no answer in time says so
  };
  Reply cutInside = Reply::httpStatus(200, resp);
  cutInside.cutAfter = 4;  // inside the first Msg
  Reply cutBetween = Reply::httpStatus(200, "\x0a\x05\x1a\x03" "abc" "\x0a\x07\x1a\x05" "later"s);
  cutBetween.cutAfter = 7;  // after the first status, which is whole
  Reply silent = Reply::accept();
  silent.delay = 5s;
  const Case cases[] = {
      {"body cut inside a field", cutInside, "解析Proto出错: "},
      {"body cut between fields", cutBetween, "发送失败: abc"},
      {"no answer", silent, "发送请求失败: ", kSendTimedOut},
  };

  std::vector<Status> got(std::size(cases));
  std::vector<std::chrono::steady_clock::duration> took(std::size(cases));
  auto o = options();
  o.requestLimit = 2s;
  ReplyTally tally;
  ReplyRunner runner(o);  // after what its callbacks write to
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sim_.scriptReply(cases[i].reply);
    auto start = std::chrono::steady_clock::now();
    runner.submit(ReplyJob{"c1", 2, 1, text("pong")}, tally.track([&, i, start](Status s) {
      got[i] = std::move(s);
      took[i] = std::chrono::steady_clock::now() - start;
    }));
    ASSERT_TRUE(sim_.waitForRequests(i + 1, 1s));  // each takes its own script entry
  }
  tally.drain();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].expected.ends_with(": ")) {
      EXPECT_TRUE(startsWith(got[i], cases[i].expected)) << show(got[i]);
    } else {
      EXPECT_EQ(show(got[i]), cases[i].expected);
    }
    if (!got[i].ok()) {
      EXPECT_EQ(got[i].error().code, cases[i].code);
    }
    EXPECT_GE(took[i], 1950ms);
    EXPECT_LT(took[i], 3s);
  }
  EXPECT_EQ(tally.count(ReplyOutcome::kTimedOut), 1u) << "a cut body is judged on what arrived";
}

// A bounded stop: with the API holding every answer, drainUntil gives up at
// its deadline, drops the jobs unanswered and leaves nothing to wait for. The
// deadline is on a manual clock; the API's hold is real but never ends.
TEST_F(ReplyRunnerTest, DrainUntilAbandonsWhatTheApiHoldsUp) {
  answerAfter(60s);
  auto o = options();
  o.maxTransfers = 4;
  std::atomic<int> called{0};
  ManualClock clock;
  auto runner = std::make_unique<ReplyRunner>(o, clock);
  for (int i = 0; i < 40; ++i) {
    runner->submit(ReplyJob{"c" + std::to_string(i), 2, 1, text("pong")}, [&](Status) { ++called; });
  }
  std::promise<Status> blocked;
  std::thread poster([&] { blocked.set_value(post(*runner)); });
  ASSERT_TRUE(sim_.waitForRequests(4, 5s));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (runner->waiting() < 41 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner->waiting(), 41u);

  std::atomic<bool> returned{false};
  auto abandoned = std::async(std::launch::async, [&] {
    std::size_t n = runner->drainUntil(clock.now() + 2s);
    returned = true;
    return n;
  });
  ASSERT_TRUE(clock.awaitWaiting(1));
  clock.advance(1999ms);
  ASSERT_TRUE(clock.awaitWaiting(1));
  EXPECT_FALSE(returned.load()) << "not before its deadline";
  clock.advance(1ms);
  ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready) << "at its deadline";
  EXPECT_EQ(abandoned.get(), 41u);
  EXPECT_EQ(runner->waiting(), 0u);

  poster.join();  // its post was dropped too: it returns, with an error
  Status got = blocked.get_future().get();
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);

  runner->submit(ReplyJob{"late", 2, 1, text("pong")}, [&](Status) { ++called; });
  auto t1 = std::chrono::steady_clock::now();
  runner.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
  EXPECT_EQ(called.load(), 0);
  EXPECT_EQ(sim_.records().requests.size(), 4u) << "queued jobs never started";
}

TEST_F(ReplyRunnerTest, DrainUntilReturnsZeroWhenAllFinish) {
  answerAfter(200ms);
  std::atomic<int> accepted{0};
  ReplyRunner runner(options());
  for (int i = 0; i < 10; ++i) {
    runner.submit(ReplyJob{"c1", 2, 1, text("pong")}, [&](Status s) { accepted += s.ok(); });
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.drainUntil(t0 + 10s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(accepted.load(), 10);
  EXPECT_EQ(runner.waiting(), 0u);
}

TEST_F(ReplyRunnerTest, SpacedPostsReuseTheirConnection) {
  ReplyRunner runner(options());
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(post(runner), IsOk()) << i;
    std::this_thread::sleep_for(300ms);
  }
  auto reqs = sim_.records().requests;
  ASSERT_EQ(reqs.size(), 20u);
  std::set<std::size_t> connections;
  for (const auto& r : reqs) connections.insert(r.connection);
  EXPECT_LE(connections.size(), 2u);
  EXPECT_LE(sim_.records().tunnels.size(), 2u);
}

// More jobs than transfer slots, each answer taking 300 ms: the queued jobs
// wait in the runner's list, not inside libcurl, so none of them times out.
TEST_F(ReplyRunnerTest, FiveHundredJobsAtOnceAllSucceed) {
  answerAfter(300ms);
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<std::string> failures;
  ReplyTally tally;
  ReplyRunner runner(options());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    runner.submit(ReplyJob{"c" + std::to_string(i), 2, 1, text("pong")}, tally.track([&](Status s) {
      if (s.ok()) {
        ++accepted;
      } else {
        std::lock_guard lock(mu);
        failures.push_back(s.error().text);
      }
    }));
  }
  tally.drain();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(accepted.load(), 500) << (failures.empty() ? "" : failures[0]);

  // Every request is answered 300 ms after it arrived: no more than 64 may
  // have arrived within any 300-ms window.
  auto reqs = sim_.records().requests;
  ASSERT_EQ(reqs.size(), 500u);
  std::vector<chatsim::Clock::time_point> times;
  for (const auto& r : reqs) times.push_back(r.time);
  std::sort(times.begin(), times.end());
  std::size_t peak = 0;
  for (std::size_t i = 0, j = 0; i < times.size(); ++i) {
    while (times[i] - times[j] >= 300ms) ++j;
    peak = std::max(peak, i - j + 1);
  }
  EXPECT_LE(peak, 64u);
  EXPECT_GE(peak, 24u) << "the slots should be used";

  // The burst used many connections; once it is over at most two stay open.
  auto settled = std::chrono::steady_clock::now() + 2s;
  while (testing_support::establishedTo(sim_.httpProxyPort()) > 2 && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(testing_support::establishedTo(sim_.httpProxyPort()), 2);
  std::cout << "500 jobs: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, " << sim_.records().tunnels.size() << " connections, peak " << peak << " in flight\n";
}

// The time limit starts when a job gets a transfer slot: with two slots, a
// limit of 1.5 s and answers taking 1 s, the third job finishes 2 s after it
// was submitted and the fifth after 3 s, past the limit, and still succeeds.
// Real time: libcurl's limit.
TEST_F(ReplyRunnerTest, LimitStartsWhenTheTransferStarts) {
  answerAfter(1s);
  auto o = options();
  o.maxTransfers = 2;
  o.requestLimit = 1500ms;
  std::atomic<int> accepted{0};
  ReplyTally tally;
  ReplyRunner runner(o);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    runner.submit(ReplyJob{"c1", 2, 1, text("pong")}, tally.track([&](Status s) { accepted += s.ok(); }));
  }
  tally.drain();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
}

// A pooled connection is closed once it has been idle for its lifetime, even
// when no further post comes to notice it. Real time: the lifetime is
// libcurl's too, and the runner sleeps in curl_multi_poll meanwhile.
TEST_F(ReplyRunnerTest, IdleConnectionClosedAfterItsLifetime) {
  auto o = options();
  o.idleLifetime = 2s;
  ReplyRunner runner(o);
  ASSERT_TRUE(post(runner).ok());
  auto lastUse = std::chrono::steady_clock::now();
  EXPECT_EQ(testing_support::establishedTo(sim_.httpProxyPort()), 1);

  std::this_thread::sleep_until(lastUse + 1500ms);
  EXPECT_EQ(testing_support::establishedTo(sim_.httpProxyPort()), 1) << "kept while younger than its lifetime";
  std::this_thread::sleep_until(lastUse + 2600ms);
  EXPECT_EQ(testing_support::establishedTo(sim_.httpProxyPort()), 0) << "closed once it has been idle that long";

  ASSERT_TRUE(post(runner).ok());
  EXPECT_EQ(sim_.records().tunnels.size(), 2u);
}

// With one slot, the queue serves the chats with replies waiting in turn,
// each chat's replies in their order; a chat that comes later queues behind
// the chats already waiting.
TEST_F(ReplyRunnerTest, ChatsTakeTurns) {
  answerAfter(100ms);
  auto o = options();
  o.maxTransfers = 1;
  ReplyTally tally;
  ReplyRunner runner(o);
  auto submit = [&](std::string chat, std::string label) {
    runner.submit(ReplyJob{std::move(chat), 2, 1, text(std::move(label))}, tally.track());
  };
  submit("A", "A1");
  ASSERT_TRUE(sim_.waitForRequests(1, 2s));  // in flight, so the rest queue behind it
  for (auto label : {"A2", "A3", "A4", "A5"}) submit("A", label);
  for (auto label : {"B1", "B2", "B3"}) submit("B", label);
  for (auto label : {"C1", "C2"}) submit("C", label);
  EXPECT_EQ(runner.waiting(), 10u) << "one in flight, nine queued";
  tally.drain();

  std::vector<std::string> order;
  for (const auto& r : sim_.records().requests) order.push_back(r.send ? r.send->text : "?");
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "A2", "B1", "C1", "A3", "B2", "C2", "A4", "B3", "A5"}));
}

// A full queue makes submit() wait instead of growing or dropping: the backlog
// (queued and in flight) never passes its bound, and every job is answered in
// the end.
TEST_F(ReplyRunnerTest, FullQueueMakesSubmitWait) {
  answerAfter(100ms);
  auto o = options();
  o.maxTransfers = 4;
  o.maxQueued = 20;
  ReplyTally tally;
  ReplyRunner runner(o);
  std::atomic<int> accepted{0};
  std::atomic<int> submitted{0};
  constexpr int kJobs = 100;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 5; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kJobs / 5; ++i) {
        runner.submit(ReplyJob{"c" + std::to_string(w), 2, 1, text("pong")},
                      tally.track([&](Status s) { accepted += s.ok(); }));
        ++submitted;
      }
    });
  }
  std::size_t peakWaiting = 0;
  int submittedEarly = -1;
  auto t0 = std::chrono::steady_clock::now();
  while (accepted < kJobs && std::chrono::steady_clock::now() - t0 < 20s) {
    peakWaiting = std::max(peakWaiting, runner.waiting());
    if (submittedEarly < 0 && std::chrono::steady_clock::now() - t0 >= 300ms) submittedEarly = submitted;
    std::this_thread::sleep_for(1ms);
  }
  workers.clear();
  tally.drain();
  EXPECT_EQ(accepted.load(), kJobs);
  EXPECT_EQ(sim_.records().requests.size(), static_cast<std::size_t>(kJobs));
  EXPECT_LE(peakWaiting, 24u) << "20 queued, 4 in flight";
  EXPECT_GE(peakWaiting, 19u) << "the bound should be reached";
  // 300 ms in, at most 3 answers per slot have freed room: 4 x 3 + 24.
  EXPECT_LE(submittedEarly, 36) << "submit() should have waited";
  EXPECT_EQ(tally.count(ReplyOutcome::kPosted), static_cast<std::uint64_t>(kJobs));
}

}  // namespace
}  // namespace tallybot
