// The listener over real loopback sockets: routing, the limits, and binding.
#include "metrics/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/health.h"
#include "http_get.h"
#include "is_ok.h"

using test_support::IsOk;

namespace tallybot::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

class ServerTest : public testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    auto listener = Listener::open({"127.0.0.1", 0, false});
    ASSERT_THAT(listener, IsOk());
    port_ = listener->port();
    server_ = std::make_unique<Server>(std::move(listener).value(),
                                       Routes{[] { return std::string("m_total 1\n"); }, [this] { return health_; },
                                              [this] { return live_; }},
                                       limits);
  }

  std::uint16_t port_ = 0;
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
      {"metrics with a query, HTTP/1.0, bare line feeds", "GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK",
       "m_total 1\n"},
      {"health", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"readiness", "GET /readyz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"liveness", "GET /livez?verbose HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"unknown path", "GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"unknown path, other method", "POST /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"binary junk", std::string("\x16\x03\x01\x02\x00\n\n", 7), "HTTP/1.1 400 Bad Request", "bad request\n"},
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

// Real time, like the next: the server's loop sleeps in poll(), which no test clock wakes.
TEST_F(ServerTest, SlowRequestsMeetTheDeadline) {
  start({.requestLimit = 300ms});
  int fd = connectLoopback(port_);
  ASSERT_GE(fd, 0);
  auto t0 = Clock::now();
  sendAll(fd, "GET /metr");
  std::string r = readToEnd(fd);
  auto waited = Clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(statusLine(r), "HTTP/1.1 408 Request Timeout");
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(ServerTest, AtMostTheConnectionLimitAtOnce) {
  start({.maxConnections = 2, .requestLimit = 1000ms});
  // Two idle clients take both places; a third is answered only when their
  // deadline frees them.
  int idle1 = connectLoopback(port_), idle2 = connectLoopback(port_);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  std::this_thread::sleep_for(100ms);  // both accepted
  auto t0 = Clock::now();
  auto r = roundTrip(port_, "GET /healthz HTTP/1.1\r\n\r\n");
  auto waited = Clock::now() - t0;
  EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK");
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(statusLine(readToEnd(idle1)), "HTTP/1.1 408 Request Timeout");
  ::close(idle1);
  ::close(idle2);

  // Freed places serve at once again.
  t0 = Clock::now();
  EXPECT_EQ(statusLine(roundTrip(port_, "GET /healthz HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(Clock::now() - t0, 500ms);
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

// The listener's wake-up descriptor is made with its socket, so running out
// of descriptors is a start-up error, not a server that cannot be stopped.
TEST(ListenerOpen, NoDescriptorForTheWakeUpIsAnError) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor under the limit taken but one: the socket gets it, the eventfd none.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();

  auto opened = Listener::open({"127.0.0.1", 0, false});

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "eventfd: Too many open files");
}

}  // namespace
}  // namespace tallybot::metrics
