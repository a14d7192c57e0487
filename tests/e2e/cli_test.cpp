// The real binary's command line: --version and --help answer and exit; any
// other argument is a usage error that starts nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "bot_process.h"
#include "build_version.h"
#include "http_get.h"
#include "is_ok.h"

using test_support::IsOk;

namespace {

using namespace std::chrono_literals;

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string stdoutText;
  std::string stderrText;
};

const std::string kUsage =
    "usage: tallybot [--help | --version | --health live|ready]\n"
    "Runs the chat bot in the current directory, which holds config.toml and data.db.\n"
    "--health live|ready asks the bot running in this directory for /livez or /readyz at\n"
    "config.toml's [metrics] listen (loopback for 0.0.0.0 and ::), within 5 s: exit 0 on 200, else 1.\n";

TEST(CommandLine, AnswersOrRefusesWithoutStarting) {
  const CliCase cases[] = {
      {"version",
       {"--version"},
       0,
       "tallybot " + test_support::buildVersion() + "\ngateway wss://" TALLYBOT_GATEWAY_HOST
       "/ws\nsend API https://" TALLYBOT_API_HOST "/v1/msg/send-message\n",
       ""},
      {"help", {"--help"}, 0, kUsage, ""},
      {"unknown option", {"--verbose"}, 64, "", kUsage},
      {"single dash", {"-v"}, 64, "", kUsage},
      {"a plain word", {"config.toml"}, 64, "", kUsage},
      {"empty argument", {""}, 64, "", kUsage},
      {"version with more", {"--version", "--help"}, 64, "", kUsage},
      {"help after another", {"x", "--help"}, 64, "", kUsage},
      {"health without a probe", {"--health"}, 64, "", kUsage},
      {"health of an unknown probe", {"--health", "alive"}, 64, "", kUsage},
      {"health with more", {"--health", "live", "ready"}, 64, "", kUsage},
  };
  ASSERT_NE(test_support::buildVersion(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid config: were the arguments ignored, the bot would start and
    // print its progress text instead.
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .args = c.args,
                             .config = "[account]\ntoken = \"t\"\nuserId = \"u\"\n",
                             .proxy = chatsim::ProxyChoice::kNone});
    ASSERT_THAT(bot, IsOk());
    auto status = bot.waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = c.exitCode}));
    EXPECT_EQ(bot.stdoutText(), c.stdoutText);
    EXPECT_EQ(bot.stderrText(), c.stderrText);
    EXPECT_FALSE(std::filesystem::exists(bot.dataDbPath())) << "nothing was opened";
  }
}

// A loopback HTTP server that answers every request with one canned answer
// (nothing at all when it is empty) and keeps the request lines it read.
class CannedServer {
 public:
  CannedServer(int family, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in4;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~CannedServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string requestLine() const {
    std::lock_guard lock(mu_);
    return requestLine_;
  }

 private:
  void serve(std::stop_token stop) {
    std::vector<int> held;  // a silent server keeps its connections open
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requestLine_ = head.substr(0, head.find("\r\n"));
      }
      if (answer_.empty()) {
        held.push_back(c);
        continue;
      }
      (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  std::string answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::string requestLine_;  // GUARDED_BY(mu_)
  std::jthread thread_;
};

bool ipv6LoopbackWorks() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// `--health live|ready` asks the listener named in ./config.toml for /livez or
// /readyz (on loopback for a wildcard address) and gives 0 only for a 200.
TEST(CommandLine, HealthProbeAsksTheConfiguredListener) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
  const std::string unavailable =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 9\r\nConnection: close\r\n\r\nstopping\n";
  struct Case {
    const char* name;
    int family;
    std::string answer;       // the server's; empty: it never answers
    std::string listen;       // "PORT" is replaced by the server's port
    std::string probe;
    int exitCode;
    std::string wantedRequest;  // the request line the server should have read
    std::string stderrHas;
  };
  const Case cases[] = {
      {"live, 200", AF_INET, ok, "127.0.0.1:PORT", "live", 0, "GET /livez HTTP/1.1", ""},
      {"ready, 200", AF_INET, ok, "127.0.0.1:PORT", "ready", 0, "GET /readyz HTTP/1.1", ""},
      {"0.0.0.0 means loopback", AF_INET, ok, "0.0.0.0:PORT", "live", 0, "GET /livez HTTP/1.1", ""},
      {":: means ::1", AF_INET6, ok, "[::]:PORT", "ready", 0, "GET /readyz HTTP/1.1", ""},
      {"503", AF_INET, unavailable, "127.0.0.1:PORT", "ready", 1, "GET /readyz HTTP/1.1",
       "GET http://127.0.0.1:PORT/readyz: 503 Service Unavailable"},
      {"404", AF_INET, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "127.0.0.1:PORT", "live", 1,
       "GET /livez HTTP/1.1", ": 404 Not Found"},
      {"200 only by prefix", AF_INET, "HTTP/1.1 2000 OK\r\n\r\n", "127.0.0.1:PORT", "live", 1, "", ": 2000 OK"},
      {"not HTTP", AF_INET, "SSH-2.0-OpenSSH\r\n", "127.0.0.1:PORT", "live", 1, "", "not an HTTP answer"},
      {"no answer", AF_INET, "", "127.0.0.1:PORT", "live", 1, "GET /livez HTTP/1.1", "no answer within 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !ipv6LoopbackWorks()) continue;
    CannedServer server(c.family, c.answer);
    ASSERT_TRUE(server.ok());
    auto withPort = [&](std::string text) {
      if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(server.port()));
      return text;
    };
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .args = {"--health", c.probe},
                             .config = "[metrics]\nlisten = \"" + withPort(c.listen) + "\"\n",
                             .proxy = chatsim::ProxyChoice::kNone});
    ASSERT_THAT(bot, IsOk());
    const auto started = std::chrono::steady_clock::now();
    auto status = bot.waitForExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = c.exitCode})) << bot.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s) << "the 5-s limit";
    if (!c.wantedRequest.empty()) {
      EXPECT_EQ(server.requestLine(), c.wantedRequest);
    }
    if (c.stderrHas.empty()) {
      EXPECT_EQ(bot.stderrText(), "");
    } else {
      EXPECT_NE(bot.stderrText().find(withPort(c.stderrHas)), std::string::npos) << bot.stderrText();
    }
    EXPECT_EQ(bot.stdoutText(), "");
    EXPECT_FALSE(std::filesystem::exists(bot.dataDbPath())) << "a probe opens no database";
  }
}

// Without a listener to ask, the probe fails at once and says why.
TEST(CommandLine, HealthProbeFailsWithoutAListener) {
  const struct {
    const char* name;
    std::optional<std::string> config;
    std::string stderrHas;
  } cases[] = {
      {"no config.toml", std::nullopt, "tallybot --health: open config.toml: No such file or directory"},
      {"no [metrics] listen", "[account]\ntoken = \"t\"\n",
       "tallybot --health: config.toml has no [metrics] listen: nothing to probe"},
      {"bad config", "[metrics]\nlisten = \"localhost:1\"\n", "metrics.listen: \"localhost:1\" is not an IP address and port"},
      {"nothing listens", "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(e2e::freePort()) + "\"\n",
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .args = {"--health", "live"},
                             .config = c.config,
                             .proxy = chatsim::ProxyChoice::kNone});
    ASSERT_THAT(bot, IsOk());
    auto status = bot.waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = 1}));
    EXPECT_NE(bot.stderrText().find(c.stderrHas), std::string::npos) << bot.stderrText();
  }
}

}  // namespace
