// The service manager's side: the real bot, started with NOTIFY_SOCKET and
// WATCHDOG_USEC as systemd starts it, against chat-sim. The test plays systemd:
// it binds the datagram socket and reads what the bot reports.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"
#include "temp_dir.h"

namespace e2e {
namespace {

struct Datagram {
  chatsim::Clock::time_point time;
  std::vector<std::string> lines;  // "READY=1", "STATUS=..."
  bool has(std::string_view assignment) const {
    return std::find(lines.begin(), lines.end(), assignment) != lines.end();
  }
  std::optional<std::string> status() const {
    for (const auto& l : lines) {
      if (l.rfind("STATUS=", 0) == 0) return l.substr(7);
    }
    return std::nullopt;
  }
};

// A unix datagram socket in a temp dir and a thread that records every datagram.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_.file("notify");
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~NotifySocket() {
    reader_.request_stop();
    reader_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  std::vector<Datagram> received() const {
    std::lock_guard lock(mu_);
    return got_;
  }

  // The index of the first datagram from `from` on that satisfies `pred`.
  std::optional<std::size_t> waitFor(const std::function<bool(const Datagram&)>& pred, chatsim::Millis timeout,
                                     std::size_t from = 0) const {
    auto until = chatsim::Clock::now() + timeout;
    do {
      auto got = received();
      for (std::size_t i = from; i < got.size(); ++i) {
        if (pred(got[i])) return i;
      }
      std::this_thread::sleep_for(20ms);
    } while (chatsim::Clock::now() < until);
    return std::nullopt;
  }

  std::string dump() const {
    std::ostringstream out;
    for (const auto& d : received()) {
      for (const auto& l : d.lines) out << l << " | ";
      out << "\n";
    }
    return out.str();
  }

 private:
  void read(std::stop_token stop) {
    while (!stop.stop_requested() && ok_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      Datagram d{chatsim::Clock::now(), {}};
      std::istringstream in(std::string(buf, static_cast<std::size_t>(n)));
      for (std::string line; std::getline(in, line);) d.lines.push_back(line);
      std::lock_guard lock(mu_);
      got_.push_back(std::move(d));
    }
  }

  // Under /tmp: a socket's path must fit in sun_path.
  test_support::TempDir dir_{"tallybot-notify", "/tmp"};
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<Datagram> got_;
  std::jthread reader_;
};

class NotifyTest : public BotTest {
 protected:
  chatsim::BotOptions notifying(const std::string& watchdogUsec) {
    return {.env = {{"NOTIFY_SOCKET", notify_.path()}, {"WATCHDOG_USEC", watchdogUsec}, {"WATCHDOG_PID", std::nullopt}}};
  }
  NotifySocket notify_;
};

auto has(std::string_view a) {
  return [a = std::string(a)](const Datagram& d) { return d.has(a); };
}
auto statusWith(std::string_view needle) {
  return [n = std::string(needle)](const Datagram& d) {
    auto s = d.status();
    return s && s->find(n) != std::string::npos;
  };
}

TEST_F(NotifyTest, ReadyWatchdogStatusAndStoppingInOrder) {
  ASSERT_TRUE(notify_.ok());
  startBot({}, notifying("1000000"));  // 1 s: a ping every half second

  // READY=1 once, after the login frame went out.
  auto ready = notify_.waitFor(has("READY=1"), 10s);
  ASSERT_TRUE(ready) << notify_.dump();
  auto events = sim_->records().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, chatsim::EventKind::kText);
  EXPECT_NE(events.front().payload.find("login"), std::string::npos) << events.front().payload;
  EXPECT_GE(notify_.received()[*ready].time, sim_->records().gatewayConnections.front().openedAt);

  // Pings at about half the interval while connected.
  ASSERT_TRUE(notify_.waitFor(has("WATCHDOG=1"), 5s, *ready + 3)) << notify_.dump();
  {
    std::vector<chatsim::Clock::time_point> pings;
    for (const auto& d : notify_.received()) {
      if (d.has("WATCHDOG=1")) pings.push_back(d.time);
    }
    ASSERT_GE(pings.size(), 3u);
    for (std::size_t i = 1; i < pings.size(); ++i) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]);
      // Received times: a little slack for a busy machine; a gap of a
      // whole interval would have had the service killed.
      EXPECT_GE(gap, 300ms) << "ping " << i;
      EXPECT_LT(gap, 1000ms) << "ping " << i;
    }
  }
  ASSERT_TRUE(notify_.waitFor(statusWith("已连接"), 5s)) << notify_.dump();

  // A counted message and its reply show up in the status.
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "c1", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  ASSERT_TRUE(sim_->waitForRequests(1, 10s));
  auto counted = notify_.waitFor(statusWith("已计数1条消息"), 5s);
  ASSERT_TRUE(counted) << notify_.dump();
  EXPECT_EQ(*notify_.received()[*counted].status(), "已连接; 已计数1条消息; 队列0/100; 待发送回复0条");

  // Connection lost: reconnecting, with the close reason escaped, so a line
  // feed in it cannot forge an assignment of its own. A slow upgrade keeps the
  // reconnection in its handshake for longer than the status's 1-s poll.
  std::size_t before = notify_.received().size();
  sim_->change({.upgradeDelay = 5s});
  ASSERT_TRUE(sim_->close(4000, "bye\nMAINPID=1"));
  auto reconnecting = notify_.waitFor(statusWith("正在重新连接"), 10s, before);
  ASSERT_TRUE(reconnecting) << notify_.dump();
  EXPECT_NE(notify_.received()[*reconnecting].status()->find("已失败0次"), std::string::npos);
  EXPECT_NE(notify_.received()[*reconnecting].status()->find("bye\\nMAINPID=1"), std::string::npos)
      << *notify_.received()[*reconnecting].status();
  // Reconnecting on schedule is healthy: the pings go on.
  ASSERT_TRUE(notify_.waitFor(has("WATCHDOG=1"), 3s, *reconnecting + 1)) << notify_.dump();
  sim_->change({.upgradeDelay = 0s});
  ASSERT_TRUE(sim_->waitForConnection(2, 60s)) << bot_->stderrText();
  ASSERT_TRUE(notify_.waitFor(statusWith("已连接"), 10s, *reconnecting + 1)) << notify_.dump();

  // The stop: STOPPING=1 at the signal, no ping after it, exit 0.
  ASSERT_TRUE(bot_->signal(SIGTERM));
  auto exit = bot_->waitForExit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (chatsim::ExitStatus{.exited = true, .code = 0})) << bot_->stderrText();
  auto got = notify_.received();
  auto stopping = std::find_if(got.begin(), got.end(), has("STOPPING=1"));
  ASSERT_NE(stopping, got.end()) << notify_.dump();
  EXPECT_TRUE(std::none_of(stopping + 1, got.end(), has("WATCHDOG=1"))) << notify_.dump();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), has("READY=1")), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), has("STOPPING=1")), 1);
  for (const auto& d : got) {
    for (const auto& l : d.lines) {
      EXPECT_EQ(l.rfind("MAINPID", 0), std::string::npos) << l;
    }
  }
  // At most one status a second.
  std::optional<chatsim::Clock::time_point> lastStatus;
  for (auto it = got.begin(); it != stopping; ++it) {
    if (!it->status()) continue;
    if (lastStatus) {
      EXPECT_GE(it->time - *lastStatus, 800ms) << *it->status();
    }
    lastStatus = it->time;
  }
}

// A reload, done or failed, is RELOADING=1 (with the monotonic time later
// systemd versions ask for) then READY=1; the new account's login comes
// between the two.
TEST_F(NotifyTest, ReloadIsReloadingThenReady) {
  ASSERT_TRUE(notify_.ok());
  startBot({}, notifying("30000000"));
  auto ready = notify_.waitFor(has("READY=1"), 10s);
  ASSERT_TRUE(ready) << notify_.dump();

  for (const char* file : {"[account]\ntoken = \"tok-2\"\nuserId = \"u-2\"\n", "[account\n"}) {
    SCOPED_TRACE(file);
    const auto from = notify_.received().size();
    const auto connections = sim_->records().gatewayConnections.size();
    rewriteConfig(*bot_, file);
    ASSERT_TRUE(bot_->signal(SIGHUP));
    auto reloading = notify_.waitFor(has("RELOADING=1"), 10s, from);
    ASSERT_TRUE(reloading) << notify_.dump();
    auto again = notify_.waitFor(has("READY=1"), 10s, *reloading + 1);
    ASSERT_TRUE(again) << notify_.dump();
    auto got = notify_.received();
    const auto& lines = got[*reloading].lines;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("MONOTONIC_USEC=", 0) == 0; }))
        << notify_.dump();
    EXPECT_FALSE(got[*reloading].has("READY=1")) << "two messages: in one, systemd reads READY=1 alone";
    auto conns = sim_->records().gatewayConnections;
    if (conns.size() > connections) {
      std::optional<chatsim::Clock::time_point> loginAt;
      for (const auto& e : sim_->records().events) {
        if (e.connection == conns.size() - 1 && e.payload.find("\"cmd\":\"login\"") != std::string::npos) {
          loginAt = e.time;
        }
      }
      ASSERT_TRUE(loginAt);
      EXPECT_GE(*loginAt, got[*reloading].time);
      // As each side received it: chat-sim decrypts a frame that the bot wrote
      // just before the datagram.
      EXPECT_LE(*loginAt, got[*again].time + 200ms) << "READY=1 once the new login is written";
    }
  }
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 2u) << "the account changed once";
}

TEST_F(NotifyTest, NoReadyWhenTheFirstConnectionFails) {
  ASSERT_TRUE(notify_.ok());
  sim_ = std::make_unique<chatsim::ChatSim>(chatsim::Options{.upgradeStatus = 503});
  ASSERT_THAT(*sim_, IsOk());
  auto options = notifying("1000000");
  options.binary = TALLYBOT_BINARY;
  options.config = kConfig;
  options.sim = sim_.get();
  bot_ = std::make_unique<chatsim::BotProcess>(std::move(options));
  ASSERT_THAT(*bot_, IsOk());
  auto exit = bot_->waitForExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (chatsim::ExitStatus{.exited = true, .code = 1}));
  std::this_thread::sleep_for(200ms);
  auto got = notify_.received();
  EXPECT_TRUE(std::none_of(got.begin(), got.end(), has("READY=1"))) << notify_.dump();
  EXPECT_TRUE(std::none_of(got.begin(), got.end(), has("WATCHDOG=1"))) << notify_.dump();
}

}  // namespace
}  // namespace e2e
