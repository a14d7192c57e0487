#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/log.h"

namespace tallybot {
namespace {

using Clock = std::chrono::steady_clock;
using State = gateway::GatewayHealth::State;

constexpr auto kStatusEvery = std::chrono::seconds(1);
constexpr auto kReadyPoll = std::chrono::milliseconds(100);  // READY=1 soon after the login
constexpr auto kLoopStaleAfter = std::chrono::seconds(5);

std::string linkText(const gateway::GatewayHealth& h) {
  switch (h.state) {
    case State::Connecting:
      return "正在连接";
    case State::Connected:
      return h.paused ? "已连接(队列已满, 暂停接收)" : "已连接";
    case State::Reconnecting:
      return formatText("正在重新连接(已失败%d次, 原因: %s)", h.attempt, h.lastCause);
    case State::Stopping:
      return "正在退出";
  }
  return "";
}

}  // namespace

std::string serviceStatusText(const ServiceSnapshot& s) {
  // linkText has escaped the cause already: not an operand here, or its
  // backslashes would double.
  return linkText(s.gateway) + formatText("; 已计数%d条消息; 队列%d/%d; 待发送回复%d条", s.counted, s.queueDepth,
                                          s.queueCapacity, s.repliesWaiting);
}

bool gatewayHealthy(const gateway::GatewayHealth& health, Clock::time_point now) {
  if (health.state == State::Stopping) return false;
  return now - health.loopTurnedAt < kLoopStaleAfter;
}

ServiceNotifier::ServiceNotifier(SnapshotFn snapshot) : snapshot_(std::move(snapshot)) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ServiceNotifier::~ServiceNotifier() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ServiceNotifier::stopping() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ServiceNotifier::run(std::stop_token stop) {
  bool ready = false;
  bool stoppingSent = false;
  std::string lastStatus;
  Clock::time_point lastStatusAt{};
  Clock::time_point nextPing{};
  for (;;) {
    const bool last = stop.stop_requested();
    bool stopNow = false;
    {
      std::lock_guard lock(mu_);
      stopNow = stopping_;
    }
    const ServiceSnapshot snap = snapshot_();
    const auto now = Clock::now();

    std::string message;
    if (!ready && snap.gateway.loginsWritten > 0) {
      message += "READY=1\n";
      ready = true;
    }
    if (stopNow && !stoppingSent) {
      message += "STOPPING=1\n";
      stoppingSent = true;
    }
    std::string status = serviceStatusText(snap);
    if (status != lastStatus && (now - lastStatusAt >= kStatusEvery || last)) {
      message += "STATUS=" + status + "\n";
      lastStatus = std::move(status);
      lastStatusAt = now;
    }
    if (watchdog_.count() > 0 && ready && !stoppingSent && now >= nextPing && gatewayHealthy(snap.gateway, now)) {
      message += "WATCHDOG=1\n";
      nextPing = now + watchdog_ / 2;
    }
    if (!message.empty()) sd_notify(0, message.c_str());
    if (last) return;

    auto until = now + (ready ? std::chrono::duration_cast<Clock::duration>(kStatusEvery) : kReadyPoll);
    if (watchdog_.count() > 0 && ready && !stoppingSent && nextPing > now && nextPing < until) until = nextPing;
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, stop, until, [&] { return stopping_ && !stoppingSent; });
  }
}

}  // namespace tallybot
