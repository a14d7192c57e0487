// The bot, whole: every part the process runs, owned in one place. Members are
// declared in the order they are built, so each part exists before the parts
// that use it and is destroyed after them. The one place where every module's
// state meets (the systemd status line reads it here).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "app/bot_metrics.h"
#include "app/reloader.h"
#include "app/worker_pool.h"
#include "gateway/account.h"
#include "gateway/gateway.h"
#include "gateway/health.h"
#include "gateway/inbound_queue.h"
#include "metrics/health.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "push/push_handler.h"
#include "send/reply_runner.h"
#include "service/service_notifier.h"
#include "store/store.h"

namespace tallybot {

// How long a stop waits in all on parties outside the process (the send API,
// another process's lock on data.db).
inline constexpr auto kOutsideWaitLimit = std::chrono::seconds(20);

struct BotSetup {
  AccountSection account;
  Database& database;
  // What a reload reads again (the account and [metrics] listen).
  std::string configPath = "config.toml";
  // Read once: both connections use the same proxy setting and trusted roots.
  net::ProxyEnvironment proxy;
  net::TrustStore trust;
  gateway::Endpoint gatewayEndpoint;
  SendEndpoint sendEndpoint;
  // Bound (or off) before data.db was opened; serves once the parts exist.
  BotMetrics& metrics;
  // Production values by default; an in-process test shortens them.
  gateway::Timings gatewayTimings{};
  metrics::HealthThresholds healthThresholds{};
  // Health's moments, the stop's deadlines, the replies' and menus' waits and
  // the notifier's second. The store has its own, given at openDatabase();
  // a test passes the same ManualClock to both.
  Clock& clock = realClock();
};

class Bot {
 public:
  // Starts the reply runner and the five workers; nothing is connected yet.
  explicit Bot(BotSetup setup);
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // The first connection to the push gateway, on the calling thread. The
  // error is the cause alone, for the caller's fatal line.
  Status connect();

  // After connect(): the login, reads, heartbeat and reconnection on the
  // gateway's own thread. A refusal of the account or a failed first login
  // ends the process at once with its fatal line: no close frame, no drain.
  void start();

  // The orderly stop. Our close frame goes out and every frame the gateway
  // wrote before it saw it is read and counted; replies already started are
  // posted. Waiting on outside parties ends at `outsideDeadline`; what is
  // undone then is reported. Ends with "已退出".
  void stop(Clock::SteadyTime outsideDeadline);

  // Reads configPath again and takes what changed: a changed account logs
  // in on a fresh gateway connection (reading and counting go on; replies
  // already submitted keep the token they were submitted with), a changed
  // [metrics] listen is bound anew. Returns when that is done: the new login
  // written (or its first attempt over). A file that does not load, or an
  // address that cannot be bound, changes nothing. Logs one line either
  // way (a failure's is the error's text); systemd hears RELOADING=1, then
  // READY=1. One reload at a time; an error without a line before start()
  // and once the stop has begun.
  Status reload();
  // The same on a thread of the bot's own; returns at once (for SIGHUP).
  void requestReload() { reloader_.ask(); }

  // What the health verdicts judge, now. Thread-safe.
  metrics::HealthInput healthInput() const;
  // Readiness (/healthz) and liveness (/livez, the watchdog), judged now.
  metrics::HealthVerdict ready() const { return metrics::judgeHealth(healthInput(), setup_.healthThresholds); }
  metrics::HealthVerdict live() const { return metrics::judgeLiveness(healthInput(), setup_.healthThresholds); }
  // Whether the bot serves: from start() to the beginning of stop().
  metrics::HealthVerdict serving() const;

 private:
  metrics::HealthInput healthInput(const gateway::GatewayHealth& link) const;
  ServiceSnapshot serviceSnapshot() const;
  Result<std::string> reloadNow() REQUIRES(reloadMu_);

  const BotSetup setup_;
  const Clock::SteadyTime startedAt_;
  const std::size_t replyBound_;  // replies queued and in flight at most
  ReplyRunner replies_;
  PushHandler handler_;
  InboundQueue messages_;
  WorkerPool workers_;
  gateway::GatewayClient gateway_;
  ServiceNotifier notifier_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  Mutex reloadMu_;  // one reload at a time
  // The account the parts were last given; never changed in place: a reload
  // makes a fresh one, and the reply runner and the gateway take their copies.
  std::shared_ptr<const AccountSection> account_ GUARDED_BY(reloadMu_);
  BotMetrics::Servers servers_;  // read every part above: built after them, gone before
  Reloader reloader_;  // reloads, touching every part: gone first
};

}  // namespace tallybot
