// BotMetrics' reply series: each verdict the real reply runner gives against
// chat-sim, and the outcome a reply is counted under; a reply dropped at a stop
// counts as abandoned.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/bot_metrics.h"
#include "chat_sim.h"
#include "is_ok.h"

using test_support::IsOk;

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using chatsim::Reply;
using Outcome = BotMetrics::Outcome;

// One post waits out the 2-s limit in real time: the limit is libcurl's own.
ReplyRunnerOptions through(const chatsim::ChatSim& sim, std::string proxyUrl) {
  return ReplyRunnerOptions{.endpoint = {.host = "api.chat.invalid"},
                            .token = "tok-outcome",
                            .proxy = net::ProxyEnvironment{std::move(proxyUrl), ""},
                            .trust = net::TrustStore{sim.caFile(), ""},
                            .requestLimit = std::chrono::seconds(2)};
}

ChatReply reply(ChatCommand command, std::uint64_t contentType) {
  return ChatReply{command, "c1", 2, contentType, "pong", "", std::chrono::steady_clock::now()};
}

TEST(BotMetricsTest, EveryVerdictHasItsLabel) {
  chatsim::ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  BotMetrics metrics;
  ASSERT_TRUE(metrics.listen(ListenAddress{"127.0.0.1", 0, false}).ok());

  Reply silent = Reply::accept();
  silent.delay = 4s;  // past the 2-s limit
  const struct {
    const char* name;
    Reply reply;
    Outcome outcome;
  } cases[] = {
      {"accepted", Reply::accept(), BotMetrics::kPosted},
      {"refused by the API", Reply::refuse(0, "quota exceeded"), BotMetrics::kApiError},
      {"an unreadable answer", Reply::httpStatus(200, "<html>bad gateway</html>"), BotMetrics::kApiError},
      {"status 500", Reply::httpStatus(500, "oops"), BotMetrics::kHttpStatus},
      {"no answer in time", silent, BotMetrics::kTimedOut},
  };
  {
    ReplyRunner runner(through(sim, sim.httpProxyUrl()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      sim.scriptReply(cases[i].reply);
      runner.submit(ReplyJob{"c1", 2, kPlainText, {.Text = "pong"}}, metrics.watchReply(reply(ChatCommand::kPing, kPlainText), [](Status) {}));
      ASSERT_TRUE(sim.waitForRequests(i + 1, 5s));  // in order: each takes its own scripted answer
    }
    // Nothing listens on port 1: the proxy cannot be reached.
    ReplyRunner unreachable(through(sim, "http://127.0.0.1:1"));
    unreachable.submit(ReplyJob{"c1", 2, kMenuContent, {.Text = "menu"}},
                       metrics.watchReply(reply(ChatCommand::kMenu, kMenuContent), [](Status) {}));
  }  // each runner waits for its jobs as it goes
  {
    Reply held = Reply::accept();
    held.delay = 5s;
    sim.scriptReply(held);
    ReplyRunner runner(through(sim, sim.httpProxyUrl()));
    runner.submit(ReplyJob{"c1", 2, kMenuContent, {.Text = "menu"}},
                  metrics.watchReply(reply(ChatCommand::kMenu, kMenuContent), [](Status) { ADD_FAILURE() << "called after the abandon"; }));
    ASSERT_TRUE(sim.waitForRequests(std::size(cases) + 1, 5s));
    EXPECT_EQ(runner.drainUntil(std::chrono::steady_clock::now() + 100ms), 1u);
  }

  std::uint64_t want[BotMetrics::kCommands][BotMetrics::kOutcomes] = {};
  for (const auto& c : cases) ++want[BotMetrics::kPing][c.outcome];
  want[BotMetrics::kMenu][BotMetrics::kTransportError] = 1;
  want[BotMetrics::kMenu][BotMetrics::kAbandoned] = 1;
  for (int c = 0; c < BotMetrics::kCommands; ++c) {
    for (int o = 0; o < BotMetrics::kOutcomes; ++o) {
      EXPECT_EQ(metrics.replies(BotMetrics::Command(c), Outcome(o)), want[c][o]) << "command " << c << " outcome " << o;
    }
  }
  EXPECT_EQ(metrics.repliesTimed(), std::size(cases) + 1);  // every verdict, none for the abandoned one
}

}  // namespace
}  // namespace tallybot
