// One post to the send API against chat-sim, through sendMessageToChat and
// the reply runner: what goes on the wire (headers, token, redirects, proxies,
// certificates) and which verdict each answer gives. The runner's own work
// (slots, queue, pool, stop) is in reply_runner_test.cpp.
#include "send/send_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "chat_sim.h"
#include "is_ok.h"
#include "reply_tally.h"
#include "send/reply_runner.h"
#include "send/send_transfer.h"
#include "send_fixture.h"

using test_support::IsOk;

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using chatsim::Reply;
using SendClient = SendTest;

// A SendMessageResp accepting the message, padded by its Msg to exactly `size` bytes.
std::string acceptanceOfSize(std::size_t size) {
  // Encodes a message of `size` bytes first just to measure what the encoding adds, then shortens
  // the message by that much: were the overhead 10 bytes, 65536 would give 65526 letters. This is
  // exact only while both messages need length prefixes of the same width, and `size` must be
  // larger than the overhead or the subtraction wraps.
  std::string msg(size, 'm');
  std::string body = chatsim::encodeSendMessageResp(1, msg);
  msg.resize(size - (body.size() - size));
  return chatsim::encodeSendMessageResp(1, msg);
}

// Runs every row through one runner, so each answer also shows that the bad ones before it left
// the runner usable. The row order matters for the last one: an acceptance of exactly 64 KiB must
// still get through after a timeout and four oversized bodies.
TEST_F(SendClient, ServiceAnswersBecomeErrorTextsAndCounts) {
  // Two pieces of the status field, 7 and 4 bytes. The cut after 7 lets only the first one
  // through, which holds the Msg "abc"; the Code 1 in the second is lost. What did arrive parses,
  // so the verdict is a refusal carrying "abc" and not a transport error. The literal is split
  // before "abc" because those letters would otherwise be read as part of the hex escape.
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
  // Checks the helper itself: the two boundary rows mean something only if their bodies are
  // exactly at the cap and one byte past it.
  ASSERT_EQ(acceptanceOfSize(65536).size(), 65536u);
  ASSERT_EQ(acceptanceOfSize(65537).size(), 65537u);
  auto o = options();
  o.requestLimit = 1s;  // "no answer in time" waits it out in real time: libcurl's limit
  ReplyTally tally;
  ReplyRunner runner(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.scriptReply(c.reply);
    // Counts are compared as differences because the tally runs on through the rows, and several
    // rows share an outcome.
    const auto before = tally.count(c.outcome);
    const auto beforeAll = tally.total();
    Verdict verdict = postTallied(runner, tally);
    const Status& got = verdict.status;
    // "发送失败: " also ends in ": " but is compared whole, since it is the full text of a refusal
    // with an empty Msg. The prefix check is for the texts that go on with a cause not pinned
    // here, such as "发送请求失败: " for the timeout and "解析Proto出错: " for the garbage body.
    if (c.expected.empty()) {
      EXPECT_THAT(got, IsOk());
    } else if (c.expected.ends_with(": ") && !c.expected.starts_with("发送失败")) {
      EXPECT_TRUE(startsWith(got, c.expected)) << show(got);
    } else {
      EXPECT_EQ(show(got), c.expected);
    }
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(tally.count(c.outcome), before + 1);
    EXPECT_EQ(tally.total(), beforeAll + 1) << "one verdict a post";
  }
  // One request a row: no failure is retried, and neither the 302 without a location nor the 300
  // leads to a second request.
  EXPECT_EQ(sim_.records().requests.size(), std::size(cases));
  EXPECT_TRUE(sim_.records().violations.empty());
}

TEST_F(SendClient, RedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    const char* method;
    bool body;
  };
  // 301, 302 and 303 turn the post into a GET without a body; 307 and 308 repeat it unchanged. The
  // status is also put in the redirect's query, so the second request can be matched to the
  // redirect that caused it.
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
  ReplyRunner runner(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The sim's records grow over the whole test, so each row reads from its own starting index:
    // the third row starts at 4 and looks at requests 4 and 5.
    std::size_t before = sim_.records().requests.size();
    sim_.scriptReply(Reply::redirect(c.status, "/v1/msg/send-message?from=" + std::to_string(c.status)));
    sim_.scriptReply(Reply::accept());
    EXPECT_EQ(show(post(runner)), "<accepted>");
    auto reqs = sim_.records().requests;
    // Stops the test here if a request is missing, because the two lines below index into the
    // list.
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& first = reqs[before];
    const auto& second = reqs[before + 1];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.target, "/v1/msg/send-message?from=" + std::to_string(c.status));
    EXPECT_EQ(second.body, c.body ? first.body : "");
    // The token stays with the request on its own host even where the post has become a GET.
    EXPECT_EQ(second.header("Token"), kToken);
  }
}

TEST_F(SendClient, FollowsTenRedirectsButNotEleven) {
  ReplyRunner runner(options());
  // Ten redirects and one acceptance make eleven requests: the original post and ten followed
  // hops.
  for (int i = 0; i < 10; ++i) sim_.scriptReply(Reply::redirect(307, "/v1/msg/send-message?hop=" + std::to_string(i)));
  sim_.scriptReply(Reply::accept());
  EXPECT_EQ(show(post(runner)), "<accepted>");
  EXPECT_EQ(sim_.records().requests.size(), 11u);

  // The same runner again, so the hop count has to start afresh for each post. The eleventh
  // redirect is received but not followed: this post also makes eleven requests, 22 in all.
  for (int i = 0; i < 11; ++i) sim_.scriptReply(Reply::redirect(302, "/v1/msg/send-message?hop=" + std::to_string(i)));
  sim_.scriptReply(Reply::accept());
  Status got = post(runner);
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
  EXPECT_EQ(sim_.records().requests.size(), 22u);
  // The acceptance scripted after the eleventh redirect is still unused, which shows that no
  // twelfth request was made.
  EXPECT_EQ(sim_.pendingReplies(), 1u);
}

// The bot follows redirects itself: the Token goes to the API's own scheme,
// host and port only; a redirect elsewhere is followed without it; plain http
// is refused before anything is sent.
TEST_F(SendClient, RedirectsAndTheToken) {
  // What one request of the chain must look like. A row lists only requests that are really sent,
  // so a refused redirect adds no hop.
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
  // The rows vary one thing at a time: how the API's address is written, the host, the scheme, the
  // status and the way back. In "the API host as a user name" the part before the @ is only user
  // information, so the request goes to elsewhere.invalid and must lack the token. After an away
  // hop the token returns with the API's origin, so it has to be decided for each hop and not
  // dropped once for the chain.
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
    // Replies left over from a row that failed without ending the test would otherwise answer the
    // next row's requests.
    sim_.clearScript();
    for (const auto& r : c.script) sim_.scriptReply(r);
    std::size_t before = sim_.records().requests.size();
    // Marks where this row's tunnels begin, for the port check after the hops.
    std::size_t tunnelsBefore = sim_.records().tunnels.size();
    Status got = post(runner);
    if (c.expected.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_EQ(show(got), c.expected);
    }
    auto reqs = sim_.records().requests;
    auto tunnels = sim_.records().tunnels;
    // Must hold before the loop indexes the list; it also catches a request sent after a refusal.
    ASSERT_EQ(reqs.size(), before + c.hops.size());
    // The first request's body is the reference for all hops of the row. If it were empty, a kept
    // body and a dropped one would compare equal.
    const std::string& body = reqs[before].body;
    ASSERT_FALSE(body.empty());
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = reqs[before + i];
      const auto& want = c.hops[i];
      EXPECT_EQ(r.method, want.method);
      EXPECT_EQ(r.body, want.body ? body : "");
      // Content-Type goes with the body: a hop that became a GET carries neither.
      EXPECT_EQ(r.header("Content-Type").has_value(), want.body);
      // Compared as optionals, so a Token header that is present but empty does not pass for an
      // absent one.
      EXPECT_EQ(r.header("Token"), want.token ? std::optional<std::string>(kToken) : std::nullopt);
      EXPECT_EQ(r.header("Host"), want.host);
      // The request's connection number serves as an index into the tunnels, which ties each
      // request to the host its connection was really opened to and not just to its Host header.
      // Case is ignored because the row with capitals may run over a tunnel named either way.
      ASSERT_LT(r.connection, tunnels.size());
      EXPECT_EQ(toLowerAscii(tunnels[r.connection].host), toLowerAscii(want.host));
    }
    // Looks at all tunnels opened during this row, including one that carried no request. A
    // refused http redirect that still connected to port 80 would show up here.
    for (std::size_t i = tunnelsBefore; i < tunnels.size(); ++i) {
      EXPECT_EQ(tunnels[i].port, 443) << "no plain-text connection";
    }
    // A reply left in the script means that the chain ended early.
    EXPECT_EQ(sim_.pendingReplies(), 0u);
  }
  EXPECT_TRUE(sim_.records().violations.empty());
}

// The limit covers the whole chain: three hops of 1.2 s each end at 3 s.
// Real time: libcurl's limit.
TEST_F(SendClient, RedirectChainSharesTheTimeLimit) {
  // Requests go out at about 0, 1.2 and 2.4 s, and the last answer would come at 3.6 s. Each hop
  // alone is well inside the 3 s, so a limit that restarted with each hop would end in an
  // acceptance. The second redirect leaves for another host, so the limit has to outlast that
  // change as well.
  Reply hop1 = Reply::redirect(307, "/v1/msg/send-message?1");
  hop1.delay = 1200ms;
  Reply hop2 = Reply::redirect(307, "https://elsewhere.invalid/v1/msg/send-message?2");
  hop2.delay = 1200ms;
  Reply last = Reply::accept();
  last.delay = 1200ms;
  for (const auto& r : {hop1, hop2, last}) sim_.scriptReply(r);
  auto o = options();
  o.requestLimit = 3s;
  ReplyTally tally;
  ReplyRunner runner(o);
  auto t0 = std::chrono::steady_clock::now();
  Verdict verdict = postTallied(runner, tally);
  auto took = std::chrono::steady_clock::now() - t0;
  const Status& got = verdict.status;
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
  if (!got.ok()) {
    EXPECT_EQ(got.error().code, kSendTimedOut);
  }
  // The third request did go out: the time ran out while waiting for its answer, not earlier in
  // the chain.
  EXPECT_EQ(sim_.records().requests.size(), 3u);
  // The lower bound leaves 50 ms for timer differences; the upper one leaves 800 ms after the
  // limit for the verdict to arrive.
  EXPECT_GE(took, 2950ms);
  EXPECT_LT(took, 3800ms);
  EXPECT_EQ(verdict.outcome, ReplyOutcome::kTimedOut);
  EXPECT_EQ(tally.count(ReplyOutcome::kTimedOut), 1u);
}

// The proxy is chosen for each hop's own host: NO_PROXY naming the target of
// a redirect sends that hop straight to it (here chat-sim's SOCKS5 port, which
// sees the TLS hello instead of a SOCKS greeting), else through the proxy.
TEST_F(SendClient, RedirectTargetGetsItsOwnProxyChoice) {
  // An address on loopback, so that going direct really reaches a listening port. The port differs
  // from the API's, so a new connection is needed either way.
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
    // The API's own host is in neither list, so the first hop uses the proxy in both rows and only
    // the second hop's route changes.
    o.proxy.value.noProxy = c.noProxy;
    ReplyRunner runner(o);
    std::size_t before = sim_.records().tunnels.size();
    sim_.scriptReply(Reply::redirect(307, target));
    Status got = post(runner);
    // Both rows end in the same kind of error, so the verdict cannot tell the routes apart; the
    // tunnel record below does.
    EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
    // Waits for the record instead of reading it at once, since the post can fail before the sim
    // has noted the connection. Index `before` is the tunnel to the API, `before + 1` the one to
    // the redirect's target.
    ASSERT_TRUE(sim_.waitForTunnels(before + 2, 5s));
    auto t = sim_.records().tunnels.at(before + 1);
    if (c.direct) {
      EXPECT_EQ(t.kind, chatsim::TunnelKind::kSocks5);
      // A TLS record with a hello begins with byte 0x16, where a SOCKS5 greeting begins with 5.
      // The refusal thus shows that the client spoke TLS to the port directly.
      EXPECT_EQ(t.refusal, "not SOCKS5");
    } else {
      EXPECT_EQ(t.kind, chatsim::TunnelKind::kConnect);
      EXPECT_EQ(t.host, "127.0.0.1");
      EXPECT_EQ(t.port, sim_.socks5ProxyPort());
    }
  }
}

TEST(RedirectTarget, ResolvedAgainstTheCurrentUrl) {
  const std::string api = "https://api.chat.invalid/v1/msg/send-message";
  // An origin is held in one normal form, with scheme and host in lower case and the default port
  // written out, so that differently written addresses compare equal.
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
    // A refusal has neither url nor origin to compare.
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
  // The capture spans just the post, so anything the sending code prints to stderr during it fails
  // the test.
  testing::internal::CaptureStderr();
  // Chat type 7 and content type 3 differ from each other and from the 2 and 1 used by the other
  // posts, so swapped or fixed values would be noticed.
  Status got = sendMessageToChat(runner, "群-1", 7, 3, text("\n#### 菜单\n当前群消息计数: 5"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_THAT(got, IsOk());

  auto reqs = sim_.records().requests;
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/msg/send-message");
  EXPECT_EQ(r.header("Host"), kHost);
  EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.header("Token"), kToken);
  // The length counts bytes, not characters; the Chinese text makes the two differ.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(chatsim::countHeader(r.headers, "Content-Type"), 1u);
  EXPECT_EQ(chatsim::countHeader(r.headers, "Token"), 1u);
  // libcurl can add "Expect: 100-continue" to a post on its own and then hold the body back for
  // the server's go-ahead, so its absence is checked.
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Authorization"));
  // The body must have been decoded before its fields are read; if not, the sim's reason is
  // printed.
  ASSERT_TRUE(r.send) << r.decodeError;
  EXPECT_EQ(r.send->chatId, "群-1");
  EXPECT_EQ(r.send->chatType, 7u);
  EXPECT_EQ(r.send->contentType, 3u);
  EXPECT_TRUE(r.send->hasData);
  EXPECT_EQ(r.send->text, "\n#### 菜单\n当前群消息计数: 5");
  EXPECT_TRUE(sim_.records().violations.empty());
}

TEST_F(SendClient, TokensThatCanAndCannotBeSent) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> received;  // unset: refused before anything is sent
  };
  // An empty token still has to give one Token header with an empty value; libcurl drops a header
  // given as a bare "Token:". The lone tab arrives as "" because whitespace around a header value
  // is not part of it, while a tab inside is kept. The NUL row needs the s suffix, or the string
  // would end after "ab".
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
    std::size_t tunnels = sim_.records().tunnels.size();
    std::size_t before = sim_.records().requests.size();
    ReplyRunner runner(options(c.token));
    Status got = post(runner);
    auto reqs = sim_.records().requests;
    if (c.received) {
      ASSERT_THAT(got, IsOk());
      ASSERT_EQ(reqs.size(), before + 1);
      // Exactly one Token header, also for the empty token, where a missing header would be the
      // likely mistake.
      EXPECT_EQ(chatsim::countHeader(reqs.back().headers, "Token"), 1u);
      EXPECT_EQ(reqs.back().header("Token"), *c.received);
    } else {
      EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
      // A search for an empty string would match anywhere, so this check relies on the refused
      // tokens being non-empty, as they are in all five rows.
      EXPECT_EQ(got.error().text.find(c.token), std::string::npos) << "the token is a secret";
      EXPECT_EQ(reqs.size(), before);
      // Not even a connection to the proxy is opened: the token is checked before any network
      // work.
      EXPECT_EQ(sim_.records().tunnels.size(), tunnels) << "nothing may leave the process";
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
  // Filled in the order of submission, so index 3 below is the post with the unsendable token.
  std::vector<std::future<Status>> outcomes;
  auto submit = [&](std::string chat) {
    // The promise is shared with the callback because the callback runs after this lambda has
    // returned.
    auto done = std::make_shared<std::promise<Status>>();
    outcomes.push_back(done->get_future());
    runner.submit({std::move(chat), 2, 1, text("pong")}, [done](Verdict v) { done->set_value(std::move(v)); });
  };
  submit("in-flight");
  // Makes sure that the first post is on the wire before the second is submitted. From here its
  // 500 ms delay keeps the only transfer slot busy while the tokens change.
  ASSERT_TRUE(sim_.waitForRequests(1, 10s));
  submit("queued");
  EXPECT_EQ(runner.waiting(), 2u) << "one in flight, one queued";
  runner.setToken("tok-b");
  submit("after");
  // Setting this token reports nothing here; the error comes out in the verdict of the post that
  // carries it. The next token then works as usual.
  runner.setToken("bad\r\nX-Evil: 1");
  submit("unsendable");
  runner.setToken("tok-c");
  submit("last");
  // Waiting with a limit turns a lost verdict into a failure after 10 s, where get() alone would
  // block for good.
  for (auto& f : outcomes) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(outcomes[0].get(), IsOk());
  EXPECT_THAT(outcomes[1].get(), IsOk());
  EXPECT_THAT(outcomes[2].get(), IsOk());
  EXPECT_TRUE(startsWith(outcomes[3].get(), "发送请求失败: invalid header field value"));
  EXPECT_THAT(outcomes[4].get(), IsOk());
  std::map<std::string, std::string> tokenOf;
  // Keyed by chat id, so the order of arrival does not matter. The map must have four entries,
  // because "unsendable" is refused before it reaches the sim.
  for (const auto& r : sim_.records().requests) tokenOf[r.send->chatId] = r.header("Token").value_or("<none>");
  EXPECT_EQ(tokenOf, (std::map<std::string, std::string>{
                         {"in-flight", "tok-a"}, {"queued", "tok-a"}, {"after", "tok-b"}, {"last", "tok-c"}}));
}

TEST_F(SendClient, EachPostHasAFreshVersion4MsgId) {
  ReplyRunner runner(options());
  ASSERT_TRUE(post(runner).ok());
  ASSERT_TRUE(post(runner).ok());
  auto reqs = sim_.records().requests;
  ASSERT_EQ(reqs.size(), 2u);
  // 32 hex digits without hyphens: 12, the version digit 4, 3 more, the variant digit and 15 more.
  // The variant's top bits are 10, which leaves 8, 9, a or b.
  std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (const auto& r : reqs) {
    ASSERT_TRUE(r.send);
    EXPECT_TRUE(std::regex_match(r.send->msgId, form)) << r.send->msgId;
  }
  EXPECT_NE(reqs[0].send->msgId, reqs[1].send->msgId);
}

TEST_F(SendClient, InvalidTextIsRefusedBeforeSending) {
  ReplyRunner runner(options());
  // 0xc3 opens a two-byte character and needs a byte from 0x80 to 0xbf next; 0x28 is a plain "(".
  Status got = post(runner, "bad \xc3\x28 text");
  EXPECT_TRUE(startsWith(got, "序列化失败: ")) << show(got);
  EXPECT_TRUE(sim_.records().tunnels.empty());
}

TEST(SendClientProxy, BothProxyKindsWithCredentials) {
  struct Case {
    const char* name;
    bool socks;
  };
  for (const Case c : {Case{"CONNECT", false}, Case{"SOCKS5", true}}) {
    SCOPED_TRACE(c.name);
    chatsim::Options so;
    // The space, @, : and / would break up a proxy URL if written raw, so the credentials must be
    // escaped in the URL and arrive at the proxy unescaped.
    so.connectCredentials = chatsim::Credentials{"bot user", "p@ss:w/rd"};
    so.socksCredentials = chatsim::Credentials{"bot user", "p@ss:w/rd"};
    chatsim::ChatSim sim(so);
    ASSERT_THAT(sim, IsOk());
    {
      // The runner lives in its own block, so it is destroyed before the sim's records are read.
      ReplyRunner runner(through(sim, c.socks ? sim.socks5ProxyUrl() : sim.httpProxyUrl()));
      Status got = sendMessageToChat(runner, "c1", 2, 1, text("pong"));
      EXPECT_THAT(got, IsOk());
    }
    auto tunnels = sim.records().tunnels;
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].kind, c.socks ? chatsim::TunnelKind::kSocks5 : chatsim::TunnelKind::kConnect);
    EXPECT_EQ(tunnels[0].host, kHost);  // the name goes to the proxy, never resolved here
    EXPECT_EQ(tunnels[0].port, 443);
    if (c.socks) {
      EXPECT_EQ(tunnels[0].addressType, "domain");
    }
    EXPECT_EQ(tunnels[0].credentials, (chatsim::Credentials{"bot user", "p@ss:w/rd"}));
    // The server name in the TLS hello is the API's and not the proxy's: the proxy only carries
    // the connection.
    EXPECT_EQ(tunnels[0].sni, kHost);
    EXPECT_TRUE(sim.records().violations.empty());
  }
}

TEST(SendClientProxy, UnusableProxySettingFailsEveryPost) {
  // Building the runner with a proxy scheme it cannot use raises no error; the failure appears in
  // the verdict of the post.
  ReplyRunner runner({.endpoint = {.host = kHost},
                      .token = kToken,
                      .proxy = net::ProxyEnvironment{"ftp://127.0.0.1:1", ""},
                      .trust = net::TrustStore{}});
  Status got = sendMessageToChat(runner, "c1", 2, 1, text("pong"));
  EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
}

TEST_F(SendClient, UntrustedCertificatesAreRefused) {
  // Each mode gets its own sim, and through() trusts that sim's caFile(). In both cases the
  // handshake has to fail.
  for (auto mode : {chatsim::CertMode::kWrongName, chatsim::CertMode::kOtherCa}) {
    SCOPED_TRACE(static_cast<int>(mode));
    chatsim::ChatSim sim({.certMode = mode});
    ASSERT_THAT(sim, IsOk());
    ReplyRunner runner(through(sim, sim.httpProxyUrl()));
    Status got = post(runner);
    EXPECT_TRUE(startsWith(got, "发送请求失败: ")) << show(got);
    // No request was seen, so neither token nor message was sent over the rejected connection.
    EXPECT_TRUE(sim.records().requests.empty());
  }
}

}  // namespace
}  // namespace tallybot
