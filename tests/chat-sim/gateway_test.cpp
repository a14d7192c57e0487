// The gateway, driven by a Beast WebSocket client through the CONNECT proxy.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_sim.h"
#include "is_ok.h"

using test_support::IsOk;

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using chatsim::ChatSim;
using chatsim::EventKind;

namespace {

constexpr const char* kHost = "gateway.chat.invalid";

// A small synchronous-looking client: each step runs the io_context for at
// most a deadline, so a silent server fails the step instead of the test run.
class WsClient {
 public:
  enum class Stage { kNone, kProxy, kTls, kUpgrade };

  explicit WsClient(const ChatSim& sim) : sim_(sim) {
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    ssl_.load_verify_file(sim.caFile());
    ws_.emplace(ioc_, ssl_);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
  }

  // Connects through the CONNECT proxy; the stage that failed, if any.
  Stage connect(std::chrono::milliseconds deadline = 5s) {
    auto& sock = beast::get_lowest_layer(*ws_);
    boost::system::error_code ec;
    sock.socket().connect({asio::ip::make_address("127.0.0.1"), sim_.httpProxyPort()}, ec);
    if (ec) return Stage::kProxy;
    std::string req = std::string("CONNECT ") + kHost + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n";
    if (run([&](auto h) { asio::async_write(sock, asio::buffer(req), h); }, deadline)) return Stage::kProxy;
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (run([&](auto h) { asio::async_read(sock, asio::buffer(&c, 1), h); }, deadline)) return Stage::kProxy;
      head.push_back(c);
    }
    proxyAnswer = head.substr(0, head.find("\r\n"));
    if (proxyAnswer.find(" 200 ") == std::string::npos) return Stage::kProxy;

    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), kHost);
    ws_->next_layer().set_verify_callback(asio::ssl::host_name_verification(kHost));
    if (run([&](auto h) { ws_->next_layer().async_handshake(asio::ssl::stream_base::client, h); }, deadline))
      return Stage::kTls;
    if (run([&](auto h) { ws_->async_handshake(kHost, "/ws", h); }, deadline)) return Stage::kUpgrade;
    return Stage::kNone;
  }

  struct Message {
    boost::system::error_code ec;
    bool binary = false;
    std::string data;
  };
  Message read(std::chrono::milliseconds deadline = 5s) {
    beast::flat_buffer buf;
    Message m;
    m.ec = run([&](auto h) { ws_->async_read(buf, h); }, deadline);
    m.binary = ws_->got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }
  boost::system::error_code writeText(const std::string& text) {
    ws_->text(true);
    return run([&](auto h) { ws_->async_write(asio::buffer(text), h); }, 5s);
  }
  boost::system::error_code ping(const std::string& payload) {
    return run([&](auto h) { ws_->async_ping(websocket::ping_data(payload.c_str()), h); }, 5s);
  }
  // Bytes straight onto the TLS stream, below the WebSocket layer.
  boost::system::error_code writeRaw(const std::string& bytes) {
    return run([&](auto h) { asio::async_write(ws_->next_layer(), asio::buffer(bytes), h); }, 5s);
  }
  boost::system::error_code close(std::uint16_t code) {
    return run([&](auto h) { ws_->async_close(websocket::close_reason(code), h); }, 5s);
  }
  websocket::close_reason closeReason() const { return ws_->reason(); }

  std::string proxyAnswer;
  boost::system::error_code lastError;
  std::vector<std::string> pings;

 private:
  template <class Start>
  boost::system::error_code run(Start start, std::chrono::milliseconds deadline) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run_for(deadline);
    if (!result) {
      beast::get_lowest_layer(*ws_).close();
      ioc_.restart();
      ioc_.run_for(1s);
      result = asio::error::timed_out;
    }
    lastError = *result;
    return *result;
  }

  const ChatSim& sim_;
  asio::io_context ioc_;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
};

// A masked client frame with an all-zero key, so the payload stays readable.
std::string clientFrame(std::uint8_t b0, const std::string& payload, bool mask = true) {
  std::string f(1, static_cast<char>(b0));
  std::uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  if (mask) f.append(4, '\0');
  return f + payload;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(sim, IsOk()); }
  ChatSim sim;
};

}  // namespace

// A clean client: upgrade recorded with its headers, messages both ways, no
// violation.
TEST_F(GatewayTest, HandshakeAndMessagesBothWays) {
  WsClient client(sim);
  ASSERT_EQ(client.connect(), WsClient::Stage::kNone) << client.lastError.message() << " " << client.proxyAnswer;
  ASSERT_TRUE(sim.waitForConnection(1, 2s));
  auto conns = sim.records().gatewayConnections;
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].open);
  EXPECT_EQ(conns[0].target, "/ws");
  EXPECT_EQ(chatsim::findHeader(conns[0].headers, "host"), kHost);
  EXPECT_EQ(chatsim::findHeader(conns[0].headers, "sec-websocket-version"), "13");
  EXPECT_EQ(sim.currentConnection(), 0u);
  auto tunnel = sim.records().tunnels.at(conns[0].tunnel);
  EXPECT_EQ(tunnel.sni, kHost);
  EXPECT_EQ(tunnel.hostHeader, kHost);

  ASSERT_FALSE(client.writeText(R"({"cmd":"login"})"));
  ASSERT_TRUE(sim.waitForMessages(1, 2s));
  auto ev = sim.records().events.at(0);
  EXPECT_EQ(ev.kind, EventKind::kText);
  EXPECT_EQ(ev.payload, R"({"cmd":"login"})");
  EXPECT_EQ(ev.connection, 0u);
  EXPECT_EQ(ev.frames, 1u);

  ASSERT_TRUE(sim.pushChatMessage({.chatId = "c1", .chatType = 2, .text = "ping"}));
  ASSERT_TRUE(sim.pushText("hello"));
  std::string marker(chatsim::kRejectionMarker);
  ASSERT_TRUE(sim.pushBinary(marker));
  auto m = client.read();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_TRUE(m.binary);
  EXPECT_NE(m.data.find("push_message"), std::string::npos);
  EXPECT_NE(m.data.find("ping"), std::string::npos);
  m = client.read();
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, "hello");
  m = client.read();
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, std::string("\xE6\x95\xB0\xE6\x8D\xAE\xE4\xB8\x8D\xE5\x90\x88"));

  // A big message takes the 64-bit length form.
  std::string big(70000, 'z');
  ASSERT_TRUE(sim.pushBinary(big));
  m = client.read();
  EXPECT_EQ(m.data, big);

  ASSERT_FALSE(client.ping("are you there"));
  ASSERT_TRUE(sim.waitForEvents(2, 2s));
  EXPECT_EQ(sim.records().events.at(1).kind, EventKind::kPing);
  EXPECT_EQ(sim.records().events.at(1).payload, "are you there");
  EXPECT_TRUE(sim.records().violations.empty()) << sim.records().violations[0].what;
}

// Fragments with a ping between them arrive as one message; the client's
// automatic pong is recorded with the ping's payload.
TEST_F(GatewayTest, FragmentsAndPings) {
  WsClient client(sim);
  ASSERT_EQ(client.connect(), WsClient::Stage::kNone);
  ASSERT_TRUE(sim.waitForConnection(1, 2s));
  ASSERT_TRUE(sim.pushFragmented(chatsim::Opcode::kBinary, {"ab", "cd", "ef"}, "mid"));
  auto m = client.read();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, "abcdef");
  ASSERT_EQ(client.pings.size(), 1u);
  EXPECT_EQ(client.pings[0], "mid");

  ASSERT_TRUE(sim.ping("p2"));
  ASSERT_TRUE(sim.pushText("after"));
  m = client.read();
  EXPECT_EQ(m.data, "after");
  ASSERT_TRUE(sim.waitForEvents(2, 2s));
  auto ev = sim.records().events;
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, EventKind::kPong);
  EXPECT_EQ(ev[0].payload, "mid");
  EXPECT_EQ(ev[1].kind, EventKind::kPong);
  EXPECT_EQ(ev[1].payload, "p2");

  // Fragments from the client are joined too.
  ASSERT_FALSE(client.writeRaw(clientFrame(0x01, "he") + clientFrame(0x00, "l") + clientFrame(0x80, "lo")));
  ASSERT_TRUE(sim.waitForMessages(1, 2s));
  EXPECT_EQ(sim.records().events.back().payload, "hello");
  EXPECT_EQ(sim.records().events.back().frames, 3u);
  EXPECT_TRUE(sim.records().violations.empty());
}

// Ending a connection: a close with a code (answered by the client), a drop
// without one; each is recorded with why it ended.
TEST_F(GatewayTest, CloseAndDrop) {
  {
    WsClient client(sim);
    ASSERT_EQ(client.connect(), WsClient::Stage::kNone);
    ASSERT_TRUE(sim.waitForConnection(1, 2s));
    ASSERT_TRUE(sim.close(4000, "bye"));
    auto m = client.read();
    EXPECT_EQ(m.ec, websocket::error::closed);
    EXPECT_EQ(client.closeReason().code, 4000);
    EXPECT_EQ(client.closeReason().reason, "bye");
    ASSERT_TRUE(sim.waitForDisconnect(0, 2s));
    auto ev = sim.records().events;
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::kClose);
    EXPECT_EQ(ev[0].closeCode, 4000);
    EXPECT_EQ(sim.records().gatewayConnections[0].endReason, "close handshake done");
    EXPECT_FALSE(sim.pushText("late", 0));  // nothing goes to a closed connection
  }
  {
    WsClient client(sim);
    ASSERT_EQ(client.connect(), WsClient::Stage::kNone);
    ASSERT_TRUE(sim.waitForConnection(2, 2s));
    EXPECT_EQ(sim.currentConnection(), 1u);
    ASSERT_TRUE(sim.dropConnection());
    auto m = client.read();
    EXPECT_TRUE(m.ec);
    EXPECT_NE(m.ec, websocket::error::closed);  // no close frame came
    ASSERT_TRUE(sim.waitForDisconnect(1, 2s));
    EXPECT_EQ(sim.records().gatewayConnections[1].endReason, "dropped by chat-sim");
  }
  // The client closes first: the sim answers with the same code.
  {
    WsClient client(sim);
    ASSERT_EQ(client.connect(), WsClient::Stage::kNone);
    ASSERT_TRUE(sim.waitForConnection(3, 2s));
    EXPECT_FALSE(client.close(1001)) << client.lastError.message();  // needs the answer and a clean TLS end
    EXPECT_EQ(client.closeReason().code, 1001);
    ASSERT_TRUE(sim.waitForDisconnect(2, 2s));
    EXPECT_EQ(sim.records().events.back().closeCode, 1001);
  }
  EXPECT_FALSE(sim.currentConnection().has_value());
  EXPECT_FALSE(sim.pushText("nobody"));
}

// A stalled gateway reads nothing until it is released; nothing is lost.
TEST_F(GatewayTest, StallStopsReading) {
  WsClient client(sim);
  ASSERT_EQ(client.connect(), WsClient::Stage::kNone);
  ASSERT_TRUE(sim.waitForConnection(1, 2s));
  sim.stall(true);
  ASSERT_FALSE(client.writeText("one"));
  ASSERT_FALSE(client.writeText("two"));
  EXPECT_FALSE(sim.waitForMessages(1, 300ms));
  sim.stall(false);
  ASSERT_TRUE(sim.waitForMessages(2, 2s));
  EXPECT_EQ(sim.records().events[0].payload, "one");
  EXPECT_EQ(sim.records().events[1].payload, "two");
}

// Faults of the client's framing are flagged, each with its own text.
TEST_F(GatewayTest, FlagsClientFramingFaults) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string violation;
  };
  std::vector<Case> cases = {
      {"unmasked", clientFrame(0x81, "hi", false), "unmasked client frame"},
      {"rsv1 set", clientFrame(0xC1, "hi"), "RSV bits"},
      {"reserved opcode", clientFrame(0x83, ""), "reserved opcode 3"},
      {"fragmented ping", clientFrame(0x09, ""), "fragmented control frame"},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), "control frame payload of 126 bytes"},
      {"stray continuation", clientFrame(0x80, "x"), "continuation frame without a message"},
      {"long form for a short length", std::string("\x82\xFE\x00\x05\0\0\0\0hello", 13), "not in the shortest form"},
      {"invalid close code", clientFrame(0x88, std::string("\x03\xED", 2)), "close code 1005"},
      {"text not UTF-8", clientFrame(0x81, "\xFF"), "not valid UTF-8"},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       "new data frame inside a fragmented message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSim fresh;
    ASSERT_TRUE(fresh.ok());
    WsClient client(fresh);
    ASSERT_EQ(client.connect(), WsClient::Stage::kNone);
    ASSERT_FALSE(client.writeRaw(c.bytes));
    ASSERT_TRUE(fresh.waitForViolations(1, 2s));
    auto v = fresh.records().violations;
    ASSERT_EQ(v.size(), 1u) << v[0].what << " / " << v.back().what;
    EXPECT_EQ(v[0].area, chatsim::ViolationArea::kFrame);
    EXPECT_EQ(v[0].connection, 0u);
    EXPECT_NE(v[0].what.find(c.violation), std::string::npos) << v[0].what;
  }
}

// The knobs make each handshake stage fail the way a client must notice.
TEST(GatewayKnobs, HandshakeFailures) {
  using Stage = WsClient::Stage;
  struct Case {
    std::string name;
    chatsim::Options options;
    Stage failsAt;
  };
  std::vector<Case> cases = {
      {"tunnel refused", {.refuseTunnels = true}, Stage::kProxy},
      {"proxy wants credentials", {.connectCredentials = chatsim::Credentials{"u", "p"}}, Stage::kProxy},
      {"certificate for another name", {.certMode = chatsim::CertMode::kWrongName}, Stage::kTls},
      {"certificate from another CA", {.certMode = chatsim::CertMode::kOtherCa}, Stage::kTls},
      {"upgrade answered 403", {.upgradeStatus = 403}, Stage::kUpgrade},
      {"wrong accept key", {.wrongAcceptKey = true}, Stage::kUpgrade},
      {"tunnel answer never comes", {.handshakeStall = chatsim::HandshakeStall::kTunnel}, Stage::kProxy},
      {"TLS never completes", {.handshakeStall = chatsim::HandshakeStall::kTls}, Stage::kTls},
      {"upgrade never answered", {.handshakeStall = chatsim::HandshakeStall::kUpgrade}, Stage::kUpgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSim sim(c.options);
    ASSERT_TRUE(sim.ok());
    WsClient client(sim);
    EXPECT_EQ(client.connect(500ms), c.failsAt) << client.lastError.message() << " " << client.proxyAnswer;
  }
  // Knobs changed at run time apply to the next connection.
  ChatSim sim;
  ASSERT_TRUE(sim.ok());
  sim.change({.upgradeStatus = 503});
  WsClient refused(sim);
  EXPECT_EQ(refused.connect(), Stage::kUpgrade);
  sim.change({.upgradeStatus = 101});
  WsClient accepted(sim);
  EXPECT_EQ(accepted.connect(), Stage::kNone);
  ASSERT_TRUE(sim.waitForConnection(1, 2s));
  EXPECT_EQ(sim.records().requests.at(0).replyStatus, 503);
}

// Several connections: pushes go to the one asked for, the newest by default.
TEST_F(GatewayTest, PushTargetsAConnection) {
  WsClient first(sim), second(sim);
  ASSERT_EQ(first.connect(), WsClient::Stage::kNone);
  ASSERT_EQ(second.connect(), WsClient::Stage::kNone);
  ASSERT_TRUE(sim.waitForConnection(2, 2s));
  ASSERT_TRUE(sim.pushText("to first", 0));
  ASSERT_TRUE(sim.pushText("to newest"));
  EXPECT_EQ(first.read().data, "to first");
  EXPECT_EQ(second.read().data, "to newest");
  EXPECT_FALSE(sim.pushText("nowhere", 7));
}

// Many accounts on one chat-sim: each connection is found by the account its
// login frame names, pushes reach only that one, and a closed one is no longer found.
TEST(GatewayAccounts, ConnectionsFoundByTheirLogin) {
  ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  constexpr int kAccounts = 3;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kAccounts; ++i) {
    clients.push_back(std::make_unique<WsClient>(sim));
    ASSERT_EQ(clients.back()->connect(), WsClient::Stage::kNone);
  }
  EXPECT_FALSE(sim.connectionOf("u-0").has_value()) << "no login yet";
  // Logged in out of connection order, one of them with an escaped quote.
  const std::vector<std::string> users = {"u-0", "u-\"1\"", "u-2"};
  for (int i : {2, 0, 1}) {
    std::string escaped = i == 1 ? "u-\\\"1\\\"" : users[i];
    ASSERT_FALSE(clients[i]->writeText(R"({"seq":"s","cmd":"login","data":{"userId":")" + escaped +
                                       R"(","token":"t","platform":"p","deviceId":"d"}})"));
  }
  ASSERT_TRUE(sim.waitForMessages(kAccounts, 5s));
  EXPECT_EQ(sim.accountsLoggedIn(), 3u);
  for (int i = 0; i < kAccounts; ++i) {
    SCOPED_TRACE(users[i]);
    auto conn = sim.connectionOf(users[i]);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(*conn, static_cast<std::size_t>(i));
    EXPECT_EQ(sim.records().gatewayConnections[*conn].userId, users[i]);
    ASSERT_TRUE(sim.pushText("for " + users[i], *conn));
    auto m = clients[i]->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_EQ(m.data, "for " + users[i]);
  }
  // A later message naming another user does not move the account.
  ASSERT_FALSE(clients[0]->writeText(R"({"cmd":"heartbeat","data":{"userId":"u-2"}})"));
  ASSERT_TRUE(sim.waitForMessages(kAccounts + 1, 5s));
  EXPECT_EQ(sim.connectionOf("u-2"), 2u);

  ASSERT_FALSE(clients[2]->close(1000));
  ASSERT_TRUE(sim.waitForDisconnect(2, 5s));
  EXPECT_FALSE(sim.connectionOf("u-2").has_value());
  EXPECT_EQ(sim.accountsLoggedIn(), 2u);
}
