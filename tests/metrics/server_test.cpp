// The listener over real sockets, loopback and unix: routing, the deadlines,
// the cap and who makes room, no busy loop, and binding.
#include "metrics/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/health.h"
#include "eventually.h"
#include "http_get.h"
#include "is_ok.h"
#include "temp_dir.h"

using test_support::eventually;
using test_support::IsOk;
using test_support::TempDir;

namespace tallybot::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using e2e::connectLocal;
using e2e::connectLoopback;

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server writes until it closes, or "" after `limit`.
std::string readToEnd(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out + "<no end>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string roundTrip(std::uint16_t port, std::string_view request) {
  int fd = connectLoopback(port);
  if (fd < 0) return "<refused>";
  sendAll(fd, request);
  std::string out = readToEnd(fd);
  ::close(fd);
  return out;
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Every descriptor the test process may have: a crowd of clients needs them.
void raiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// Connected, with nothing sent; -1 when refused.
int idleClient(std::uint16_t port) { return connectLoopback(port); }

// Whether the server has closed `fd` (what it sent before is read and dropped).
bool closedByServer(int fd, std::chrono::milliseconds within = 3s) {
  return readToEnd(fd, within).find("<no end>") == std::string::npos;
}

class ServerTest : public testing::Test {
 protected:
  Routes routes() {
    return Routes{[this] { return metricsText_; }, [this] { return health_; }, [this] { return live_; }};
  }
  void start(ServerLimits limits = {}) {
    auto listener = Listener::open({"127.0.0.1", 0, false});
    ASSERT_THAT(listener, IsOk());
    port_ = listener->port();
    server_ = std::make_unique<Server>(std::move(listener).value(), routes(), limits);
  }

  std::uint16_t port_ = 0;
  std::string metricsText_ = "m_total 1\n";
  HealthVerdict health_{true, "ok"};
  HealthVerdict live_{true, "ok"};
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesMethodsAndMalformedRequests) {
  start();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "m_total 1\n"},
      {"metrics with a query, HTTP/1.0", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "m_total 1\n"},
      {"health", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"readiness", "GET /readyz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"liveness", "GET /livez?verbose HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"unknown path", "GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"unknown path, other method", "POST /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"no reload on this listener", "POST /reload HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"POST with a body larger than anything read", "POST /metrics HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"bare line feeds", "GET /metrics HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"binary junk", std::string("\x16\x03\x01\x02\x00\n\n", 7), "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"a header without a colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(port_, c.request);
    EXPECT_EQ(statusLine(r), c.status) << r;
    EXPECT_EQ(body(r), c.body);
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(std::string(c.body).size()) + "\r\n"),
              std::string::npos);
  }
  auto metrics = roundTrip(port_, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(metrics.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(roundTrip(port_, "PUT /healthz HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"), std::string::npos);

  // Each path answers its own verdict.
  health_ = {false, "stopping"};
  for (const char* path : {"/healthz", "/readyz"}) {
    auto r = roundTrip(port_, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusLine(r), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body(r), "stopping\n");
  }
  EXPECT_EQ(body(roundTrip(port_, "GET /livez HTTP/1.1\r\n\r\n")), "ok\n");
  health_ = {true, "ok"};
  live_ = {false, "gateway loop not turned for 61 s"};
  auto r = roundTrip(port_, "GET /livez HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(r), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(r), "gateway loop not turned for 61 s\n");
  EXPECT_EQ(statusLine(roundTrip(port_, "GET /healthz HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST(Answer, ReloadWhereThereIsARouteForIt) {
  Status outcome;
  HealthVerdict serving{true, "ok"};
  int reloads = 0;
  Routes routes{[] { return std::string(); }, [] { return HealthVerdict{true, "ok"}; },
                [] { return HealthVerdict{true, "ok"}; },
                [&] {
                  ++reloads;
                  return outcome;
                },
                [&] { return serving; }};
  const std::string post = "POST /reload HTTP/1.1\r\nHost: x";
  EXPECT_EQ(answer(post, routes), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 3\r\nConnection: close\r\n\r\nok\n");
  outcome = Error{"重新加载配置失败: config.toml: line 3: bad\nvalue"};
  auto failed = answer(post, routes);
  EXPECT_EQ(statusLine(failed), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body(failed), "重新加载配置失败: config.toml: line 3: bad value\n");  // one line
  serving = {false, "starting"};
  auto early = answer(post, routes);
  EXPECT_EQ(statusLine(early), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(early), "starting\n");
  EXPECT_EQ(reloads, 2);  // not while the bot does not serve

  auto get = answer("GET /reload HTTP/1.1", routes);
  EXPECT_EQ(statusLine(get), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(get.find("\r\nAllow: POST\r\n"), std::string::npos);
  routes.reload = nullptr;
  EXPECT_EQ(statusLine(answer(post, routes)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reloads, 2);
}

TEST_F(ServerTest, RequestHeadsOverTheLimitAreRefused) {
  start();
  auto head = [](std::size_t total) {
    std::string start = "GET /healthz HTTP/1.1\r\nX: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(statusLine(roundTrip(port_, head(8192))), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(roundTrip(port_, head(8193))), "HTTP/1.1 431 Request Header Fields Too Large");
  // A megabyte that never ends its head: refused after the first 8 KiB, the
  // answer still readable although the client goes on sending.
  int fd = connectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::jthread sender([fd] { sendAll(fd, "GET /metrics HTTP/1.1\r\nX: " + std::string(1 << 20, 'b')); });
  std::string r = readToEnd(fd);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(statusLine(r), "HTTP/1.1 431 Request Header Fields Too Large") << r.substr(0, 200);
}

// Real time, like the tests below: the server's loop sleeps in epoll, which no test clock wakes.
TEST_F(ServerTest, AHeadNotEndedInTimeGets408) {
  start({.headLimit = 300ms});
  int fd = connectLoopback(port_);
  ASSERT_GE(fd, 0);
  auto t0 = Clock::now();
  sendAll(fd, "GET /livez HTTP/1.1\r\nHost: x\r\n");  // never the empty line
  std::string r = readToEnd(fd);
  auto waited = Clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(statusLine(r), "HTTP/1.1 408 Request Timeout");
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
}

// A client that asks for a large answer and never reads it loses its
// connection at the write's deadline, not after the kernel gives up.
TEST_F(ServerTest, AnAnswerNotTakenInTimeEndsTheConnection) {
  metricsText_ = std::string(16 << 20, 'x');
  start({.writeLimit = 500ms});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sendAll(fd, "GET /metrics HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // reads nothing meanwhile
  std::string got = readToEnd(fd, 3s);
  ::close(fd);
  EXPECT_EQ(got.find("<no end>"), std::string::npos) << "still open after the write's deadline";
  EXPECT_LT(got.size(), metricsText_.size());
  // The loop served on meanwhile.
  EXPECT_EQ(statusLine(roundTrip(port_, "GET /livez HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

// At the cap, a newcomer is served at once and the oldest connection makes room.
TEST_F(ServerTest, ANewcomerAtTheCapDisplacesTheOldest) {
  start({.maxConnections = 2, .headLimit = 60s});
  int oldest = idleClient(port_);
  ASSERT_GE(oldest, 0);
  ASSERT_TRUE(eventually([&] { return server_->connections() == 1; }));
  int second = idleClient(port_);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(eventually([&] { return server_->connections() == 2; }));
  auto t0 = Clock::now();
  auto r = roundTrip(port_, "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK");
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(readToEnd(oldest, 2s), "");  // closed without a word
  EXPECT_FALSE(closedByServer(second, 200ms)) << "the second took no newcomer's place";
  EXPECT_EQ(server_->displaced(), 1u);

  // A connection done with its request, still open, goes before one waiting for its head.
  ASSERT_TRUE(eventually([&] { return server_->connections() == 1; }));  // the second alone
  int answered = connectLoopback(port_);
  sendAll(answered, "GET /livez HTTP/1.1\r\n\r\n");
  pollfd p{answered, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);  // its answer is there: it is done with its request
  int waiting = idleClient(port_);
  const std::string answer = readToEnd(answered, 2s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.find("<no end>"), std::string::npos) << "still open";
  EXPECT_TRUE(eventually([&] { return server_->displaced() == 2; }));
  EXPECT_FALSE(closedByServer(waiting, 200ms));
  for (int fd : {oldest, second, answered, waiting}) ::close(fd);
}

// A crowd of idle clients above the cap: a request is still answered at
// once, and the loop sleeps while they sit there. Before, eight such clients
// took every slot, the rest waited in the kernel's backlog and the loop spun
// with a 0-ms poll.
TEST_F(ServerTest, ACrowdOfIdleClientsNeitherStarvesNorSpinsTheLoop) {
  raiseDescriptorLimit();
  start({.maxConnections = 1024, .headLimit = 60s});
  std::vector<int> crowd;
  for (int i = 0; i < 1100; ++i) {
    int fd = idleClient(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    crowd.push_back(fd);
  }
  auto t0 = Clock::now();
  EXPECT_EQ(statusLine(roundTrip(port_, "GET /livez HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(eventually([&] { return server_->displaced() == 1101u - 1024u; })) << server_->displaced();
  // The cap, less the answered request's connection once it is closed.
  EXPECT_LE(server_->connections(), 1024u);
  EXPECT_GE(server_->connections(), 1023u);

  // A spinning loop turns thousands of times a second; on a busy machine a
  // few late completions of the closed connections may still come in.
  const auto turns = server_->turns();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(server_->turns() - turns, 10u) << "the loop turned with nothing to do";
  for (int fd : crowd) ::close(fd);
}

TEST_F(ServerTest, StoppingClosesOpenConnections) {
  start();
  int fd = connectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(50ms);
  server_.reset();
  EXPECT_EQ(readToEnd(fd, 2s), "");  // closed, not left hanging
  ::close(fd);
  EXPECT_EQ(connectLoopback(port_), -1);  // the listener is closed too
}

TEST(Listener, BindsWhatItIsToldOrSaysWhy) {
  auto first = Listener::open({"127.0.0.1", 0, false});
  ASSERT_THAT(first, IsOk());
  std::uint16_t port = first->port();
  auto taken = Listener::open({"127.0.0.1", port, false});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text, "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");

  auto v6 = Listener::open({"::1", 0, true});
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().text;
  // IPv6 only: the same port number is still free on IPv4.
  auto v4 = Listener::open({"127.0.0.1", v6->port(), false});
  EXPECT_THAT(v4, IsOk());
}

// The event loop is made with the socket, so running out of descriptors is a
// start-up error, not a server that cannot serve or be stopped.
TEST(ListenerOpen, NoDescriptorForTheEventLoopIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers check memory through a pipe of their own, which would find no descriptor either";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor under the limit taken but one: the socket gets it, the loop none.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();

  auto opened = Listener::open({"127.0.0.1", 0, false});
  auto local = Listener::openLocal((std::filesystem::temp_directory_path() / "tallybot-test-fds.sock").string());

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "event loop: Too many open files");
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().text, "event loop: Too many open files");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "tallybot-test-fds.sock"));
}

// ---- the probe socket: a unix socket in a directory of the bot's

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A socket file like the one a killed process leaves: bound, then closed without removing it.
void leaveDeadSocket(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

TEST(ProbeSocket, ServesTheSameRoutesAndReloadToItsOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("tallybot.sock");
  const mode_t oldMask = ::umask(0);  // the widest the process could ask for
  auto listener = Listener::openLocal(path);
  ::umask(oldMask);
  ASSERT_THAT(listener, IsOk());
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  EXPECT_EQ(listener->port(), 0);

  int reloads = 0;
  Routes routes{[] { return std::string("m_total 1\n"); }, [] { return HealthVerdict{false, "stopping"}; },
                [] { return HealthVerdict{true, "ok"}; },
                [&] {
                  ++reloads;
                  return Status{};
                }};
  auto server = std::make_unique<Server>(std::move(listener).value(), routes);
  auto live = e2e::httpLocal(path, "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  auto ready = e2e::httpLocal(path, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "stopping\n");
  EXPECT_EQ(e2e::httpLocal(path, "/metrics").body, "m_total 1\n");
  auto reload = e2e::httpLocal(path, "/reload", "POST");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "ok\n");
  EXPECT_EQ(reloads, 1);

  // An unfinished request is closed at the end, and so is the file.
  int fd = connectLocal(path);
  ASSERT_GE(fd, 0);
  server.reset();
  EXPECT_EQ(readToEnd(fd, 2s), "");
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed at the end";
}

TEST(ProbeSocket, ReplacesADeadSocketButNothingElse) {
  TempDir dir;
  const std::string path = dir.file("tallybot.sock");
  leaveDeadSocket(path);
  ASSERT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(connectLocal(path), -1);  // refused: nobody listens
  {
    auto listener = Listener::openLocal(path);
    ASSERT_THAT(listener, IsOk());
    int fd = connectLocal(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A file or a directory of that name is not ours to remove: the bind fails and says why.
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    if (directory) {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << "keep me";
    }
    auto refused = Listener::openLocal(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "bind " + path + ": Address already in use");
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove_all(path);
  }

  // A socket file that another took over after ours is left to it at the end.
  {
    auto listener = Listener::openLocal(path);
    ASSERT_THAT(listener, IsOk());
    std::filesystem::remove(path);
    leaveDeadSocket(path);
  }
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
}

}  // namespace
}  // namespace tallybot::metrics
