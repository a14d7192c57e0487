// sendMessageToChat and the reply runner against chat-sim: real TLS through
// the real proxies, on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "chat_sim.h"
#include "loopback_connections.h"
#include "send/reply_runner.h"
#include "send/send_client.h"
#include "send/send_transfer.h"
#include "base/text.h"
#include "is_ok.h"

using test_support::IsOk;

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using chatsim::Reply;

constexpr const char* kHost = "api.chat.invalid";
constexpr const char* kToken = "tok-3c1d";

SendContent text(std::string t) {
  SendContent c;
  c.Text = std::move(t);
  return c;
}

std::string show(const Status& s) { return s.ok() ? "<accepted>" : s.error().text; }

bool startsWith(const Status& s, std::string_view prefix) { return !s.ok() && s.error().text.starts_with(prefix); }

ReplyRunnerOptions through(const chatsim::ChatSim& sim, std::string proxyUrl, std::string token = kToken) {
  return ReplyRunnerOptions{.endpoint = {.host = kHost},
                            .token = std::move(token),
                            .proxy = net::ProxyEnvironment{std::move(proxyUrl), ""},
                            .trust = net::TrustStore{sim.caFile(), ""}};
}

// The counter of one outcome.
std::uint64_t countOf(const ReplyCounts& c, ReplyOutcome o) {
  switch (o) {
    case ReplyOutcome::kPosted: return c.posted;
    case ReplyOutcome::kHttpStatus: return c.httpStatus;
    case ReplyOutcome::kApiError: return c.apiError;
    case ReplyOutcome::kTransportError: return c.transportError;
    case ReplyOutcome::kTimedOut: return c.timedOut;
  }
  return 0;
}

std::uint64_t total(const ReplyCounts& c) {
  return c.posted + c.httpStatus + c.apiError + c.transportError + c.timedOut + c.abandoned;
}

// A SendMessageResp accepting the message, padded by its Msg to exactly `size` bytes.
std::string acceptanceOfSize(std::size_t size) {
  std::string msg(size, 'm');
  std::string body = chatsim::encodeSendMessageResp(1, msg);
  msg.resize(size - (body.size() - size));
  return chatsim::encodeSendMessageResp(1, msg);
}

class SendClient : public testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(sim_, IsOk()); }

  ReplyRunnerOptions options(std::string token = kToken) { return through(sim_, sim_.httpProxyUrl(), std::move(token)); }

  // Every answer from now on accepts, after `delay`.
  void answerAfter(std::chrono::milliseconds delay) {
    Reply r = Reply::accept();
    r.delay = delay;
    sim_.setDefaultReply(r);
  }

  Status post(ReplyRunner& runner, std::string msg = "pong") {
    return sendMessageToChat(runner, "c1", 2, 1, text(std::move(msg)));
  }

  chatsim::ChatSim sim_;
};

TEST_F(SendClient, ServiceAnswersBecomeErrorTextsAndCounts) {
  Reply cutAndClosed = Reply::httpStatus(200, "\x0a\x05\x1a\x03" "abc" "\x0a\x02\x10\x01"s);
  cutAndClosed.cutAfter = 7;
  cutAndClosed.holdFor = 50ms;
  Reply late = Reply::accept();
  late.delay = 1500ms;
  const std::string overCap = "发送请求失败: answer body over 65536 bytes";
  constexpr std::uint64_t kHuge = 1536ull << 20;  // 1.5 GiB, far more than anything holds
  using O = ReplyOutcome;
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // "" means accepted; a text ending in ": " is a prefix
    ReplyOutcome outcome;
  };
  const Case cases[] = {
      {"200 and Code 1", Reply::accept(), "", O::kPosted},
      {"Code 0 with two words", Reply::refuse(0, "quota exceeded"), "发送失败: quota exceeded", O::kApiError},
      {"empty 200 body", Reply::httpStatus(200, ""), "发送失败: ", O::kApiError},
      {"401 whatever the body", Reply::httpStatus(401, chatsim::encodeSendMessageResp(1)), "API返回错误状态码: 401",
       O::kHttpStatus},
      {"204", Reply::httpStatus(204, ""), "API返回错误状态码: 204", O::kHttpStatus},
      {"500", Reply::httpStatus(500, "oops"), "API返回错误状态码: 500", O::kHttpStatus},
      {"Code sent length-delimited", Reply::httpStatus(200, "\x0a\x03\x12\x01\x01"s), "发送失败: ", O::kApiError},
      {"garbage body", Reply::httpStatus(200, "<html>bad gateway</html>"), "解析Proto出错: ", O::kApiError},
      {"redirect without a location", Reply::httpStatus(302, ""), "API返回错误状态码: 302", O::kHttpStatus},
      {"300 with a location is not followed", Reply::redirect(300, "/v1/msg/send-message?x"), "API返回错误状态码: 300",
       O::kHttpStatus},
      {"connection closed inside the body", cutAndClosed, "发送失败: abc", O::kApiError},
      {"no answer in time", late, "发送请求失败: ", O::kTimedOut},
      {"a body of 64 KiB and one byte", Reply::httpStatus(200, acceptanceOfSize(65537)), overCap, O::kTransportError},
      {"a huge body of declared length", Reply::huge(kHuge, chatsim::BodyFraming::kLength), overCap,
       O::kTransportError},
      {"a huge chunked body", Reply::huge(kHuge, chatsim::BodyFraming::kChunked), overCap, O::kTransportError},
      {"a huge body up to the close", Reply::huge(kHuge, chatsim::BodyFraming::kClose), overCap, O::kTransportError},
      {"a body of 64 KiB, after them", Reply::httpStatus(200, acceptanceOfSize(65536)), "", O::kPosted},
  };
  ASSERT_EQ(acceptanceOfSize(65536).size(), 65536u);
  ASSERT_EQ(acceptanceOfSize(65537).size(), 65537u);
  auto o = options();
  o.requestLimit = 1s;  // "no answer in time" waits it out in real time: libcurl's limit
  ReplyRunner runner(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.scriptReply(c.reply);
    ReplyCounts before = runner.counts();
    Status got = post(runner);
    if (c.expected.empty()) {
      EXPECT_THAT(got, IsOk());
    } else if (c.expected.ends_with(": ") && !c.expected.starts_with("发送失败")) {
      EXPECT_TRUE(startsWith(got, c.expected)) << show(got);
    } else {
      EXPECT_EQ(show(got), c.expected);
    }
    ReplyCounts after = runner.counts();
    EXPECT_EQ(countOf(after, c.outcome), countOf(before, c.outcome) + 1);
    EXPECT_EQ(total(after), total(before) + 1);
  }
  EXPECT_EQ(sim_.requests().size(), std::size(cases));
  EXPECT_TRUE(sim_.violations().empty());
}

// Three posts run side by side, each held by the service past the time limit.
// Real time: the limit is libcurl's own, which no test clock turns.
TEST_F(SendClient, TimeLimit) {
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
  ReplyRunner runner(o);  // after what its callbacks write to
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sim_.scriptReply(cases[i].reply);
    auto start = std::chrono::steady_clock::now();
    runner.submit(ReplyJob{"c1", 2, 1, text("pong")}, [&, i, start](Status s) {
      got[i] = std::move(s);
      took[i] = std::chrono::steady_clock::now() - start;
    });
    ASSERT_TRUE(sim_.waitForRequests(i + 1, 1s));  // each takes its own script entry
  }
  runner.drain();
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
  EXPECT_EQ(runner.counts().timedOut, 1u) << "a cut body is judged on what arrived";
}

TEST_F(SendClient, RedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    const char* method;
    bool body;
  };
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
  ReplyRunner runner(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::size_t before = sim_.requests().size();
    sim_.scriptReply(Reply::redirect(c.status, "/v1/msg/send-message?from=" + std::to_string(c.status)));
    sim_.scriptReply(Reply::accept());
    EXPECT_EQ(show(post(runner)), "<accepted>");
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& first = reqs[before];
    const auto& second = reqs[before + 1];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.target, "/v1/msg/send-message?from=" + std::to_string(c.status));
    EXPECT_EQ(second.body, c.body ? first.body : "");
    EXPECT_EQ(second.header("Token"), kToken);
  }
}

TEST_F(SendClient, FollowsTenRedirectsButNotEleven) {
  ReplyRunner runner(options());
  for (int i = 0; i < 10; ++i) sim_.scriptReply(Reply::redirect(307, "/v1/msg/send-message?hop=" + std::to_string(i)));
  sim_.scriptReply(Reply::accept());
  EXPECT_EQ(show(post(runner)), "<accepted>");
  EXPECT_EQ(sim_.requests().size(), 11u);

  for (int i = 0; i < 11; ++i) sim_.scriptReply(Reply::redirect(302, "/v1/msg/send-message?hop=" + std::to_string(i)));
  sim_.scriptReply(Reply::accept());
  Status got = post(runner);
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
  EXPECT_EQ(sim_.requests().size(), 22u);
  EXPECT_EQ(sim_.pendingReplies(), 1u);
}

// The bot follows redirects itself: the Token goes to the API's own scheme,
// host and port only; a redirect elsewhere is followed without it; plain http
// is refused before anything is sent.
TEST_F(SendClient, RedirectsAndTheToken) {
  struct Hop {
    const char* method;
    bool body;   // the original body, else none
    bool token;  // Token present (with its value), else absent
    std::string host;  // Host header and tunnel target
  };
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::string expected;  // "" accepted; ends in ": " for a prefix
    std::vector<Hop> hops;
  };
  const std::string path = "/v1/msg/send-message";
  const std::string other = "elsewhere.invalid";
  const Case cases[] = {
      {"same host, relative, 307 keeps the post",
       {Reply::redirect(307, path + "?a"), Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"POST", true, true, kHost}}},
      {"same host written otherwise",
       {Reply::redirect(308, "HTTPS://API.Chat.Invalid:443" + path), Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"POST", true, true, "API.Chat.Invalid"}}},
      {"302 to the same host becomes a GET",
       {Reply::redirect(302, path + "?b"), Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"GET", false, true, kHost}}},
      {"another host gets the post without the token",
       {Reply::redirect(307, "https://" + other + path), Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"POST", true, false, other}}},
      {"the API host as a user name",
       {Reply::redirect(307, "https://" + std::string(kHost) + "@" + other + path), Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"POST", true, false, other}}},
      {"away and back: the token again only at home",
       {Reply::redirect(307, "https://" + other + path), Reply::redirect(307, "https://" + std::string(kHost) + path),
        Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"POST", true, false, other}, {"POST", true, true, kHost}}},
      {"away, then 303 back: a GET",
       {Reply::redirect(307, "https://" + other + path), Reply::redirect(303, "https://" + std::string(kHost) + path),
        Reply::accept()},
       "",
       {{"POST", true, true, kHost}, {"POST", true, false, other}, {"GET", false, true, kHost}}},
      {"http to the same host is refused",
       {Reply::redirect(307, "http://" + std::string(kHost) + path)},
       "发送请求失败: redirect to a URL that is not https refused",
       {{"POST", true, true, kHost}}},
      {"http after a hop is refused",
       {Reply::redirect(302, path + "?c"), Reply::redirect(301, "http://" + other + path)},
       "发送请求失败: redirect to a URL that is not https refused",
       {{"POST", true, true, kHost}, {"GET", false, true, kHost}}},
      {"another scheme is refused",
       {Reply::redirect(307, "ftp://" + std::string(kHost) + path)},
       "发送请求失败: redirect to a URL that is not https refused",
       {{"POST", true, true, kHost}}},
      {"a 3xx answer to the redirected request is final",
       {Reply::redirect(307, "https://" + other + path), Reply::httpStatus(304, "")},
       "API返回错误状态码: 304",
       {{"POST", true, true, kHost}, {"POST", true, false, other}}},
  };
  ReplyRunner runner(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clearScript();
    for (const auto& r : c.script) sim_.scriptReply(r);
    std::size_t before = sim_.requests().size();
    std::size_t tunnelsBefore = sim_.tunnels().size();
    Status got = post(runner);
    if (c.expected.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_EQ(show(got), c.expected);
    }
    auto reqs = sim_.requests();
    auto tunnels = sim_.tunnels();
    ASSERT_EQ(reqs.size(), before + c.hops.size());
    const std::string& body = reqs[before].body;
    ASSERT_FALSE(body.empty());
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = reqs[before + i];
      const auto& want = c.hops[i];
      EXPECT_EQ(r.method, want.method);
      EXPECT_EQ(r.body, want.body ? body : "");
      EXPECT_EQ(r.header("Content-Type").has_value(), want.body);
      EXPECT_EQ(r.header("Token"), want.token ? std::optional<std::string>(kToken) : std::nullopt);
      EXPECT_EQ(r.header("Host"), want.host);
      ASSERT_LT(r.connection, tunnels.size());
      EXPECT_EQ(toLowerAscii(tunnels[r.connection].host), toLowerAscii(want.host));
    }
    for (std::size_t i = tunnelsBefore; i < tunnels.size(); ++i) {
      EXPECT_EQ(tunnels[i].port, 443) << "no plain-text connection";
    }
    EXPECT_EQ(sim_.pendingReplies(), 0u);
  }
  EXPECT_TRUE(sim_.violations().empty());
}

// The limit covers the whole chain: three hops of 1.2 s each end at 3 s.
// Real time: libcurl's limit.
TEST_F(SendClient, RedirectChainSharesTheTimeLimit) {
  Reply hop1 = Reply::redirect(307, "/v1/msg/send-message?1");
  hop1.delay = 1200ms;
  Reply hop2 = Reply::redirect(307, "https://elsewhere.invalid/v1/msg/send-message?2");
  hop2.delay = 1200ms;
  Reply last = Reply::accept();
  last.delay = 1200ms;
  for (const auto& r : {hop1, hop2, last}) sim_.scriptReply(r);
  auto o = options();
  o.requestLimit = 3s;
  ReplyRunner runner(o);
  auto t0 = std::chrono::steady_clock::now();
  Status got = post(runner);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
  if (!got.ok()) {
    EXPECT_EQ(got.error().code, kSendTimedOut);
  }
  EXPECT_EQ(sim_.requests().size(), 3u);
  EXPECT_GE(took, 2950ms);
  EXPECT_LT(took, 3800ms);
  EXPECT_EQ(runner.counts().timedOut, 1u);
}

// The proxy is chosen for each hop's own host: NO_PROXY naming the target of
// a redirect sends that hop straight to it (here chat-sim's SOCKS5 port, which
// sees the TLS hello instead of a SOCKS greeting), else through the proxy.
TEST_F(SendClient, RedirectTargetGetsItsOwnProxyChoice) {
  const std::string target = "https://127.0.0.1:" + std::to_string(sim_.socks5ProxyPort()) + "/v1/msg/send-message";
  struct Case {
    const char* name;
    std::string noProxy;
    bool direct;
  };
  const Case cases[] = {{"NO_PROXY names the target", "localhost, 127.0.0.1", true},
                        {"NO_PROXY names another host", "localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.proxy.value.noProxy = c.noProxy;
    ReplyRunner runner(o);
    std::size_t before = sim_.tunnels().size();
    sim_.scriptReply(Reply::redirect(307, target));
    Status got = post(runner);
    EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
    ASSERT_TRUE(sim_.waitForTunnels(before + 2, 5s));
    auto t = sim_.tunnels().at(before + 1);
    if (c.direct) {
      EXPECT_EQ(t.kind, chatsim::TunnelKind::kSocks5);
      EXPECT_EQ(t.refusal, "not SOCKS5");
    } else {
      EXPECT_EQ(t.kind, chatsim::TunnelKind::kConnect);
      EXPECT_EQ(t.host, "127.0.0.1");
      EXPECT_EQ(t.port, sim_.socks5ProxyPort());
    }
  }
}

// A bounded stop: with the API holding every answer, drainUntil gives up at
// its deadline, drops the jobs unanswered and leaves nothing to wait for. The
// deadline is on a manual clock; the API's hold is real but never ends.
TEST_F(SendClient, DrainUntilAbandonsWhatTheApiHoldsUp) {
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
  EXPECT_EQ(sim_.requests().size(), 4u) << "queued jobs never started";
}

TEST_F(SendClient, DrainUntilReturnsZeroWhenAllFinish) {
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

TEST(RedirectTarget, ResolvedAgainstTheCurrentUrl) {
  const std::string api = "https://api.chat.invalid/v1/msg/send-message";
  const Origin home{"https", "api.chat.invalid", "443"};
  struct Case {
    const char* location;
    std::string url;  // "" for a refusal
    Origin origin;
  };
  const Case cases[] = {
      {"/v2/send?x=1", "https://api.chat.invalid/v2/send?x=1", home},
      {"other", "https://api.chat.invalid/v1/msg/other", home},
      {"?q", "https://api.chat.invalid/v1/msg/send-message?q", home},
      {"HTTPS://API.CHAT.INVALID:443/p", "https://API.CHAT.INVALID:443/p", home},
      {"//api.chat.invalid:8443/p", "https://api.chat.invalid:8443/p", {"https", "api.chat.invalid", "8443"}},
      {"https://api.chat.invalid.evil.invalid/p", "https://api.chat.invalid.evil.invalid/p",
       {"https", "api.chat.invalid.evil.invalid", "443"}},
      {"https://[::1]:8443/p", "https://[::1]:8443/p", {"https", "[::1]", "8443"}},
      {"/a b", "https://api.chat.invalid/a%20b", home},
      {"http://api.chat.invalid/p", "", {}},
      {"HTTP://api.chat.invalid/p", "", {}},
      {"ftp://api.chat.invalid/p", "", {}},
      {"javascript:alert(1)", "", {}},
      {"https://", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = resolveRedirect(api, c.location);
    if (c.url.empty()) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->origin, c.origin);
  }
}

TEST_F(SendClient, RequestCarriesOurTwoHeadersAndTheMessage) {
  ReplyRunner runner(options());
  testing::internal::CaptureStderr();
  Status got = sendMessageToChat(runner, "群-1", 7, 3, text("\n#### 菜单\n当前群消息计数: 5"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_THAT(got, IsOk());

  auto reqs = sim_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/msg/send-message");
  EXPECT_EQ(r.header("Host"), kHost);
  EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.header("Token"), kToken);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(chatsim::countHeader(r.headers, "Content-Type"), 1u);
  EXPECT_EQ(chatsim::countHeader(r.headers, "Token"), 1u);
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Authorization"));
  ASSERT_TRUE(r.send) << r.decodeError;
  EXPECT_EQ(r.send->chatId, "群-1");
  EXPECT_EQ(r.send->chatType, 7u);
  EXPECT_EQ(r.send->contentType, 3u);
  EXPECT_TRUE(r.send->hasData);
  EXPECT_EQ(r.send->text, "\n#### 菜单\n当前群消息计数: 5");
  EXPECT_TRUE(sim_.violations().empty());
}

TEST_F(SendClient, TokensThatCanAndCannotBeSent) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> received;  // unset: refused before anything is sent
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only a tab", "\t", ""},
      {"tab inside", "ab\tcd", "ab\tcd"},
      {"non-ASCII", "令牌é", "令牌é"},
      {"line feed", "ab\ncd", std::nullopt},
      {"carriage return", "ab\rcd", std::nullopt},
      {"header smuggling", "x\r\nX-Evil: 1", std::nullopt},
      {"NUL", "ab\0cd"s, std::nullopt},
      {"DEL", "ab\x7f" "cd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t tunnels = sim_.tunnels().size();
    std::size_t before = sim_.requests().size();
    ReplyRunner runner(options(c.token));
    Status got = post(runner);
    auto reqs = sim_.requests();
    if (c.received) {
      ASSERT_THAT(got, IsOk());
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(chatsim::countHeader(reqs.back().headers, "Token"), 1u);
      EXPECT_EQ(reqs.back().header("Token"), *c.received);
    } else {
      EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
      EXPECT_EQ(got.error().text.find(c.token), std::string::npos) << "the token is a secret";
      EXPECT_EQ(reqs.size(), before);
      EXPECT_EQ(sim_.tunnels().size(), tunnels) << "nothing may leave the process";
    }
  }
}

// A new token is for the posts submitted after it: one in flight and one
// still queued behind it (one transfer at a time) keep the token they were
// submitted with. A token that cannot be sent fails only the posts that
// carry it.
TEST_F(SendClient, PostsKeepTheTokenTheyWereSubmittedWith) {
  auto o = options("tok-a");
  o.maxTransfers = 1;
  ReplyRunner runner(o);
  Reply slow = Reply::accept();
  slow.delay = 500ms;
  sim_.scriptReply(slow);
  std::vector<std::future<Status>> outcomes;
  auto submit = [&](std::string chat) {
    auto done = std::make_shared<std::promise<Status>>();
    outcomes.push_back(done->get_future());
    runner.submit({std::move(chat), 2, 1, text("pong")}, [done](Verdict v) { done->set_value(std::move(v)); });
  };
  submit("in-flight");
  ASSERT_TRUE(sim_.waitForRequests(1, 10s));
  submit("queued");
  EXPECT_EQ(runner.queued(), 1u);
  runner.setToken("tok-b");
  submit("after");
  runner.setToken("bad\r\nX-Evil: 1");
  submit("unsendable");
  runner.setToken("tok-c");
  submit("last");
  for (auto& f : outcomes) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(outcomes[0].get(), IsOk());
  EXPECT_THAT(outcomes[1].get(), IsOk());
  EXPECT_THAT(outcomes[2].get(), IsOk());
  EXPECT_TRUE(startsWith(outcomes[3].get(), "发送请求失败: invalid header field value"));
  EXPECT_THAT(outcomes[4].get(), IsOk());
  std::map<std::string, std::string> tokenOf;
  for (const auto& r : sim_.requests()) tokenOf[r.send->chatId] = r.header("Token").value_or("<none>");
  EXPECT_EQ(tokenOf, (std::map<std::string, std::string>{
                         {"in-flight", "tok-a"}, {"queued", "tok-a"}, {"after", "tok-b"}, {"last", "tok-c"}}));
}

TEST_F(SendClient, EachPostHasAFreshVersion4MsgId) {
  ReplyRunner runner(options());
  ASSERT_TRUE(post(runner).ok());
  ASSERT_TRUE(post(runner).ok());
  auto reqs = sim_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (const auto& r : reqs) {
    ASSERT_TRUE(r.send);
    EXPECT_TRUE(std::regex_match(r.send->msgId, form)) << r.send->msgId;
  }
  EXPECT_NE(reqs[0].send->msgId, reqs[1].send->msgId);
}

TEST_F(SendClient, InvalidTextIsRefusedBeforeSending) {
  ReplyRunner runner(options());
  Status got = post(runner, "bad \xc3\x28 text");
  EXPECT_TRUE(startsWith(got, "序列化失败: ")) << show(got);
  EXPECT_TRUE(sim_.tunnels().empty());
}

TEST(SendClientProxy, BothProxyKindsWithCredentials) {
  struct Case {
    const char* name;
    bool socks;
  };
  for (const Case c : {Case{"CONNECT", false}, Case{"SOCKS5", true}}) {
    SCOPED_TRACE(c.name);
    chatsim::Options so;
    so.connectCredentials = chatsim::Credentials{"bot user", "p@ss:w/rd"};
    so.socksCredentials = chatsim::Credentials{"bot user", "p@ss:w/rd"};
    chatsim::ChatSim sim(so);
    ASSERT_THAT(sim, IsOk());
    {
      ReplyRunner runner(through(sim, c.socks ? sim.socks5ProxyUrl() : sim.httpProxyUrl()));
      Status got = sendMessageToChat(runner, "c1", 2, 1, text("pong"));
      EXPECT_THAT(got, IsOk());
    }
    auto tunnels = sim.tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].kind, c.socks ? chatsim::TunnelKind::kSocks5 : chatsim::TunnelKind::kConnect);
    EXPECT_EQ(tunnels[0].host, kHost);  // the name goes to the proxy, never resolved here
    EXPECT_EQ(tunnels[0].port, 443);
    if (c.socks) {
      EXPECT_EQ(tunnels[0].addressType, "domain");
    }
    EXPECT_EQ(tunnels[0].credentials, (chatsim::Credentials{"bot user", "p@ss:w/rd"}));
    EXPECT_EQ(tunnels[0].sni, kHost);
    EXPECT_TRUE(sim.violations().empty());
  }
}

TEST(SendClientProxy, UnusableProxySettingFailsEveryPost) {
  ReplyRunner runner({.endpoint = {.host = kHost},
                      .token = kToken,
                      .proxy = net::ProxyEnvironment{"ftp://127.0.0.1:1", ""},
                      .trust = net::TrustStore{}});
  Status got = sendMessageToChat(runner, "c1", 2, 1, text("pong"));
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
}

TEST_F(SendClient, UntrustedCertificatesAreRefused) {
  for (auto mode : {chatsim::CertMode::kWrongName, chatsim::CertMode::kOtherCa}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim_.setCertMode(mode);
    ReplyRunner runner(options());
    Status got = post(runner);
    EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
  }
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SendClient, SpacedPostsReuseTheirConnection) {
  ReplyRunner runner(options());
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(post(runner), IsOk()) << i;
    std::this_thread::sleep_for(300ms);
  }
  auto reqs = sim_.requests();
  ASSERT_EQ(reqs.size(), 20u);
  std::set<std::size_t> connections;
  for (const auto& r : reqs) connections.insert(r.connection);
  EXPECT_LE(connections.size(), 2u);
  EXPECT_LE(sim_.tunnels().size(), 2u);
}

// More jobs than transfer slots, each answer taking 300 ms: the queued jobs
// wait in the runner's list, not inside libcurl, so none of them times out.
TEST_F(SendClient, FiveHundredJobsAtOnceAllSucceed) {
  answerAfter(300ms);
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<std::string> failures;
  ReplyRunner runner(options());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    runner.submit(ReplyJob{"c" + std::to_string(i), 2, 1, text("pong")}, [&](Status s) {
      if (s.ok()) {
        ++accepted;
      } else {
        std::lock_guard lock(mu);
        failures.push_back(s.error().text);
      }
    });
  }
  runner.drain();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(accepted.load(), 500) << (failures.empty() ? "" : failures[0]);

  // Every request is answered 300 ms after it arrived: no more than 64 may
  // have arrived within any 300-ms window.
  auto reqs = sim_.requests();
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
            << " ms, " << sim_.tunnels().size() << " connections, peak " << peak << " in flight\n";
}

// The time limit starts when a job gets a transfer slot: with two slots, a
// limit of 1.5 s and answers taking 1 s, the third job finishes 2 s after it
// was submitted and the fifth after 3 s, past the limit, and still succeeds.
// Real time: libcurl's limit.
TEST_F(SendClient, LimitStartsWhenTheTransferStarts) {
  answerAfter(1s);
  auto o = options();
  o.maxTransfers = 2;
  o.requestLimit = 1500ms;
  std::atomic<int> accepted{0};
  ReplyRunner runner(o);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    runner.submit(ReplyJob{"c1", 2, 1, text("pong")}, [&](Status s) { accepted += s.ok(); });
  }
  runner.drain();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
}

// A pooled connection is closed once it has been idle for its lifetime, even
// when no further post comes to notice it. Real time: the lifetime is
// libcurl's too, and the runner sleeps in curl_multi_poll meanwhile.
TEST_F(SendClient, IdleConnectionClosedAfterItsLifetime) {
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
  EXPECT_EQ(sim_.tunnels().size(), 2u);
}

// With one slot, the queue serves the chats with replies waiting in turn,
// each chat's replies in their order; a chat that comes later queues behind
// the chats already waiting.
TEST_F(SendClient, ChatsTakeTurns) {
  answerAfter(100ms);
  auto o = options();
  o.maxTransfers = 1;
  ReplyRunner runner(o);
  auto submit = [&](std::string chat, std::string label) {
    runner.submit(ReplyJob{std::move(chat), 2, 1, text(std::move(label))}, [](Status) {});
  };
  submit("A", "A1");
  ASSERT_TRUE(sim_.waitForRequests(1, 2s));  // in flight, so the rest queue behind it
  for (auto label : {"A2", "A3", "A4", "A5"}) submit("A", label);
  for (auto label : {"B1", "B2", "B3"}) submit("B", label);
  for (auto label : {"C1", "C2"}) submit("C", label);
  EXPECT_EQ(runner.queued(), 9u);
  runner.drain();

  std::vector<std::string> order;
  for (const auto& r : sim_.requests()) order.push_back(r.send ? r.send->text : "?");
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "A2", "B1", "C1", "A3", "B2", "C2", "A4", "B3", "A5"}));
}

// A full queue makes submit() wait instead of growing or dropping: the queue
// never holds more than its bound, and every job is answered in the end.
TEST_F(SendClient, FullQueueMakesSubmitWait) {
  answerAfter(100ms);
  auto o = options();
  o.maxTransfers = 4;
  o.maxQueued = 20;
  ReplyRunner runner(o);
  std::atomic<int> accepted{0};
  std::atomic<int> submitted{0};
  constexpr int kJobs = 100;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 5; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kJobs / 5; ++i) {
        runner.submit(ReplyJob{"c" + std::to_string(w), 2, 1, text("pong")}, [&](Status s) { accepted += s.ok(); });
        ++submitted;
      }
    });
  }
  std::size_t peakQueued = 0, peakWaiting = 0;
  int submittedEarly = -1;
  auto t0 = std::chrono::steady_clock::now();
  while (accepted < kJobs && std::chrono::steady_clock::now() - t0 < 20s) {
    peakQueued = std::max(peakQueued, runner.queued());
    peakWaiting = std::max(peakWaiting, runner.waiting());
    if (submittedEarly < 0 && std::chrono::steady_clock::now() - t0 >= 300ms) submittedEarly = submitted;
    std::this_thread::sleep_for(1ms);
  }
  workers.clear();
  runner.drain();
  EXPECT_EQ(accepted.load(), kJobs);
  EXPECT_EQ(sim_.requests().size(), static_cast<std::size_t>(kJobs));
  EXPECT_LE(peakQueued, 20u);
  EXPECT_LE(peakWaiting, 24u);
  EXPECT_GE(peakQueued, 15u) << "the bound should be reached";
  // 300 ms in, at most 3 answers per slot have freed room: 4 x 3 + 24.
  EXPECT_LE(submittedEarly, 36) << "submit() should have waited";
  EXPECT_EQ(runner.counts().posted, static_cast<std::uint64_t>(kJobs));
}

// At the stop, a submit() waiting for room lets go of its job: at
// giveUpWaitingAt's deadline, or when drainUntil gives up. Either way the job
// is counted among those given up, and nothing is answered any more. The
// deadlines are on a manual clock; the first, an hour away, lets the test see
// the submits wait.
TEST_F(SendClient, WaitingSubmitsAreReleasedAtTheStop) {
  answerAfter(60s);
  auto o = options();
  o.maxTransfers = 2;
  o.maxQueued = 3;
  struct Case {
    const char* name;
    bool giveUpFirst;  // else drainUntil alone releases them
  };
  for (const Case c : {Case{"giveUpWaitingAt", true}, Case{"drainUntil", false}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto runner = std::make_unique<ReplyRunner>(o, clock);
    std::atomic<int> called{0};
    auto job = [&] { runner->submit(ReplyJob{"c1", 2, 1, text("pong")}, [&](Status) { ++called; }); };
    for (int i = 0; i < 5; ++i) job();  // 2 in flight, 3 queued: full
    runner->giveUpWaitingAt(clock.now() + 1h);
    std::vector<std::jthread> blocked;
    std::atomic<int> returned{0};
    for (int i = 0; i < 2; ++i) {
      blocked.emplace_back([&] {
        job();
        ++returned;
      });
    }
    ASSERT_TRUE(clock.awaitWaiting(2));
    EXPECT_EQ(returned.load(), 0) << "waiting for room";

    if (c.giveUpFirst) {
      // A nearer deadline reaches the submits already waiting.
      runner->giveUpWaitingAt(clock.now() + 300ms);
      clock.advance(299ms);
      ASSERT_TRUE(clock.awaitWaiting(2));
      EXPECT_EQ(returned.load(), 0) << "not before the deadline";
      clock.advance(1ms);
      blocked.clear();
      EXPECT_EQ(runner->counts().abandoned, 2u);
      EXPECT_EQ(runner->waiting(), 5u);
    }
    auto drained = std::async(std::launch::async, [&] { return runner->drainUntil(clock.now() + 300ms); });
    ASSERT_TRUE(clock.awaitWaiting(c.giveUpFirst ? 1 : 3));
    clock.advance(300ms);
    ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(drained.get(), 7u);
    blocked.clear();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(runner->waiting(), 0u);
    job();  // after the stop: dropped at once
    EXPECT_EQ(runner->counts().abandoned, 8u);
    runner.reset();
    EXPECT_EQ(called.load(), 0);
  }
}

}  // namespace
}  // namespace tallybot
