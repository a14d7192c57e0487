// A pooled connection is closed once it has been idle for 90 s, even when no
// further post comes to notice it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat_sim.h"
#include "loopback_connections.h"
#include "send/send_client.h"

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using testing_support::establishedTo;

TEST(SendIdle, ConnectionClosedAfterNinetySecondsUnused) {
  chatsim::ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  ReplyRunnerOptions o;
  o.endpoint.host = "api.chat.invalid";
  o.token = "tok";
  o.proxy = net::ProxyEnvironment{sim.httpProxyUrl(), ""};
  o.trust = net::TrustStore{sim.caFile(), ""};
  ReplyRunner runner(o);
  SendContent pong;
  pong.Text = "pong";

  ASSERT_TRUE(sendMessageToChat(runner, "c1", 2, 1, pong).ok());
  auto lastUse = std::chrono::steady_clock::now();
  EXPECT_EQ(establishedTo(sim.httpProxyPort()), 1);

  std::this_thread::sleep_until(lastUse + 88s);
  EXPECT_EQ(establishedTo(sim.httpProxyPort()), 1) << "kept while younger than 90 s";
  std::this_thread::sleep_until(lastUse + 92s);
  EXPECT_EQ(establishedTo(sim.httpProxyPort()), 0) << "closed after 90 s unused";

  ASSERT_TRUE(sendMessageToChat(runner, "c1", 2, 1, pong).ok());
  EXPECT_EQ(sim.tunnels().size(), 2u);
}

}  // namespace
}  // namespace tallybot
