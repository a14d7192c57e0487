// The readiness and liveness verdicts as plain functions of their input: what
// turns each, in which order, and that nothing shorter than its threshold does.
#include "metrics/health.h"

#include <gtest/gtest.h>

#include <functional>

namespace tallybot::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = LinkHealth::State;

// A bot up for an hour, connected for 50 min on a login that lasted, counting freely.
HealthInput healthy(Clock::time_point now) {
  HealthInput in;
  in.now = now;
  // Well past the first five minutes, in which flapping is exempt, so the flapping cases need not
  // set a start time.
  in.startedAt = now - 1h;
  in.gateway.state = State::Connected;
  in.gateway.loopTurnedAt = now - 300ms;
  // Equal times mark the latest login as one that lasted. Both it and the one before lie outside
  // the 300 s window, so a case that wants recent logins must set them itself.
  in.gateway.lastLoginAt = in.gateway.lastingLoginAt = now - 50min;
  in.gateway.previousLoginAt = now - 55min;
  // Only the maxima are set here; a case makes a queue full by raising the matching count to its
  // maximum.
  in.countsPendingMax = 100;
  in.repliesWaitingMax = 4160;
  return in;
}

TEST(JudgeHealth, EachCauseFromItsThresholdOnInOrder) {
  // One reading of the clock serves every case. Ages are offsets from it, so 29 s and 30 s are
  // exact and no test time has to pass.
  const auto now = Clock::now();
  // The defaults are what the table pins: 30 s for a hold, 60 s for a pause, 300 s for being down
  // and for the flapping window.
  const HealthThresholds limits;
  struct Case {
    const char* name;
    std::function<void(HealthInput&)> set;
    const char* reason;  // "ok" when healthy
  } cases[] = {
      {"all well", [](HealthInput&) {}, "ok"},
      {"stopping", [](HealthInput& in) { in.stopping = true; }, "stopping"},
      {"the gateway stopping", [](HealthInput& in) { in.gateway.state = State::Stopping; }, "stopping"},
      {"held 29 s: not yet",
       [&](HealthInput& in) {
         in.heldCause = "更新计数失败: database is locked (5)";
         in.heldSince = now - 29s;
       },
       "ok"},
      {"held 30 s",
       [&](HealthInput& in) {
         in.heldCause = "更新计数失败: database is locked (5)";
         in.heldSince = now - 30s;
       },
       "counting held for 30 s: 更新计数失败: database is locked (5)"},
      {"a held cause stays one line",
       [&](HealthInput& in) {
         // The raw line feed and carriage return must come out as a backslash and a letter, which
         // keeps the reason on a single line.
         in.heldCause = "open /srv/a\nb\r: failed";
         in.heldSince = now - 95s;
       },
       "counting held for 95 s: open /srv/a\\nb\\r: failed"},
      {"paused 59 s: not yet", [&](HealthInput& in) { in.gateway.pausedSince = now - 59s; }, "ok"},
      {"paused 60 s, nothing of ours full",
       [&](HealthInput& in) { in.gateway.pausedSince = now - 60s; },
       "gateway read paused for 60 s: inbound queue full"},
      {"paused on the reply backlog",
       [&](HealthInput& in) {
         // The pause alone turns the verdict; the full backlog only adds detail to the reason.
         // Counts are not at their maximum here, so they go unnamed.
         in.gateway.pausedSince = now - 95s;
         in.repliesWaiting = 4160;
       },
       "gateway read paused for 95 s: inbound queue full: reply backlog full (4160/4160)"},
      {"paused on counts and replies",
       [&](HealthInput& in) {
         // With both queues at their maximum, both are listed, counts before replies.
         in.gateway.pausedSince = now - 61s;
         in.countsPending = 100;
         in.repliesWaiting = 4160;
       },
       "gateway read paused for 61 s: inbound queue full: counts waiting for their commit (100/100), "
       "reply backlog full (4160/4160)"},
      {"down 4:59: not yet",
       [&](HealthInput& in) {
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 299s;
       },
       "ok"},
      {"down 5 min",
       [&](HealthInput& in) {
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 300s;
       },
       "gateway disconnected for 300 s"},
      {"never connected for 5 min",
       [&](HealthInput& in) {
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 301s;
       },
       "gateway disconnected for 301 s"},
      {"flapping: two short logins in 5 min",
       [&](HealthInput& in) {
         // Down for only 20 s, far short of 300 s, so the verdict has to come from the logins: 90
         // s and 21 s ago are both inside the window, while the last lasting one was 50 min ago.
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 20s;
         in.gateway.lastLoginAt = now - 21s;
         in.gateway.previousLoginAt = now - 90s;
       },
       "gateway flapping: logins 90 s and 21 s ago, no connection lasted in the last 300 s"},
      {"two logins, the second lasting",
       [&](HealthInput& in) {
         // A lasting login 70 s ago is inside the window, and that is enough to rule out flapping.
         in.gateway.lastLoginAt = in.gateway.lastingLoginAt = now - 70s;
         in.gateway.previousLoginAt = now - 90s;
       },
       "ok"},
      {"two logins, an older one in the window lasted",
       [&](HealthInput& in) {
         // Neither of the two latest logins lasted, but the one 200 s ago did and still falls
         // within 300 s.
         in.gateway.lastLoginAt = now - 10s;
         in.gateway.previousLoginAt = now - 20s;
         in.gateway.lastingLoginAt = now - 200s;
       },
       "ok"},
      {"the login before is out of the window",
       [&](HealthInput& in) {
         // At 301 s the earlier login has just left the window. One recent login is not flapping,
         // even with no lasting one in the window.
         in.gateway.lastLoginAt = now - 10s;
         in.gateway.previousLoginAt = now - 301s;
         in.gateway.lastingLoginAt = now - 301s - 1h;
       },
       "ok"},
      {"flapping in the first 5 min is exempt",
       [&](HealthInput& in) {
         // One second short of 300 s since the start. The logins 20 s and 10 s ago, with no
         // lasting login recorded, would otherwise count as flapping.
         in.startedAt = now - 299s;
         in.gateway.lastLoginAt = now - 10s;
         in.gateway.previousLoginAt = now - 20s;
         in.gateway.lastingLoginAt = {};
       },
       "ok"},
      {"held and paused: the hold is named",
       [&](HealthInput& in) {
         // Both are past their thresholds, 40 s against 30 and 70 s against 60; only the first
         // cause in order is reported, though the pause is the older one.
         in.heldCause = "disk full";
         in.heldSince = now - 40s;
         in.gateway.pausedSince = now - 70s;
       },
       "counting held for 40 s: disk full"},
      {"paused and down: the pause is named",
       [&](HealthInput& in) {
         in.gateway.pausedSince = now - 70s;
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 400s;
       },
       "gateway read paused for 70 s: inbound queue full"},
      {"down and flapping: down is named",
       [&](HealthInput& in) {
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 300s;
         in.gateway.lastLoginAt = now - 301s;
         in.gateway.previousLoginAt = now - 299s - 5s;
         in.gateway.lastingLoginAt = {};
       },
       "gateway disconnected for 300 s"},
      {"stopping before all", [&](HealthInput& in) {
         // A hold of 40 s would be reported by itself; stopping is judged ahead of it.
         in.stopping = true;
         in.heldCause = "disk full";
         in.heldSince = now - 40s;
       },
       "stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh healthy input, so nothing set by one case leaks into the next.
    HealthInput in = healthy(now);
    c.set(in);
    const HealthVerdict v = judgeHealth(in, limits);
    EXPECT_EQ(v.reason, c.reason);
    // The flag and the text must agree: ok exactly when the reason reads "ok". The std::string is
    // needed because comparing two char pointers would compare addresses, not text.
    EXPECT_EQ(v.ok, std::string(c.reason) == "ok");
  }
}

TEST(JudgeLiveness, OnlyAStillLoopOrAWedgedWriteCall) {
  const auto now = Clock::now();
  const HealthThresholds limits;
  struct Case {
    const char* name;
    std::function<void(HealthInput&)> set;
    const char* reason;
  } cases[] = {
      {"all well", [](HealthInput&) {}, "ok"},
      {"loop still 59 s", [&](HealthInput& in) { in.gateway.loopTurnedAt = now - 59s; }, "ok"},
      {"loop still 60 s", [&](HealthInput& in) { in.gateway.loopTurnedAt = now - 60s; },
       "gateway loop not turned for 60 s"},
      {"write call 59 s", [&](HealthInput& in) { in.writeCallSince = now - 59s; }, "ok"},
      {"write call 60 s", [&](HealthInput& in) { in.writeCallSince = now - 60s; },
       "data.db write call running for 60 s"},
      {"stopping, loop ended", [&](HealthInput& in) {
         // A loop still for 10 min is far over the 60 s limit, but a stopping bot's loop is
         // expected to end, so stopping has to win here.
         in.stopping = true;
         in.gateway.loopTurnedAt = now - 10min;
       },
       "ok"},
      // Waiting on others is not being wedged: a restart would give it all up.
      {"held, paused, backlog full, down for long",
       [&](HealthInput& in) {
         // The hold, the pause and the lost connection are each an hour old, long enough to fail
         // readiness. The loop's last turn stays 300 ms ago and no write call is running, so
         // liveness still passes.
         in.heldCause = "database is locked (5)";
         in.heldSince = now - 1h;
         in.gateway.pausedSince = now - 1h;
         in.repliesWaiting = 4160;
         in.countsPending = 100;
         in.gateway.state = State::Disconnected;
         in.gateway.downSince = now - 1h;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthInput in = healthy(now);
    c.set(in);
    const HealthVerdict v = judgeLiveness(in, limits);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.ok, std::string(c.reason) == "ok");
  }
}

}  // namespace
}  // namespace tallybot::metrics
