// A misbehaving client never takes chat-sim down, and its destructor ends
// every connection, however stuck.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>

#include "bot_process.h"
#include "chat_sim.h"
#include "is_ok.h"

using test_support::IsOk;

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reads until the peer closes; false when it keeps the connection open.
bool readsToEof(tcp::socket& s, int seconds = 2) {
  // The limit applies to each recv, not to the whole loop. When no bytes arrive in time, recv
  // returns -1 with an errno other than ECONNRESET, so a connection still held open gives false
  // rather than hanging the test.
  timeval limit{seconds, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[256];
  ssize_t n;
  while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) {
  }
  // A reset counts as closed too, because a peer that closes with unread input sends RST instead
  // of an orderly end. errno is looked at only when n is negative, where recv has just set it.
  return n == 0 || errno == ECONNRESET;
}

enum class Then { kClose, kReset, kAwaitClose };

// Connects, writes `bytes`, then closes, resets or waits for the sim to close.
void hitAndRun(std::uint16_t port, const std::string& bytes, Then then) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A fatal assertion leaves only this helper, so the caller's loop goes on to its next case.
  ASSERT_FALSE(ec) << ec.message();
  // The error is dropped on purpose, since the sim may close before it has taken all the bytes.
  asio::write(s, asio::buffer(bytes), ec);
  if (then == Then::kAwaitClose) {
    EXPECT_TRUE(readsToEof(s)) << "chat-sim left the connection open";
  }
  // Lingering for zero seconds makes close() drop the connection with RST instead of FIN, so it
  // must be set before the close below.
  if (then == Then::kReset) s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// Returns curl's exit code, so 0 is success, or -1 when curl hasn't ended in 20 s. Its own limit
// of 10 s should end it first. Without --fail curl also exits 0 on an HTTP error status.
int curlOk(const chatsim::ChatSim& sim) {
  chatsim::BotProcess curl({.binary = CURL_PROGRAM,
                            .args = {"-sS", "-o", "/dev/null", "--max-time", "10", "--proxy", sim.httpProxyUrl(),
                                     "--cacert", sim.caFile(), "-d", "x",
                                     "https://api.chat.invalid/v1/msg/send-message"},
                            .proxy = chatsim::ProxyChoice::kNone});
  auto status = curl.waitForExit(20s);
  return status ? status->code : -1;
}

}  // namespace

TEST(ChatSimRobustness, GarbageNeverBreaksIt) {
  chatsim::ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  std::string connect = "CONNECT api.chat.invalid:443 HTTP/1.1\r\nHost: api.chat.invalid:443\r\n\r\n";
  struct Case {
    std::string name;
    bool socks;
    std::string bytes;
    Then then;
  };
  // Strings with NUL bytes are given an explicit length, as a plain literal would end at the first
  // NUL. The cases run in this order against one sim, and a check below depends on their
  // positions.
  std::vector<Case> cases = {
      {"nothing at all", false, "", Then::kClose},
      {"binary noise to CONNECT", false, std::string("\x00\xff\x16\x03\x01\r\n\r\n", 9), Then::kAwaitClose},
      {"half a CONNECT head, reset", false, "CONNECT api.chat.inv", Then::kReset},
      {"CONNECT then no TLS", false, connect + "GET / HTTP/1.1\r\n\r\n", Then::kAwaitClose},
      {"CONNECT then a cut ClientHello", false, connect + std::string("\x16\x03\x01\x02\x00\x01", 6), Then::kReset},
      {"SOCKS4", true, std::string("\x04\x01\x01\xbb\x7f\x00\x00\x01", 8), Then::kAwaitClose},
      {"SOCKS5 greeting cut", true, std::string("\x05\x05\x00", 3), Then::kReset},
      {"SOCKS5 unknown address type", true, std::string("\x05\x01\x00\x05\x01\x00\x07\x00\x00", 9), Then::kAwaitClose},
      {"SOCKS5 bind command", true, std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x01\xbb", 13),
       Then::kAwaitClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hitAndRun(c.socks ? sim.socks5ProxyPort() : sim.httpProxyPort(), c.bytes, c.then);
  }
  // Still serving, and the faults that are the client's are on record.
  EXPECT_EQ(curlOk(sim), 0);
  // Waits until curl's request is on record before the records are read.
  ASSERT_TRUE(sim.waitForRequests(1, 2s));
  bool sawSocks4 = false, sawNoise = false;
  for (const auto& v : sim.records().violations) {
    sawSocks4 = sawSocks4 || v.what.find("SOCKS version 4") != std::string::npos;
    sawNoise = sawNoise || v.what.find("bad CONNECT request") != std::string::npos;
  }
  EXPECT_TRUE(sawSocks4);
  EXPECT_TRUE(sawNoise);
  auto tunnels = sim.records().tunnels;
  // Index 3 is the fourth case, "CONNECT then no TLS", after the silent client, the noise and the
  // half head. A case added before it shifts the index.
  ASSERT_GE(tunnels.size(), 4u);
  EXPECT_FALSE(tunnels[3].tlsError.empty());  // plain HTTP where TLS was due
}

// Connections stuck at every stage, plus a held-open answer: the destructor
// still returns at once.
TEST(ChatSimRobustness, DestructorEndsStuckConnections) {
  // Held by pointer so that reset() can run the destructor at a chosen moment, while the clients
  // are still connected.
  auto sim = std::make_unique<chatsim::ChatSim>();
  ASSERT_TRUE(sim->ok());
  asio::io_context ioc;
  std::vector<tcp::socket> clients;
  auto open = [&](std::uint16_t port, const std::string& bytes) {
    clients.emplace_back(ioc);
    clients.back().connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(clients.back(), asio::buffer(bytes));
  };
  open(sim->httpProxyPort(), "CONNECT api.chat.invalid:443 HTTP/1.1\r\nHost: x\r\n\r\n");  // then silence
  open(sim->socks5ProxyPort(), std::string("\x05\x01", 2));                                // half a greeting
  sim->change({.handshakeStall = chatsim::HandshakeStall::kTunnel});
  open(sim->httpProxyPort(), "CONNECT api.chat.invalid:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Three connections were opened, and the half greeting counts as one. Without this wait the
  // stall could be lifted below before the third has met it.
  ASSERT_TRUE(sim->waitForTunnels(3, 2s));
  sim->change({.handshakeStall = chatsim::HandshakeStall::kNone});
  chatsim::Reply held = chatsim::Reply::httpStatus(200, "0123456789");
  // Three of the ten body bytes go out, which leaves curl waiting for the rest when the destructor
  // runs.
  held.cutAfter = 3;
  sim->scriptReply(held);
  chatsim::BotProcess curl({.binary = CURL_PROGRAM,
                            .args = {"-sS", "-o", "/dev/null", "--max-time", "30", "--proxy", sim->httpProxyUrl(),
                                     "--cacert", sim->caFile(), "-d", "x",
                                     "https://api.chat.invalid/v1/msg/send-message"},
                            .proxy = chatsim::ProxyChoice::kNone});
  ASSERT_TRUE(sim->waitForRequests(1, 10s));
  // Holds the path of the CA file, copied now because sim is null after reset(). The check below
  // expects the destructor to have removed that file.
  std::string caDir = sim->caFile();
  auto start = std::chrono::steady_clock::now();
  sim.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(std::filesystem::exists(caDir));
  // curl sees its connection end instead of waiting out its 30 s.
  auto status = curl.waitForExit(5s);
  ASSERT_TRUE(status.has_value());
  // The answer ended short of its announced length, which curl reports as a failure.
  EXPECT_NE(status->code, 0);
  // The other clients see EOF.
  for (auto& c : clients) EXPECT_TRUE(readsToEof(c)) << "connection still open";
}
