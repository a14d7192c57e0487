// The whole bot in this process against chat-sim, with the gateway's timings
// and the health thresholds cut to seconds: what takes minutes on the real
// binary (a flapping gateway, a dead connection) runs the bot's own paths here.
// Where only the bot's and the store's clock matter (a hold of counting), the
// production thresholds run on a manual clock instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/bot.h"
#include "app/bot_metrics.h"
#include "base/clock.h"
#include "chat_sim.h"
#include "eventually.h"
#include "foreign_lock.h"
#include "http_get.h"
#include "is_ok.h"
#include "temp_dir.h"

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test_support::IsOk;
using test_support::eventually;


// The value of one series as scraped; nullopt when absent.
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

class BotHealthTest : public testing::Test {
 protected:
  // The bot and the store on `clock`; the gateway on the machine's.
  void start(gateway::Timings timings, metrics::HealthThresholds thresholds, Clock& clock = realClock()) {
    ASSERT_THAT(sim_, IsOk());
    clock_ = &clock;
    auto db = openDatabase(path(), Database::Limits{}, clock);
    ASSERT_TRUE(db.ok()) << db.error().text;
    db_ = std::move(db).value();
    ASSERT_TRUE(metrics_.listen(ListenAddress{"127.0.0.1", 0, false}).ok());
    bot_ = std::make_unique<Bot>(BotSetup{.account = {.Token = "tok-health", .UserId = "u-health"},
                                          .database = *db_,
                                          .proxy = net::ProxyEnvironment{.httpsProxy = sim_.httpProxyUrl()},
                                          .trust = net::TrustStore{.caFile = sim_.caFile()},
                                          .gatewayEndpoint = {"gateway.test", "443", "/ws"},
                                          .sendEndpoint = {.host = "api.test"},
                                          .metrics = metrics_,
                                          .gatewayTimings = timings,
                                          .healthThresholds = thresholds,
                                          .clock = clock});
    ASSERT_THAT(bot_->connect(), IsOk());
    bot_->start();
    ASSERT_TRUE(sim_.waitForMessages(1, 10s));  // the login
  }

  void TearDown() override {
    if (bot_) bot_->stop(clock_->now() + 5s);
  }

  std::string path() const { return (dir_.path() / "data.db").string(); }

  e2e::HttpAnswer get(const char* path) { return e2e::httpGet(metrics_.port(), path); }
  double series(const std::string& name) { return sample(get("/metrics").body, name).value_or(-1); }

  chatsim::ChatSim sim_;
  ManualClock manual_;  // for a test to pass to start(); outlives the bot and the store
  Clock* clock_ = &realClock();
  test_support::TempDir dir_{"bot-health"};
  std::unique_ptr<Database> db_;
  BotMetrics metrics_;
  std::unique_ptr<Bot> bot_;
};

gateway::Timings quick() {
  gateway::Timings t;
  t.heartbeat = 1h;  // each text message chat-sim sees is then a login
  t.backoffFirst = 100ms;
  t.backoffCap = 400ms;
  t.stableAfter = 2s;
  t.loopPulse = 200ms;
  return t;
}

// Before: each login restarted the reconnection grace, so a gateway that drops
// every connection soon after its login stayed "ok" for ever.
TEST_F(BotHealthTest, AGatewayDroppingEachConnectionAfterItsLoginIsFlapping) {
  metrics::HealthThresholds limits;
  limits.flapWindow = 5s;
  limits.startExempt = 1500ms;
  start(quick(), limits);

  std::atomic<bool> dropping = true;
  std::jthread dropper([&] {
    for (std::size_t logins = 1; dropping; ++logins) {
      if (!sim_.waitForMessages(logins, 5s)) return;
      std::this_thread::sleep_for(500ms);
      if (dropping) sim_.dropConnection();
    }
  });
  e2e::HttpAnswer h;
  ASSERT_TRUE(eventually([&] { return (h = get("/healthz")).status == 503; }, 8s)) << h.body;
  EXPECT_TRUE(h.body.starts_with("gateway flapping: logins ")) << h.body;
  EXPECT_TRUE(h.body.ends_with(" ago, no connection lasted in the last 5 s\n")) << h.body;
  EXPECT_EQ(get("/livez").status, 200);  // a restart would not mend the gateway

  // A connection that lasts ends it.
  dropping = false;
  dropper.join();
  ASSERT_TRUE(eventually([&] { return (h = get("/healthz")).status == 200; }, 6s)) << h.body;
  EXPECT_EQ(h.body, "ok\n");
}

TEST_F(BotHealthTest, LivenessPingsAndDeadConnectionsAreCounted) {
  gateway::Timings t = quick();
  t.pingAfter = 300ms;
  t.deadAfter = 1500ms;
  t.stableAfter = 1h;
  start(t, {});
  EXPECT_EQ(series("tallybot_gateway_liveness_pings_total"), 0);
  EXPECT_EQ(series("tallybot_gateway_dead_connections_total"), 0);

  // Answered pings keep the connection.
  ASSERT_TRUE(eventually([&] { return series("tallybot_gateway_liveness_pings_total") >= 2; }, 5s));
  EXPECT_EQ(series("tallybot_gateway_dead_connections_total"), 0);
  EXPECT_EQ(sim_.records().gatewayConnections.size(), 1u);

  // Unanswered, the connection dies and a new one is made.
  sim_.change({.autoPong = false});
  ASSERT_TRUE(eventually([&] { return series("tallybot_gateway_dead_connections_total") == 1; }, 5s));
  sim_.change({.autoPong = true});
  EXPECT_TRUE(sim_.waitForMessages(2, 5s));  // the next login
  EXPECT_EQ(get("/healthz").body, "ok\n");
}

// Counting held by another program's lock on data.db turns readiness at the
// production 30 s, not before, and the end of the hold turns it back. Liveness
// holds throughout: waiting on another program is not being wedged.
TEST_F(BotHealthTest, CountingHeldForThirtySecondsIsUnready) {
  ManualClock& clock = manual_;
  start({}, {}, clock);
  test_support::ForeignLock other(path());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(sim_.pushChatMessage({.chatId = "held", .chatType = 2, .senderChatType = 1, .text = "x"}));

  // Only the store waits on this clock: its busy timeout, then its retry
  // pauses. Each turn moves time to the next of them until `done`.
  auto turnUntil = [&](auto done) {
    for (auto end = SteadyClock::now() + 10s; !done();) {
      if (SteadyClock::now() > end) return false;
      if (clock.awaitWaiting(1, 20ms)) clock.advanceToNextDeadline();
    }
    return true;
  };
  ASSERT_TRUE(turnUntil([&] { return !db_->hold().cause.empty(); }));
  const auto since = db_->hold().since;
  ASSERT_LE(clock.now() - since, 29s);
  clock.advance(since + 29s - clock.now());
  e2e::HttpAnswer h = get("/healthz");
  EXPECT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.body, "ok\n");

  clock.advance(1s);
  h = get("/healthz");
  EXPECT_EQ(h.status, 503) << h.body;
  EXPECT_TRUE(h.body.starts_with("counting held for 30 s: ")) << h.body;
  EXPECT_NE(h.body.find("database is locked"), std::string::npos) << h.body;
  EXPECT_EQ(get("/livez").status, 200);

  other.release();
  ASSERT_TRUE(turnUntil([&] { return db_->hold().cause.empty(); }));
  EXPECT_EQ(*getGroupMessageCount(*db_, "held"), 1);
  h = get("/healthz");
  EXPECT_EQ(h.body, "ok\n");
}

}  // namespace
}  // namespace tallybot
