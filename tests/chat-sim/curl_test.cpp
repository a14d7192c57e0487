// The proxies, the TLS side and the send API, driven by the curl program.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bot_process.h"
#include "chat_sim.h"
#include "is_ok.h"

using test_support::IsOk;

using namespace std::chrono_literals;
using chatsim::ChatSim;
using chatsim::Reply;

namespace {

struct CurlResult {
  int exitCode = -1;
  std::string httpCode;     // per transfer, joined by ','
  std::string connectCode;  // the proxy's answer to CONNECT in the first transfer
  std::string body;
  std::string stderrText;
};

// Runs curl with the proxy environment scrubbed; the body lands in a file
// of the run's working dir.
CurlResult runCurl(std::vector<std::string> args) {
  std::vector<std::string> all = {"-sS", "--max-time", "10", "-o", "body.bin", "-w", "%{http_code}:%{http_connect},"};
  all.insert(all.end(), args.begin(), args.end());
  chatsim::BotProcess curl({.binary = CURL_PROGRAM, .args = all, .proxy = chatsim::ProxyChoice::kNone});
  CurlResult r;
  if (!curl.ok()) {
    r.stderrText = curl.error();
    return r;
  }
  auto status = curl.waitForExit(20s);
  if (!status) return r;
  r.exitCode = status->exited ? status->code : 128 + status->signal;
  std::string out = curl.stdoutText();
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t comma = out.find(',', pos);
    std::string item = out.substr(pos, comma - pos);
    if (!r.httpCode.empty()) r.httpCode += ",";
    r.httpCode += item.substr(0, item.find(':'));
    if (pos == 0) r.connectCode = item.substr(item.find(':') + 1);
    pos = comma == std::string::npos ? out.size() : comma + 1;
  }
  r.stderrText = curl.stderrText();
  std::ifstream f(curl.workDir() + "/body.bin", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  r.body = ss.str();
  return r;
}

const std::string kSendUrl = "https://api.chat.invalid/v1/msg/send-message";

std::string socks5h(const ChatSim& sim) {
  std::string url = sim.socks5ProxyUrl();
  return "socks5h" + url.substr(6);
}

}  // namespace

// Both proxies, with and without credentials, lead to the same send API; the
// tunnel records say how the client came in.
TEST(ChatSimCurl, ProxiesTunnelToTheSendApi) {
  struct Case {
    std::string name;
    chatsim::Options options;
    bool socks;
    std::string proxyUserInfo;  // what curl offers
    int curlExit;
    std::string httpCode;  // for CONNECT, the proxy's answer when it refuses
    bool granted;
  };
  chatsim::Credentials creds{"bot", "s3cr:t"};
  std::vector<Case> cases = {
      {"connect, open", {}, false, "", 0, "200", true},
      {"connect, credentials demanded and given", {.connectCredentials = creds}, false, "bot:s3cr%3At", 0, "200", true},
      {"connect, credentials demanded, wrong", {.connectCredentials = creds}, false, "bot:nope", 56, "407", false},
      {"connect, credentials demanded, none", {.connectCredentials = creds}, false, "", 56, "407", false},
      {"connect, credentials offered, not needed", {}, false, "x:y", 0, "200", true},
      {"socks5, open", {}, true, "", 0, "200", true},
      {"socks5, credentials demanded and given", {.socksCredentials = creds}, true, "bot:s3cr%3At", 0, "200", true},
      {"socks5, credentials demanded, wrong", {.socksCredentials = creds}, true, "bot:nope", 97, "000", false},
      {"socks5, credentials demanded, none", {.socksCredentials = creds}, true, "", 97, "000", false},
      {"connect, tunnels refused", {.refuseTunnels = true}, false, "", 56, "403", false},
      {"connect, refused with an error page", {.refuseTunnels = true, .refusalPages = true}, false, "", 56, "403",
       false},
      {"socks5, tunnels refused", {.refuseTunnels = true}, true, "", 97, "000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSim sim(c.options);
    ASSERT_THAT(sim, IsOk());
    std::string port = std::to_string(c.socks ? sim.socks5ProxyPort() : sim.httpProxyPort());
    std::string proxy = std::string(c.socks ? "socks5h://" : "http://") +
                        (c.proxyUserInfo.empty() ? "" : c.proxyUserInfo + "@") + "127.0.0.1:" + port;
    auto r = runCurl({"--proxy", proxy, "--cacert", sim.caFile(), "-X", "POST", "--data-binary", "hello",
                      "-H", "Content-Type: application/x-protobuf", kSendUrl});
    EXPECT_EQ(r.exitCode, c.curlExit) << r.stderrText;
    EXPECT_EQ(c.granted || c.socks ? r.httpCode : r.connectCode, c.httpCode);
    auto tunnels = sim.records().tunnels;
    ASSERT_GE(tunnels.size(), 1u);
    EXPECT_EQ(tunnels.back().granted, c.granted) << tunnels.back().refusal;
    EXPECT_EQ(tunnels.back().kind, c.socks ? chatsim::TunnelKind::kSocks5 : chatsim::TunnelKind::kConnect);
    if (c.granted) {
      EXPECT_EQ(r.body, chatsim::encodeSendMessageResp(1));
      EXPECT_EQ(r.body, std::string("\x0a\x02\x10\x01", 4));
      const auto& t = tunnels.back();
      EXPECT_EQ(t.host, "api.chat.invalid");
      EXPECT_EQ(t.port, 443);
      EXPECT_EQ(t.sni, "api.chat.invalid");
      EXPECT_EQ(t.hostHeader, "api.chat.invalid");
      EXPECT_TRUE(t.tlsEstablished);
      EXPECT_EQ(t.addressType, c.socks ? "domain" : "authority");
      auto reqs = sim.records().requests;
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "POST");
      EXPECT_EQ(reqs[0].body, "hello");
      EXPECT_EQ(reqs[0].replyStatus, 200);
    } else {
      EXPECT_TRUE(sim.records().requests.empty());
      EXPECT_FALSE(tunnels.back().refusal.empty());
    }
    if (!c.proxyUserInfo.empty() && c.name.find("none") == std::string::npos) {
      ASSERT_TRUE(tunnels.front().credentials.has_value());
      EXPECT_EQ(tunnels.front().credentials->user, c.proxyUserInfo.substr(0, c.proxyUserInfo.find(':')));
    }
    EXPECT_TRUE(sim.records().violations.empty());
  }
}

// The proxy URLs the sim hands out carry the credentials it demands.
TEST(ChatSimCurl, ProxyUrlsWorkAsGiven) {
  ChatSim sim({.connectCredentials = chatsim::Credentials{"u ser", "p@ss"},
               .socksCredentials = chatsim::Credentials{"v", "w"}});
  ASSERT_THAT(sim, IsOk());
  EXPECT_EQ(sim.httpProxyUrl(), "http://u%20ser:p%40ss@127.0.0.1:" + std::to_string(sim.httpProxyPort()));
  for (const std::string& proxy : {sim.httpProxyUrl(), socks5h(sim)}) {
    SCOPED_TRACE(proxy);
    auto r = runCurl({"--proxy", proxy, "--cacert", sim.caFile(), "-d", "x", kSendUrl});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.httpCode, "200");
  }
}

// SOCKS5 address types: a domain name, IPv4 and IPv6 literals; the leaf
// certificate names what was asked for.
TEST(ChatSimCurl, Socks5AddressTypes) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  std::string plain = "socks5://127.0.0.1:" + std::to_string(sim.socks5ProxyPort());
  struct Case {
    std::string url;
    std::string proxy;
    std::string type;
    std::string host;
  };
  std::vector<Case> cases = {
      {kSendUrl, socks5h(sim), "domain", "api.chat.invalid"},
      {"https://127.0.0.9/v1/msg/send-message", plain, "ipv4", "127.0.0.9"},
      {"https://[::1]/v1/msg/send-message", plain, "ipv6", "::1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    auto r = runCurl({"--proxy", cases[i].proxy, "--cacert", sim.caFile(), "-d", "x", cases[i].url});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.httpCode, "200");
    auto t = sim.records().tunnels.at(i);
    EXPECT_EQ(t.addressType, cases[i].type);
    EXPECT_EQ(t.host, cases[i].host);
    EXPECT_TRUE(t.tlsEstablished) << t.tlsError;
  }
}

// Certificates: trusted only through the private CA, for the requested name;
// the knobs make each of the classic failures.
TEST(ChatSimCurl, CertificateChecks) {
  struct Case {
    std::string name;
    chatsim::CertMode mode;
    bool trustCa;
    int curlExit;
  };
  std::vector<Case> cases = {
      {"trusted", chatsim::CertMode::kValid, true, 0},
      {"CA not trusted", chatsim::CertMode::kValid, false, 60},
      {"wrong name", chatsim::CertMode::kWrongName, true, 60},
      {"other CA", chatsim::CertMode::kOtherCa, true, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSim sim({.certMode = c.mode});
    ASSERT_THAT(sim, IsOk());
    std::vector<std::string> args = {"--proxy", sim.httpProxyUrl(), "-d", "x", kSendUrl};
    // Not trusting the CA: an empty bundle of our own, so the system roots do not matter.
    args.insert(args.begin(), {"--cacert", c.trustCa ? sim.caFile() : sim.otherCaFile()});
    auto r = runCurl(args);
    EXPECT_EQ(r.exitCode, c.curlExit) << r.stderrText;
    auto t = sim.records().tunnels.at(0);
    if (c.curlExit == 0) {
      EXPECT_TRUE(t.tlsEstablished) << t.tlsError;
    }
    // An unknown issuer fails the handshake on the server side too; a wrong
    // name is noticed by curl after the handshake.
    // curl may exit before chat-sim has recorded its side.
    if (c.mode != chatsim::CertMode::kWrongName && c.curlExit != 0) {
      EXPECT_TRUE(sim.waitFor([](const chatsim::Records& rec) {
        return !rec.tunnels.empty() && !rec.tunnels[0].tlsError.empty();
      }, 10s));
    }
    if (c.curlExit != 0) {
      EXPECT_TRUE(sim.records().requests.empty());
    }
  }
  // The other CA's file really is a CA: with it trusted, the other-CA leaf passes.
  ChatSim sim({.certMode = chatsim::CertMode::kOtherCa});
  ASSERT_TRUE(sim.ok());
  auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.otherCaFile(), "-d", "x", kSendUrl});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
}

// Scripted answers come out in order, one per request, then the default.
TEST(ChatSimCurl, ScriptedRepliesInOrder) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  sim.scriptReply(Reply::httpStatus(401, "denied"));
  sim.scriptReply(Reply::refuse(0, "two words"));
  Reply custom = Reply::httpStatus(204);
  custom.headers = {{"X-Extra", "1"}};
  sim.scriptReply(custom);
  sim.setDefaultReply(Reply::httpStatus(503, "later"));
  EXPECT_EQ(sim.pendingReplies(), 3u);
  struct Expect {
    std::string code;
    std::string body;
  };
  std::vector<Expect> expected = {
      {"401", "denied"}, {"200", chatsim::encodeSendMessageResp(0, "two words")}, {"204", ""}, {"503", "later"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "-d", "x", kSendUrl});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.httpCode, expected[i].code);
    EXPECT_EQ(r.body, expected[i].body);
  }
  EXPECT_EQ(sim.pendingReplies(), 0u);
  ASSERT_TRUE(sim.waitForRequests(4, 1s));
  auto reqs = sim.records().requests;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].index, i);
    EXPECT_EQ(reqs[i].replyStatus, std::stoi(expected[i].code));
  }
}

// Headers are recorded in order and original case; a protobuf body is decoded.
TEST(ChatSimCurl, RecordsRequestsExactly) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  chatsim::SendMessageFields f;
  // A SendMessageSend: MsgId "m", ChatId "c1", ChatType 2, Data{Text "pong"}, ContentType 1.
  std::string body("\x12\x01m\x1a\x02" "c1\x20\x02\x2a\x06\x0a\x04pong\x30\x01", 19);
  std::string bodyFile = sim.caFile() + ".body";
  std::ofstream(bodyFile, std::ios::binary) << body;
  auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "-H", "Content-Type: application/x-protobuf",
                    "-H", "Token: abc", "-H", "X-Mixed-CASE: v", "--data-binary", "@" + bodyFile,
                    kSendUrl + "?q=1"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  auto reqs = sim.records().requests;
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.target, "/v1/msg/send-message?q=1");
  EXPECT_EQ(q.path, "/v1/msg/send-message");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.header("token"), "abc");
  EXPECT_EQ(q.header("content-length"), "19");
  std::vector<std::string> names;
  for (const auto& h : q.headers) names.push_back(h.name);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Host"), pos("Content-Type"));
  EXPECT_LT(pos("Token"), pos("X-Mixed-CASE"));
  EXPECT_LT(pos("X-Mixed-CASE"), static_cast<long>(names.size()));
  ASSERT_TRUE(q.send.has_value()) << q.decodeError;
  EXPECT_EQ(q.send->msgId, "m");
  EXPECT_EQ(q.send->chatId, "c1");
  EXPECT_EQ(q.send->chatType, 2u);
  EXPECT_TRUE(q.send->hasData);
  EXPECT_EQ(q.send->text, "pong");
  EXPECT_EQ(q.send->contentType, 1u);
}

// Connection ids tell reuse from new connections; unknown paths get 404.
TEST(ChatSimCurl, ConnectionReuseAndNotFound) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), kSendUrl, "-o", "/dev/null", kSendUrl,
                    "-o", "/dev/null", "https://api.chat.invalid/elsewhere"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.httpCode, "200,200,404");
  runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), kSendUrl});
  auto reqs = sim.records().requests;
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(reqs[1].connection, reqs[2].connection);
  EXPECT_NE(reqs[2].connection, reqs[3].connection);
  EXPECT_EQ(reqs[2].replyStatus, 404);
  EXPECT_EQ(sim.records().tunnels.size(), 2u);
}

// A redirect chain: 302 turns the POST into a GET, 307 keeps the POST.
TEST(ChatSimCurl, RedirectChains) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  sim.scriptReply(Reply::redirect(307, "/v1/msg/send-message?hop=1"));
  sim.scriptReply(Reply::redirect(302, "https://api.chat.invalid/v1/msg/send-message?hop=2"));
  auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "-L", "-d", "payload", kSendUrl});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.httpCode, "200");
  auto reqs = sim.records().requests;
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v1/msg/send-message?hop=1");
  EXPECT_EQ(reqs[1].body, "payload");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].target, "/v1/msg/send-message?hop=2");
  EXPECT_EQ(reqs[2].body, "");
}

// Slow and broken answers: a delay before the head, a body cut off and held.
TEST(ChatSimCurl, DelayAndCutBody) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  std::vector<std::string> base = {"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "-d", "x"};

  Reply slow;
  slow.delay = 3s;
  sim.scriptReply(slow);
  auto start = std::chrono::steady_clock::now();
  auto args = base;
  args.insert(args.end(), {"--max-time", "1", kSendUrl});
  auto r = runCurl(args);
  EXPECT_EQ(r.exitCode, 28) << r.stderrText;  // time-out
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  ASSERT_EQ(sim.records().requests.size(), 1u);  // recorded on arrival, before the delay

  Reply held = Reply::httpStatus(200, "0123456789");
  held.cutAfter = 4;
  held.holdFor = 300ms;
  sim.scriptReply(held);
  start = std::chrono::steady_clock::now();
  args = base;
  args.push_back(kSendUrl);
  r = runCurl(args);
  EXPECT_EQ(r.exitCode, 18) << r.stderrText;  // partial file
  EXPECT_EQ(r.body, "0123");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Held open without a limit: only the client's time-out ends it.
  held.holdFor.reset();
  sim.scriptReply(held);
  args = base;
  args.insert(args.end(), {"--max-time", "1", kSendUrl});
  r = runCurl(args);
  EXPECT_EQ(r.exitCode, 28) << r.stderrText;
  EXPECT_EQ(r.body, "0123");
}

// The proxy itself: non-443 ports are refused, a plain-HTTP proxy request is a
// violation, and a stalled tunnel answer makes the client time out.
TEST(ChatSimCurl, ProxyEdges) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "https://api.chat.invalid:8443/x"});
  EXPECT_EQ(r.connectCode, "403");
  EXPECT_EQ(sim.records().tunnels.at(0).port, 8443);
  EXPECT_FALSE(sim.records().tunnels.at(0).granted);

  r = runCurl({"--proxy", sim.httpProxyUrl(), "http://api.chat.invalid/x"});
  EXPECT_EQ(r.httpCode, "405");
  auto v = sim.records().violations;
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].area, chatsim::ViolationArea::kProxy);
  EXPECT_NE(v[0].what.find("not CONNECT"), std::string::npos) << v[0].what;

  for (auto stall : {chatsim::HandshakeStall::kTunnel, chatsim::HandshakeStall::kTls}) {
    sim.change({.handshakeStall = stall});
    for (const std::string& proxy : {sim.httpProxyUrl(), socks5h(sim)}) {
      SCOPED_TRACE(proxy);
      r = runCurl({"--proxy", proxy, "--cacert", sim.caFile(), "--max-time", "1", kSendUrl});
      EXPECT_EQ(r.exitCode, 28) << r.stderrText;
    }
  }
}

// The upgrade is checked like a strict server would: a request without a key
// is refused with 400 and recorded.
TEST(ChatSimCurl, BadUpgradeIsRefused) {
  ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  auto r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "-H", "Upgrade: websocket", "-H",
                    "Connection: Upgrade", "-H", "Origin: https://x", "https://gateway.chat.invalid/ws"});
  EXPECT_EQ(r.httpCode, "400");
  std::string all;
  for (const auto& v : sim.records().violations) {
    EXPECT_EQ(v.area, chatsim::ViolationArea::kHandshake);
    all += v.what + "\n";
  }
  EXPECT_NE(all.find("Sec-WebSocket-Key"), std::string::npos) << all;
  EXPECT_NE(all.find("Sec-WebSocket-Version"), std::string::npos) << all;
  EXPECT_NE(all.find("Origin"), std::string::npos) << all;
  EXPECT_TRUE(sim.records().gatewayConnections.empty());
  ASSERT_EQ(sim.records().requests.size(), 1u);
  EXPECT_EQ(sim.records().requests[0].replyStatus, 400);

  r = runCurl({"--proxy", sim.httpProxyUrl(), "--cacert", sim.caFile(), "https://gateway.chat.invalid/ws"});
  EXPECT_EQ(r.httpCode, "426");
}
