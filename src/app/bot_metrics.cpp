/*
 * Binds the metrics port and the probe socket, counts how replies end, and exposes the state of
 * the bot's parts as series. listen() and listenLocal() open the sockets early and hold them;
 * serve() hands them to servers with a common set of routes, and rebind() later swaps the port's
 * server, using the routes that serve() saved. Reply outcomes take another path: watchReply()
 * wraps a completion that adds to replies_ and replySeconds_, which fillRegistry() ties to the
 * registry at the first scrape. Replies submitted before on_ is set go uncounted.
 */
#include "app/bot_metrics.h"

#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "base/version.h"
#include "metrics/process_metrics.h"
#include "send/send_types.h"

namespace tallybot {

namespace {

// Indexed by the enums Command and Outcome, so the order here must follow theirs; a new enumerator
// needs its label at the same position.
constexpr const char* kCommandLabels[] = {"ping", "menu"};
constexpr const char* kOutcomeLabels[] = {"posted", "http_status", "api_error", "transport_error", "timed_out",
                                          "abandoned"};

// The probe socket's clients are the bot's own user's: few, but a stuck one
// must not keep the next out.
constexpr std::size_t kProbeConnections = 64;

// The store keeps exact tallies of commits by size below 15; these bounds read them exactly
// (a bigger batch falls in +Inf).
constexpr double kBatchBounds[] = {1, 2, 4, 8, 14};

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Turns tallies by exact size into cumulative buckets. n carries on from one bound to the next, so
// a tally is added once: with 3 commits of size 1, 2 of size 2 and 1 of size 3, the bounds 1, 2
// and 4 read 3, 5 and 6.
metric::HistogramSnapshot batchSizes(const Database& store) {
  auto stats = store.stats();
  metric::HistogramSnapshot h;
  h.bounds.assign(std::begin(kBatchBounds), std::end(kBatchBounds));
  std::uint64_t running = 0;
  std::size_t n = 0;
  for (double bound : kBatchBounds) {
    for (; n < stats.batchSizes.size() && static_cast<double>(n) <= bound; ++n) running += stats.batchSizes[n];
    h.cumulative.push_back(running);
  }
  // Taken from the commit total, not from `running`, so batches above the last bound still appear
  // in the count.
  h.count = stats.commits;
  h.sum = static_cast<double>(stats.increments);
  return h;
}

}  // namespace

// Shared by all copies of a reply's completion. When the last copy is destroyed without having
// been called, the destructor counts the reply as abandoned.
struct BotMetrics::ReplyWatch {
  metric::Counter* outcomes;  // the command's row
  ~ReplyWatch() {
    if (!finished) outcomes[kAbandoned].add();
  }
  bool finished = false;
};

// Leaves 512 descriptors for the rest of the process, within 8 to 2048 connections. A limit of
// 65536 gives 2048 and 2000 gives 1488; 1024 is not above twice 512, so it gives its half, 512; 10
// would give 5 and is raised to 8.
std::size_t metricsConnectionCap(std::uint64_t descriptors) {
  // Under a low limit, half of it; the two rules meet at twice the rest.
  const std::uint64_t cap = descriptors > 2 * kDescriptorsForTheRest ? descriptors - kDescriptorsForTheRest
                                                                     : descriptors / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 8, kMetricsConnections));
}

BotMetrics::BotMetrics(Clock& clock) : startedAt_(clock.systemNow()) {}

Status BotMetrics::listen(const std::optional<ListenAddress>& address, std::uint64_t descriptorLimit) {
  // Kept even when no address is set, because a reload may bind a port later and rebind() works
  // out its cap from this.
  descriptorLimit_ = descriptorLimit;
  if (!address) return Status{};
  auto opened = metrics::Listener::open(*address);
  if (!opened.ok()) return opened.error();
  listener_.emplace(std::move(opened).value());
  port_ = listener_->port();
  address_ = address;
  on_ = true;
  portConnections_ = metricsConnectionCap(descriptorLimit);
  if (portConnections_ < kMetricsConnections) {
    logf(LogPriority::kWarning, "文件描述符上限为%d，监控端口最多同时保持%d个连接", descriptorLimit, portConnections_);
  }
  return Status{};
}

// Turns on_ on as well, so replies are counted even when the port is off.
Status BotMetrics::listenLocal(const std::string& name) {
  auto opened = metrics::Listener::openLocal(name);
  if (!opened.ok()) return opened.error();
  local_.emplace(std::move(opened).value());
  on_ = true;
  return Status{};
}

// Needs serve() to have run, since the new server takes its routes from portRoutes_. Without an
// address the port's server is destroyed, but on_ stays set: the probe socket may still be
// scraped.
Status BotMetrics::rebind(const std::optional<ListenAddress>& address, std::unique_ptr<metrics::Server>& server) {
  if (!address) {
    server.reset();
    address_.reset();
    port_ = 0;
    return Status{};
  }
  // Opens the new listener before anything is replaced, so a failed open leaves the running server
  // and address_ as they are. The old server goes when the new one is assigned over it.
  auto bind = [this, &server](const ListenAddress& at) -> Status {
    auto opened = metrics::Listener::open(at);
    if (!opened.ok()) return opened.error();
    const auto port = opened->port();
    on_ = true;
    portConnections_ = metricsConnectionCap(descriptorLimit_);
    server = std::make_unique<metrics::Server>(std::move(opened).value(), *portRoutes_,
                                               metrics::ServerLimits{.maxConnections = portConnections_});
    address_ = at;
    port_ = port;
    return Status{};
  };
  Status bound = bind(*address);
  // The port may be held by the socket it replaces ("0.0.0.0:9464" for
  // "127.0.0.1:9464"): let it go, and take it back if the new one fails too.
  if (!bound.ok() && server && address->port != 0 && address->port == port_) {
    server.reset();
    bound = bind(*address);
    if (!bound.ok()) {
      // address_ still names the old address here, since bind() changes it only on success.
      if (auto back = bind(*address_); !back.ok()) {
        // Neither address could be bound, so nothing listens. Clearing address_ records that, and
        // a later reload whose file names an address sees a difference and tries again.
        address_.reset();
        port_ = 0;
        return Error{bound.error().text + "; the old address: " + back.error().text};
      }
    }
  }
  return bound;
}

// Does not produce kAbandoned: a finished post has a verdict, and abandoned ones are counted by
// ReplyWatch. The return after the switch covers a value outside the enum.
BotMetrics::Outcome BotMetrics::outcomeOf(ReplyOutcome outcome) {
  switch (outcome) {
    case ReplyOutcome::kPosted: return kPosted;
    case ReplyOutcome::kHttpStatus: return kHttpStatus;
    case ReplyOutcome::kApiError: return kApiError;
    case ReplyOutcome::kTransportError: return kTransportError;
    case ReplyOutcome::kTimedOut: return kTimedOut;
  }
  return kTransportError;
}

ReplyRunner::Done BotMetrics::watchReply(const ChatReply& reply, ReplyRunner::Done done) {
  if (!on_) return done;
  // Commands other than the menu are counted under ping.
  const Command command = reply.command == ChatCommand::kMenu ? kMenu : kPing;
  // Not make_shared: a temporary copy would count as abandoned when it dies.
  auto watch = std::shared_ptr<ReplyWatch>(new ReplyWatch{replies_[command]});
  // The copy of `watch` in the lambda ties the reply's count to the life of the completion.
  // `finished` is set before anything else, so the destructor does not count the same reply a
  // second time as abandoned. The lambda uses this object, which therefore must outlive the reply
  // runner.
  return [this, watch, receivedAt = reply.receivedAt, done = std::move(done)](Verdict verdict) {
    watch->finished = true;
    watch->outcomes[outcomeOf(verdict.outcome)].add();
    // A measurement of work: real time, as the gateway's receivedAt is.
    if (receivedAt != Clock::SteadyTime{}) {
      // A default receivedAt means that no arrival time is known; timing such a reply would record
      // a meaningless span, so it is counted above but not timed.
      replySeconds_.observe(seconds(std::chrono::steady_clock::now() - receivedAt));
    }
    done(std::move(verdict));
  };
}

// Registers readers, not values: the lambdas hold references to the parts themselves and fetch the
// number when they are called. The parts must therefore outlive the scrapes, and the functions
// used must be callable from a server's thread.
void BotMetrics::fillRegistry(const BotParts& p) {
  auto& r = registry_;

  // ---- counting
  const auto& push = p.handler.counters();
  const auto& gw = p.gateway.counters();
  r.counter("tallybot_messages_pushed_total", "Binary messages read whole from the push gateway and queued.",
            gw.pushed);
  r.counter("tallybot_messages_counted_total", "Chat messages counted in data.db.",
            [&h = p.handler] { return static_cast<double>(h.countedSinceStart()); });
  r.counter("tallybot_messages_skipped_total", "Chat messages not counted by rule: the sender's chat type is 3.",
            push.skipped);
  r.counter("tallybot_decode_failures_total", "Pushed frames that did not decode and were given up.",
            push.undecodable);
  using Cause = Database::FailureCause;
  const std::pair<const char*, Cause> causes[] = {
      {"locked", Cause::kLocked},     {"full", Cause::kFull},           {"io", Cause::kIo},
      {"cantopen", Cause::kCantOpen}, {"notadb", Cause::kNotADatabase}, {"readonly", Cause::kReadOnly},
      {"moved", Cause::kMoved},       {"other", Cause::kOther}};
  // Makes one series per cause under a single name, told apart by the label. `cause = cause`
  // copies the loop's binding into the lambda, which outlives the loop.
  for (const auto& [label, cause] : causes) {
    r.counter("tallybot_count_failures_total",
              "Failed attempts to count a message, by cause: locked (data.db locked by another program), full (disk "
              "or database full), io (an I/O error), cantopen (data.db or its journal cannot be opened or created), "
              "notadb (data.db is not a database), readonly (data.db or its directory is read-only), moved (data.db "
              "kept being moved or replaced), other. All but other are held and retried until counted; each retry "
              "that fails counts again.",
              [&s = p.store, cause = cause] { return static_cast<double>(s.stats().failure(cause)); },
              {{"cause", label}});
  }
  r.counter("tallybot_counts_given_up_total",
            "Chat messages that were not counted and never will be: given up at a stop's deadline while counting "
            "was held, or refused by SQLite for the message itself.",
            push.givenUp);
  r.counter("tallybot_store_reopens_total", "Times data.db was found moved or replaced and opened again.",
            [&s = p.store] { return static_cast<double>(s.stats().reopens); });
  r.gauge("tallybot_last_count_timestamp_seconds", "Unix time of the last counted message; 0 before the first.",
          push.lastCountedAt);

  // ---- the store's writer
  r.counter("tallybot_store_commits_total", "Write transactions committed to data.db.",
            [&s = p.store] { return static_cast<double>(s.stats().commits); });
  r.histogram("tallybot_store_commit_batch_size", "Counts committed per write transaction.",
              [&s = p.store] { return batchSizes(s); });
  r.histogram("tallybot_store_commit_seconds", "Seconds from a write transaction's BEGIN to the end of its COMMIT.",
              p.store.commitSeconds());

  // ---- replies
  for (int c = 0; c < kCommands; ++c) {
    // Registers all 2 × 6 = 12 combinations up front, so a series reads 0 before its first event
    // instead of being absent.
    for (int o = 0; o < kOutcomes; ++o) {
      r.counter("tallybot_replies_total",
                "Answers to chat commands by command and outcome: posted (accepted), http_status (a status other "
                "than 200), api_error (refused by the API or an unreadable answer), transport_error (no answer), "
                "timed_out (no answer within the time limit), abandoned (given up at a stop, a menu whose count "
                "could not be read by then included).",
                [this, c, o, &menusGivenUp = push.menusGivenUp] {
                  auto n = replies_[c][o].value();
                  // The handler keeps a tally of its own for menus it gave up, which no ReplyWatch
                  // has counted. It is added to the menu's abandoned series alone, so the other
                  // eleven stay as they are.
                  if (c == kMenu && o == kAbandoned) n += menusGivenUp.value();
                  return static_cast<double>(n);
                },
                {{"command", kCommandLabels[c]}, {"outcome", kOutcomeLabels[o]}});
    }
  }
  r.histogram("tallybot_reply_seconds", "Seconds from a command's arrival from the gateway to the send API's answer.",
              replySeconds_);
  r.gauge("tallybot_replies_waiting", "Answers submitted and not finished yet, queued or in flight.",
          [&rr = p.replies] { return static_cast<double>(rr.waiting()); });

  // ---- inbound queue and gateway
  r.gauge("tallybot_inbound_queue_depth", "Messages in the inbound queue waiting for a worker.",
          [&q = p.queue] { return static_cast<double>(q.size()); });
  r.gauge("tallybot_inbound_queue_capacity", "Messages the inbound queue holds at most.",
          [&q = p.queue] { return static_cast<double>(q.capacity()); });
  r.counter("tallybot_gateway_read_paused_seconds_total",
            "Seconds the gateway read has waited for room in a full inbound queue.",
            [&g = p.gateway] { return seconds(g.health().pausedInAll); });
  // Connecting, Reconnecting and Stopping all read 0.
  r.gauge("tallybot_gateway_connected", "1 while the gateway connection is up, else 0.", [&g = p.gateway] {
    return g.health().state == gateway::GatewayHealth::State::Connected ? 1.0 : 0.0;
  });
  r.counter("tallybot_gateway_connection_attempts_total", "Connections to the gateway tried, the first included.",
            gw.connectionAttempts);
  r.counter("tallybot_gateway_logins_total", "Login frames written: connections that succeeded.",
            [&g = p.gateway] { return static_cast<double>(g.health().loginsWritten); });
  r.gauge("tallybot_last_login_timestamp_seconds", "Unix time of the last login; 0 before the first.",
          gw.lastLoginAt);
  r.counter("tallybot_gateway_heartbeats_sent_total", "Heartbeat frames written.", gw.heartbeatsSent);
  r.counter("tallybot_gateway_heartbeats_failed_total", "Heartbeat frames that could not be written.",
            gw.heartbeatsFailed);
  r.counter("tallybot_gateway_liveness_pings_total", "WebSocket pings sent to a gateway that had gone silent.",
            gw.liveness.pings);
  r.counter("tallybot_gateway_dead_connections_total",
            "Connections given up as dead: nothing from the gateway, not even a pong.", gw.liveness.dead);

  // The verdict alone: its reason is free text, for the log and /readyz, not a label.
  r.gauge("tallybot_ready", "1 while /healthz answers ok, else 0; /readyz and the log give the reason.",
          [ready = p.ready] { return ready().ok ? 1.0 : 0.0; });

  // The information is in the version label; the constant 1 is there so that the series can be
  // joined with others.
  r.gauge("tallybot_build_info", "The running build; the value is always 1.", [] { return 1.0; },
          {{"version", std::string(kVersion)}});
  metrics::addProcessMetrics(r, startedAt_);
}

BotMetrics::Servers BotMetrics::serve(BotParts p) {
  // A copy, made before p's functions are moved out below: fillRegistry() runs later and still
  // needs `ready` from it.
  parts_.emplace(p);
  // The same routes on both, and /reload on the socket alone: the port may be
  // open to a network, the socket only to the bot's user. The series are
  // made at the first scrape: most bots behind the socket alone are never
  // scraped, and a thousand of them on a host would each hold them for nothing.
  metrics::Routes routes{
      .metrics =
          [this] {
            // The port and the socket are served on separate threads, so two first scrapes may
            // come at once; call_once lets one fill the registry while the other waits.
            std::call_once(filled_, [this] { fillRegistry(*parts_); });
            return registry_.render();
          },
      .health = std::move(p.ready),
      .live = std::move(p.live),
  };
  // Saved before reload and serving are added for the socket, so a port bound later does not offer
  // /reload either.
  portRoutes_ = routes;  // for a port that a reload binds
  Servers servers;
  if (listener_) {
    // The port's server gets a copy of the routes, because the socket's branch still extends and
    // then moves them.
    servers.port = std::make_unique<metrics::Server>(std::move(*listener_), routes,
                                                     metrics::ServerLimits{.maxConnections = portConnections_});
    // The listener has been moved into the server, so the empty shell is dropped; from here on the
    // server owns the bound port.
    listener_.reset();
  }
  if (local_) {
    routes.reload = std::move(p.reload);
    routes.serving = std::move(p.serving);
    servers.socket = std::make_unique<metrics::Server>(std::move(*local_), std::move(routes),
                                                       metrics::ServerLimits{.maxConnections = kProbeConnections});
    local_.reset();
  }
  return servers;
}

}  // namespace tallybot
