/*
 * Reports the process's state to systemd from one thread, which takes a snapshot on each pass,
 * gathers what is due into one message and sleeps until the next poll, ping or wake-up. stopping()
 * and the destructor set flags under mu_ and wake that thread, while reloading() and reloaded()
 * send on the caller's thread. sendMu_ puts both kinds of sender in order; it is taken before mu_,
 * so nothing may send while holding mu_.
 */
#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/log.h"

namespace tallybot {
namespace {

using State = LinkStatus::State;

constexpr auto kStatusEvery = std::chrono::seconds(1);
constexpr auto kReadyPoll = std::chrono::milliseconds(100);  // READY=1 soon after the login

std::string linkText(const LinkStatus& h) {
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
  // linkText has escaped the cause already and formatText escapes countingHeld:
  // neither is an operand again, or its backslashes would double.
  const std::string held = s.countingHeld.empty() ? "" : formatText("(计数暂停, 原因: %s)", s.countingHeld);
  // The verdict's outside text is escaped already: it reads as /healthz shows it.
  const std::string unready = s.unready.empty() ? "" : s.unready + "; ";
  return unready + linkText(s.gateway) + formatText("; 已计数%d条消息", s.counted) + held +
         formatText("; 队列%d/%d; 待发送回复%d条", s.queueDepth, s.queueCapacity, s.repliesWaiting);
}

ServiceNotifier::ServiceNotifier(SnapshotFn snapshot, Clock& clock) : snapshot_(std::move(snapshot)), clock_(clock) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  // Started after watchdog_ is set, since run() reads it without a lock.
  thread_ = std::jthread([this] { run(); });
}

ServiceNotifier::~ServiceNotifier() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  wake_.notifyAll();
  thread_.join();
}

void ServiceNotifier::stopping() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
}

// Read under sendMu_, so that STOPPING=1 cannot overtake what follows.
bool ServiceNotifier::stopAsked() {
  MutexLock lock(mu_);
  return stopping_;
}

// MONOTONIC_USEC: systemd 253 and later want it with RELOADING=1; 252 reads past it.
void ServiceNotifier::reloading() {
  if (!thread_.joinable()) return;
  MutexLock lock(sendMu_);
  if (!readySent_ || stopAsked()) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto usec = static_cast<unsigned long long>(ts.tv_sec) * 1'000'000ULL +
                    static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
  sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\n").c_str());
  reloadAnnounced_ = true;
}

void ServiceNotifier::reloaded() {
  if (!thread_.joinable()) return;
  MutexLock lock(sendMu_);
  // Without an announced reload nothing is sent; clearing the flag lets one reload send READY=1
  // only once.
  if (!std::exchange(reloadAnnounced_, false)) return;
  sd_notify(0, "READY=1\n");
}

void ServiceNotifier::send(const std::string& message) {
  MutexLock lock(sendMu_);
  sd_notify(0, message.c_str());
  // Set under the same lock as the send, so reloading() sees it only after the READY=1 call.
  if (message.find("READY=1\n") != std::string::npos) readySent_ = true;
}

void ServiceNotifier::run() {
  bool ready = false;
  bool stoppingSent = false;
  std::string lastStatus;
  Clock::SteadyTime lastStatusAt{};
  Clock::SteadyTime nextPing{};
  for (;;) {
    bool last = false;
    bool stopNow = false;
    {
      // The flags are copied before the snapshot, so the last pass reports a state taken after the
      // end was asked for.
      MutexLock lock(mu_);
      last = ending_;
      stopNow = stopping_;
    }
    const ServiceSnapshot snap = snapshot_();
    const auto now = clock_.now();

    std::string message;
    if (!ready && snap.gateway.loggedIn) {
      message += "READY=1\n";
      ready = true;
    }
    if (stopNow && !stoppingSent) {
      message += "STOPPING=1\n";
      stoppingSent = true;
    }
    std::string status = serviceStatusText(snap);
    // A change less than a second after the last status is held back; lastStatus stays as it was,
    // so a later pass still sees the difference. The last pass does not wait.
    if (status != lastStatus && (now - lastStatusAt >= kStatusEvery || last)) {
      message += "STATUS=" + status + "\n";
      lastStatus = std::move(status);
      lastStatusAt = now;
    }
    if (watchdog_.count() > 0 && ready && !stoppingSent && now >= nextPing && snap.live) {
      message += "WATCHDOG=1\n";
      // Pings are due at half the limit: 30 s gives one every 15 s.
      nextPing = now + watchdog_ / 2;
    }
    if (!message.empty()) send(message);
    if (last) return;

    auto until = now + (ready ? std::chrono::duration_cast<Clock::Duration>(kStatusEvery) : kReadyPoll);
    // nextPing > now matters while live is false: an overdue ping would put the deadline in the
    // past and the loop would spin.
    if (watchdog_.count() > 0 && ready && !stoppingSent && nextPing > now && nextPing < until) until = nextPing;
    // Once STOPPING=1 is sent, stopping_ no longer cuts the wait short, or the loop would never
    // sleep again.
    MutexLock lock(mu_);
    while (!ending_ && !(stopping_ && !stoppingSent) && clock_.now() < until) clock_.waitUntil(wake_, lock, until);
  }
}

}  // namespace tallybot
