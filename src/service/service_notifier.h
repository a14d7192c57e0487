// Tells systemd how the bot is doing (sd_notify): READY=1 once the first login
// frame is written, a STATUS= line kept current (led by the readiness
// verdict's reason while it is not "ok"), WATCHDOG=1 while the liveness
// verdict holds, RELOADING=1 and READY=1 around a reload, STOPPING=1 when a
// stop begins. Without NOTIFY_SOCKET in the
// environment it does nothing and starts no thread. The verdicts are judged
// by the caller, with the same functions as the health endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace tallybot {

// The gateway link, as the status line and READY=1 read it.
struct LinkStatus {
  enum class State { Connecting, Connected, Reconnecting, Stopping };
  State state = State::Connecting;
  int attempt = 0;        // failed reconnection attempts since the loss
  std::string lastCause;  // raw text of the last failure ("" when none); may hold network text
  bool paused = false;    // the read waits for room in the inbound queue
  bool loggedIn = false;  // a login frame has been written (READY=1)
};

struct ServiceSnapshot {
  LinkStatus gateway;
  std::uint64_t counted = 0;  // messages counted since start
  std::size_t queueDepth = 0;
  std::size_t queueCapacity = 0;
  std::size_t repliesWaiting = 0;
  std::string countingHeld;  // why counting waits (the store's error text); empty while it flows
  std::string unready;       // the readiness verdict's reason when it is not "ok"; else empty
  bool live = true;          // the liveness verdict: the watchdog is fed only while it holds
};

// The STATUS= text; the network text in it is escaped, so it stays one line.
std::string serviceStatusText(const ServiceSnapshot& snapshot);

class ServiceNotifier {
 public:
  using SnapshotFn = std::function<ServiceSnapshot()>;

  // `snapshot` is called on the notifier's thread, about once a second of `clock`.
  explicit ServiceNotifier(SnapshotFn snapshot, Clock& clock = realClock());
  ~ServiceNotifier();  // sends what is still due, then ends the thread
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // A stop has begun: STOPPING=1 goes out at once; no watchdog pings after it.
  void stopping();

  // A reload has begun: RELOADING=1 goes out at once, on the caller's thread.
  // Nothing before READY=1 (systemd would take the reload's READY=1 for the
  // end of the start) nor once a stop has begun.
  void reloading();
  // The reload is over, done or failed: READY=1 goes out at once, after
  // reloading()'s message (not before READY=1 of the start).
  void reloaded();

 private:
  void run();
  void send(const std::string& message);
  bool stopAsked();

  SnapshotFn snapshot_;
  Clock& clock_;
  std::chrono::microseconds watchdog_{0};  // 0: no watchdog

  Mutex mu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // the destructor runs: send what is due, then end

  // Messages from the thread and from a reload go out one at a time, in order.
  Mutex sendMu_;
  bool readySent_ GUARDED_BY(sendMu_) = false;
  bool reloadAnnounced_ GUARDED_BY(sendMu_) = false;

  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace tallybot
