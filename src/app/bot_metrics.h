// The bot's metrics and health endpoints, wired to its parts: which series
// exist, what feeds each, and what /healthz judges. Two listeners serve them:
// the port, off unless config.toml asks for it ([metrics] listen), bound at
// start-up before data.db and the gateway; and the probe socket in the working
// directory, always, bound once the directory is locked, which also takes
// POST /reload. Both are served once the parts exist, each on its own thread.
// A reload binds a changed port address anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/bot_socket.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/listen_address.h"
#include "base/metric.h"
#include "gateway/gateway.h"
#include "gateway/inbound_queue.h"
#include "metrics/health.h"
#include "metrics/registry.h"
#include "metrics/server.h"
#include "push/push_handler.h"
#include "send/reply_runner.h"
#include "store/store.h"

namespace tallybot {

// What the series read. Every part must outlive the server that serve() returns.
struct BotParts {
  const gateway::GatewayClient& gateway;
  const PushHandler& handler;
  const ReplyRunner& replies;
  const Database& store;
  const InboundQueue& queue;
  // The verdicts of /healthz (and /readyz) and /livez.
  std::function<metrics::HealthVerdict()> ready;
  std::function<metrics::HealthVerdict()> live;
  // POST /reload on the probe socket (null: 404), and whether the bot serves
  // (503 with the reason until it does).
  std::function<Status()> reload;
  std::function<metrics::HealthVerdict()> serving;
};

// The probe socket's name, in the bot's working directory: the one its clients ask.
inline constexpr const char* kProbeSocketName = kBotSocketName.data();

// The metrics port's connections at once: room for a crowd of idle and slow
// clients, each a descriptor and at most one request head (8 KiB), with
// scrapes and probes beside them. A crowd larger still displaces itself.
inline constexpr std::size_t kMetricsConnections = 2048;
// Descriptors the rest of the process may need at once, kept free of the port's
// connections: the store's connections with their journals, the gateway's
// connection and name lookups, the reply runner's 64 transfers (each a tunnel
// through a proxy too) and libcurl's connection cache, the probe socket and its
// clients, the standard streams; with room to spare.
inline constexpr std::size_t kDescriptorsForTheRest = 512;
// The port's connections under a limit of `descriptors` open at once.
std::size_t metricsConnectionCap(std::uint64_t descriptors);

class BotMetrics {
 public:
  // The process's start time is read here, from `clock`.
  explicit BotMetrics(Clock& clock = realClock());
  BotMetrics(const BotMetrics&) = delete;
  BotMetrics& operator=(const BotMetrics&) = delete;

  // Binds `address` when set (else nothing listens on a port), for at most
  // metricsConnectionCap(descriptorLimit) connections at once; says so in the
  // log when that is fewer than kMetricsConnections. The error text is the
  // cause, for "监控端口监听失败: ".
  Status listen(const std::optional<ListenAddress>& address, std::uint64_t descriptorLimit = 65536);
  // Binds the probe socket, `name` in the working directory; only while the
  // directory's lock is held (a socket file there is a killed bot's and is
  // replaced). The error text is the cause, for "探针套接字监听失败: ".
  Status listenLocal(const std::string& name = kProbeSocketName);
  // The bound port (the kernel's choice for port 0); 0 when nothing listens.
  std::uint16_t port() const { return port_; }
  // The address as configured; unset when nothing listens.
  const std::optional<ListenAddress>& address() const { return address_; }

  // Wraps a reply's completion so that its outcome and its time since the
  // command arrived are counted; a reply dropped at a stop without a verdict
  // counts as abandoned. Unchanged when nothing listens.
  ReplyRunner::Done watchReply(const ChatReply& reply, ReplyRunner::Done done);

  // The two servers, each on a thread of its own until destroyed; null where
  // nothing listens.
  struct Servers {
    std::unique_ptr<metrics::Server> port;
    std::unique_ptr<metrics::Server> socket;
  };
  Servers serve(BotParts parts);

  // After serve(): serves the port's routes at `address` instead (nowhere
  // when unset), replacing `server`, the port's. On an error `server` and the address stay as
  // they were; the text is the cause, as for listen(). Not thread-safe: one
  // caller at a time, and not at once with listen() or serve().
  Status rebind(const std::optional<ListenAddress>& address, std::unique_ptr<metrics::Server>& server);

  enum Command { kPing, kMenu, kCommands };
  enum Outcome { kPosted, kHttpStatus, kApiError, kTransportError, kTimedOut, kAbandoned, kOutcomes };
  // The outcome label of a finished post.
  static Outcome outcomeOf(ReplyOutcome outcome);
  std::uint64_t replies(Command c, Outcome o) const { return replies_[c][o].value(); }
  std::uint64_t repliesTimed() const { return replySeconds_.snapshot().count; }

 private:
  struct ReplyWatch;
  void fillRegistry(const BotParts& parts);

  Clock::SystemTime startedAt_;
  std::atomic<bool> on_{false};  // replies are watched; read by every worker
  std::uint16_t port_ = 0;
  std::optional<ListenAddress> address_;
  std::optional<metrics::Routes> portRoutes_;  // set by serve(): what a rebound port serves
  std::uint64_t descriptorLimit_ = 65536;
  std::size_t portConnections_ = kMetricsConnections;
  std::optional<metrics::Listener> listener_;  // bound, until serve() hands it over
  std::optional<metrics::Listener> local_;     // the probe socket, likewise
  metric::Counter replies_[kCommands][kOutcomes];
  metric::Histogram replySeconds_{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
  std::optional<BotParts> parts_;  // what the series read, from serve() on
  std::once_flag filled_;          // the registry, at the first scrape
  metrics::Registry registry_;
};

}  // namespace tallybot
