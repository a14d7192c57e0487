// The status line systemd shows, and the notifier's messages in their order
// on a manual clock, read from a datagram socket as systemd's own.
#include "service/service_notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using State = LinkStatus::State;

TEST(ServiceStatusText, OneLineWhateverTheCause) {
  ServiceSnapshot s;
  s.counted = 12;
  s.queueDepth = 3;
  s.queueCapacity = 100;
  s.repliesWaiting = 2;
  s.gateway.state = State::Connected;
  EXPECT_EQ(serviceStatusText(s), "已连接; 已计数12条消息; 队列3/100; 待发送回复2条");
  s.gateway.paused = true;
  EXPECT_EQ(serviceStatusText(s), "已连接(队列已满, 暂停接收); 已计数12条消息; 队列3/100; 待发送回复2条");
  s.countingHeld = "更新计数失败: database or disk is full (13)";
  EXPECT_EQ(serviceStatusText(s),
            "已连接(队列已满, 暂停接收); 已计数12条消息(计数暂停, 原因: 更新计数失败: database or disk is full (13)); "
            "队列3/100; 待发送回复2条");
  s.countingHeld.clear();

  // Not ready: the line starts with what /healthz says, as it says it.
  s.unready = "gateway read paused for 95 s: inbound queue full: reply backlog full (4160/4160)";
  EXPECT_EQ(serviceStatusText(s),
            "gateway read paused for 95 s: inbound queue full: reply backlog full (4160/4160); "
            "已连接(队列已满, 暂停接收); 已计数12条消息; 队列3/100; 待发送回复2条");
  s.unready = "counting held for 31 s: open /srv/a\\nb: failed";
  EXPECT_EQ(serviceStatusText(s).substr(0, s.unready.size() + 2), s.unready + "; ");
  s.unready.clear();

  s.gateway.state = State::Reconnecting;
  s.gateway.attempt = 4;
  s.gateway.lastCause = "websocket: close 4000: 关闭\nWATCHDOG=1\r\x1b[2J\xff";
  EXPECT_EQ(serviceStatusText(s),
            "正在重新连接(已失败4次, 原因: websocket: close 4000: 关闭\\nWATCHDOG=1\\r\\x1b[2J\\xff); "
            "已计数12条消息; 队列3/100; 待发送回复2条");
}

// A NOTIFY_SOCKET of the test's own (abstract, so nothing is left behind),
// with a 4-s watchdog; the environment is put back after.
class NotifySocket {
 public:
  NotifySocket() {
    const std::string name = "tallybot-notify-test-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    ::setenv("WATCHDOG_USEC", "4000000", 1);
    ::unsetenv("WATCHDOG_PID");
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  // The next message; "" when none came within the real limit, which only
  // keeps a broken test from hanging.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The notifier has taken its turn and waits on the clock again: a deadline
// still ahead. (One already reached belongs to a waiter on its way out.)
bool waitsAgain(const ManualClock& clock) {
  for (auto end = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(1ms)) {
    const auto next = clock.nextDeadline();
    if (next && *next > clock.now()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

// READY=1 once a login is written, STATUS= at most once a second and at once
// when it ends, WATCHDOG=1 every half watchdog while live, STOPPING=1 at once
// and no ping after it; each on the notifier's second, turned by the test.
TEST(ServiceNotifier, ReadyStatusWatchdogAndStoppingOnItsClock) {
  NotifySocket systemd;
  ASSERT_TRUE(systemd.ok());
  std::mutex mu;
  ServiceSnapshot shown;  // guarded by mu
  auto set = [&](auto change) {
    std::lock_guard lock(mu);
    change(shown);
  };
  const auto tail = std::string("; 已计数0条消息; 队列0/0; 待发送回复0条\n");
  ManualClock clock;
  std::optional<ServiceNotifier> notifier;
  notifier.emplace(
      [&] {
        std::lock_guard lock(mu);
        return shown;
      },
      clock);
  EXPECT_EQ(systemd.next(), "STATUS=正在连接" + tail);

  // Not ready: it looks again every 100 ms.
  ASSERT_TRUE(waitsAgain(clock));
  set([](ServiceSnapshot& s) {
    s.gateway.state = State::Connected;
    s.gateway.loggedIn = true;
  });
  clock.advance(100ms);
  EXPECT_EQ(systemd.next(), "READY=1\nWATCHDOG=1\n") << "the status waits for its second";

  ASSERT_TRUE(waitsAgain(clock));
  clock.advance(999ms);
  clock.advance(1ms);
  EXPECT_EQ(systemd.next(), "STATUS=已连接" + tail);

  ASSERT_TRUE(waitsAgain(clock));
  clock.advance(1s);  // half the watchdog since the first ping
  EXPECT_EQ(systemd.next(), "WATCHDOG=1\n");

  // Not live: no ping while it lasts; live again, the next is due at once.
  set([](ServiceSnapshot& s) { s.live = false; });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitsAgain(clock));
    clock.advance(1s);
  }
  ASSERT_TRUE(waitsAgain(clock));
  set([](ServiceSnapshot& s) {
    s.live = true;
    s.counted = 1;
  });
  clock.advance(1s);
  EXPECT_EQ(systemd.next(), "STATUS=已连接; 已计数1条消息; 队列0/0; 待发送回复0条\nWATCHDOG=1\n");

  // STOPPING=1 without a turn of the clock; then no ping however long the stop.
  ASSERT_TRUE(waitsAgain(clock));
  notifier->stopping();
  EXPECT_EQ(systemd.next(), "STOPPING=1\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitsAgain(clock));
    clock.advance(1s);
  }
  set([](ServiceSnapshot& s) { s.gateway.state = State::Stopping; });
  notifier.reset();  // the last status goes out at once
  EXPECT_EQ(systemd.next(), "STATUS=正在退出; 已计数1条消息; 队列0/0; 待发送回复0条\n");
}

// A reload is told only once the start is over: before READY=1 systemd would
// read READY=1 after it as the start's end. Then RELOADING=1 (with the
// monotonic time that later systemd versions want) and READY=1, each at once.
TEST(ServiceNotifier, ReloadingThenReadyOnlyAfterTheStart) {
  NotifySocket systemd;
  ASSERT_TRUE(systemd.ok());
  std::mutex mu;
  ServiceSnapshot shown;  // guarded by mu
  ManualClock clock;
  ServiceNotifier notifier(
      [&] {
        std::lock_guard lock(mu);
        return shown;
      },
      clock);
  EXPECT_EQ(systemd.next().rfind("STATUS=正在连接", 0), 0u);
  notifier.reloading();
  notifier.reloaded();

  ASSERT_TRUE(waitsAgain(clock));
  {
    std::lock_guard lock(mu);
    shown.gateway.state = State::Connected;
    shown.gateway.loggedIn = true;
  }
  clock.advance(100ms);
  EXPECT_EQ(systemd.next(), "READY=1\nWATCHDOG=1\n") << "nothing of the reload before it";

  ASSERT_TRUE(waitsAgain(clock));
  notifier.reloading();
  const std::string reloading = systemd.next();
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto sent = std::stoull(reloading.substr(reloading.find('=', 12) + 1));
  EXPECT_LE(sent, static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000);
  EXPECT_GT(sent + 5'000'000ULL, static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL);
  notifier.reloaded();
  EXPECT_EQ(systemd.next(), "READY=1\n");
}

}  // namespace
}  // namespace tallybot
