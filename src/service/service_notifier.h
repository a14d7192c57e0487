// Tells systemd how the bot is doing (sd_notify): READY=1 once the first login
// frame is written, a STATUS= line kept current, WATCHDOG=1 while the gateway
// side is healthy, STOPPING=1 when a stop begins. Without NOTIFY_SOCKET in the
// environment it does nothing and starts no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "gateway/gateway.h"

namespace tallybot {

struct ServiceSnapshot {
  gateway::GatewayHealth gateway;
  std::uint64_t counted = 0;  // messages counted since start
  std::size_t queueDepth = 0;
  std::size_t queueCapacity = 0;
  std::size_t repliesWaiting = 0;
  std::string countingHeld;  // why counting waits (the store's error text); empty while it flows
};

// The STATUS= text; the network text in it is escaped, so it stays one line.
std::string serviceStatusText(const ServiceSnapshot& snapshot);

// Whether systemd watches this process (NOTIFY_SOCKET and a watchdog set):
// only then does anyone read how recently the gateway loop turned.
bool watchdogWanted();

// Whether the watchdog may be fed: the gateway loop turns and the gateway is
// connected, connecting or reconnecting on schedule. Paused for room in the
// inbound queue is healthy.
bool gatewayHealthy(const gateway::GatewayHealth& health, std::chrono::steady_clock::time_point now);

class ServiceNotifier {
 public:
  using SnapshotFn = std::function<ServiceSnapshot()>;

  // `snapshot` is called on the notifier's thread, about once a second.
  explicit ServiceNotifier(SnapshotFn snapshot);
  ~ServiceNotifier();  // sends what is still due, then ends the thread
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // A stop has begun: STOPPING=1 goes out at once; no watchdog pings after it.
  void stopping();

 private:
  void run();

  SnapshotFn snapshot_;
  std::chrono::microseconds watchdog_{0};  // 0: no watchdog

  Mutex mu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // the destructor runs: send what is due, then end

  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace tallybot
