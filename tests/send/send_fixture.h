// The send tests share this: chat-sim as the send API behind its proxies (real
// TLS, on loopback), the runner's options to reach it, and a blocking post.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "chat_sim.h"
#include "is_ok.h"
#include "reply_tally.h"
#include "send/reply_runner.h"
#include "send/send_client.h"

namespace tallybot {

inline constexpr const char* kHost = "api.chat.invalid";
inline constexpr const char* kToken = "tok-3c1d";

inline SendContent text(std::string t) {
  SendContent c;
  c.Text = std::move(t);
  return c;
}

inline std::string show(const Status& s) { return s.ok() ? "<accepted>" : s.error().text; }

inline bool startsWith(const Status& s, std::string_view prefix) {
  return !s.ok() && s.error().text.starts_with(prefix);
}

inline ReplyRunnerOptions through(const chatsim::ChatSim& sim, std::string proxyUrl, std::string token = kToken) {
  return ReplyRunnerOptions{.endpoint = {.host = kHost},
                            .token = std::move(token),
                            .proxy = net::ProxyEnvironment{std::move(proxyUrl), ""},
                            .trust = net::TrustStore{sim.caFile(), ""}};
}

class SendTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(sim_, test_support::IsOk()); }

  ReplyRunnerOptions options(std::string token = kToken) { return through(sim_, sim_.httpProxyUrl(), std::move(token)); }

  // Every answer from now on accepts, after `delay`.
  void answerAfter(std::chrono::milliseconds delay) {
    chatsim::Reply r = chatsim::Reply::accept();
    r.delay = delay;
    sim_.setDefaultReply(r);
  }

  Status post(ReplyRunner& runner, std::string msg = "pong") {
    return sendMessageToChat(runner, "c1", 2, 1, text(std::move(msg)));
  }

  // The same post, waited for with its outcome, which `tally` has counted by
  // then (tally's other jobs ended too).
  static Verdict postTallied(ReplyRunner& runner, ReplyTally& tally, std::string msg = "pong") {
    std::promise<Verdict> verdict;
    auto got = verdict.get_future();
    runner.submit(ReplyJob{"c1", 2, 1, text(std::move(msg))},
                  tally.track([&verdict](Verdict v) { verdict.set_value(std::move(v)); }));
    Verdict v = got.get();
    tally.drain();
    return v;
  }

  chatsim::ChatSim sim_;
};

}  // namespace tallybot
