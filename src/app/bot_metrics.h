// The bot's metrics and health endpoint, wired to its parts: which series
// exist, what feeds each, and what /healthz judges. Off unless config.toml
// asks for it ([metrics] listen); then the socket is bound at start-up,
// before data.db and the gateway, and served once the parts exist. A reload
// binds a changed address anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/inbound_queue.h"
#include "base/listen_address.h"
#include "base/metric.h"
#include "gateway/gateway.h"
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
};

class BotMetrics {
 public:
  // The process's start time is read here, from `clock`.
  explicit BotMetrics(Clock& clock = realClock());
  BotMetrics(const BotMetrics&) = delete;
  BotMetrics& operator=(const BotMetrics&) = delete;

  // Binds `address` when set (else nothing listens). The error text is the
  // cause, for "监控端口监听失败: ".
  Status listen(const std::optional<ListenAddress>& address);
  // The bound port (the kernel's choice for port 0); 0 when nothing listens.
  std::uint16_t port() const { return port_; }
  // The address as configured; unset when nothing listens.
  const std::optional<ListenAddress>& address() const { return address_; }

  // Wraps a reply's completion so that its outcome and its time since the
  // command arrived are counted; a reply dropped at a stop without a verdict
  // counts as abandoned. Unchanged when nothing listens.
  ReplyRunner::Done watchReply(const ChatReply& reply, ReplyRunner::Done done);

  // Serves /metrics and /healthz on a thread of its own until the result is
  // destroyed; null when nothing listens.
  std::unique_ptr<metrics::Server> serve(BotParts parts);

  // After serve(): serves the same parts at `address` instead (nowhere when
  // unset), replacing `server`. On an error `server` and the address stay as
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

  Clock::SystemTime startedAt_;
  std::atomic<bool> on_{false};  // replies are watched; read by every worker
  std::uint16_t port_ = 0;
  std::optional<ListenAddress> address_;
  std::optional<metrics::Routes> routes_;  // set by serve()
  std::optional<metrics::Listener> listener_;  // bound, until serve() hands it over
  metric::Counter replies_[kCommands][kOutcomes];
  metric::Histogram replySeconds_{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
  metrics::Registry registry_;
};

}  // namespace tallybot
