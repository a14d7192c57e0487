/*
 * Wires the gateway, inbound queue, workers, push handler and reply runner into one bot, and runs
 * its start, reload and stop. A message goes from the gateway through messages_ to a worker, which
 * calls handler_; an answer to a chat command comes back through postThrough() into replies_.
 * Health checks, the status line and the metrics servers read the same parts through snapshots.
 * started_ and stopping_ tell reload() and serving() which phase the bot is in, and connect() has
 * to come before start().
 */
#include "app/bot.h"

#include <future>
#include <vector>

#include "app/config.h"
#include "base/log.h"

namespace tallybot {

namespace {

// The gateway gives up for good only on these; each has its fatal line.
[[noreturn]] void reportGatewayFailure(const gateway::GatewayFailure& failure) {
  // The cases need no break because fatal() does not return; Internal leaves the switch for the
  // general line below.
  switch (failure.kind) {
    case gateway::GatewayFailure::Kind::Rejected: fatal("数据不合法，请检查账号数据是否正确");
    case gateway::GatewayFailure::Kind::LoginWrite: fatal("发送登陆包错误:", failure.cause);
    case gateway::GatewayFailure::Kind::Internal: break;
  }
  fatal("网关线程异常: ", failure.cause);
}

// A chat command's answer becomes a post; its failure is logged with the
// command's own prefix, and its outcome counted.
ReplyPoster postThrough(ReplyRunner& replies, BotMetrics& metrics) {
  // The reply is taken apart here, so order matters: watchReply() reads its command and arrival
  // time before chatId and text are moved into the job. The prefix is copied into the callback,
  // which may run after the reply is gone.
  return [&replies, &metrics](ChatReply reply) {
    auto done = metrics.watchReply(reply, [prefix = reply.failurePrefix](Status err) {
      if (!err.ok()) logln(LogPriority::kErr, prefix, err.error());
    });
    ReplyJob job{std::move(reply.chatId), reply.chatType, reply.contentType,
                 SendContent{.Text = std::move(reply.text)}};
    replies.submit(std::move(job), std::move(done));
  };
}

ReplyRunnerOptions replyOptions(const BotSetup& setup) {
  return {.endpoint = setup.sendEndpoint, .token = setup.account.Token, .proxy = setup.proxy, .trust = setup.trust};
}

std::size_t replyBound(const ReplyRunnerOptions& o) { return o.maxQueued + o.maxTransfers; }

// What the verdicts and the status line read of the gateway's snapshot: their
// modules may not see the gateway, so each has an input of its own.
metrics::LinkHealth linkHealth(const gateway::GatewayHealth& g) {
  using From = gateway::GatewayHealth::State;
  using To = metrics::LinkHealth::State;
  // The verdicts know three states, so Connecting and Reconnecting both become Disconnected here;
  // linkStatus() keeps them apart for the status text.
  return {.state = g.state == From::Connected ? To::Connected
                   : g.state == From::Stopping ? To::Stopping
                                               : To::Disconnected,
          .loopTurnedAt = g.loopTurnedAt,
          .downSince = g.downSince,
          .pausedSince = g.pausedSince,
          .lastLoginAt = g.lastLoginAt,
          .previousLoginAt = g.previousLoginAt,
          .lastingLoginAt = g.lastingLoginAt};
}

LinkStatus linkStatus(const gateway::GatewayHealth& g) {
  using From = gateway::GatewayHealth::State;
  using To = LinkStatus::State;
  LinkStatus s{.attempt = g.attempt, .lastCause = g.lastCause, .paused = g.paused, .loggedIn = g.loginsWritten > 0};
  switch (g.state) {
    case From::Connecting: s.state = To::Connecting; break;
    case From::Connected: s.state = To::Connected; break;
    case From::Reconnecting: s.state = To::Reconnecting; break;
    case From::Stopping: s.state = To::Stopping; break;
  }
  return s;
}

}  // namespace

// The initialisers read setup_, not the parameter, because setup has been moved from after the
// first one. The lambdas capture this, and the workers' one uses handler_ on other threads, so
// handler_ and messages_ must stay declared before workers_. Reordering the members in the class
// changes the build order, whatever order is written here.
Bot::Bot(BotSetup setup)
    : setup_(std::move(setup)),
      startedAt_(setup_.clock.now()),
      replyBound_(replyBound(replyOptions(setup_))),
      replies_(replyOptions(setup_), setup_.clock),
      handler_(setup_.database, postThrough(replies_, setup_.metrics), {}, setup_.clock),
      messages_(kInboundQueueCapacity, kInboundQueueBytes),
      workers_(messages_, kWorkerCount,
               [this](const IncomingMessage& m) { handler_.processIncomingMessage(m.Data, m.ReceivedAt); }),
      gateway_({.endpoint = setup_.gatewayEndpoint,
                .account = setup_.account,
                .proxy = setup_.proxy,
                .trust = setup_.trust,
                .timings = setup_.gatewayTimings,
                .onFailure = reportGatewayFailure},
               messages_),
      notifier_([this] { return serviceSnapshot(); }, setup_.clock),
      account_(std::make_shared<const AccountSection>(setup_.account)),
      servers_(setup_.metrics.serve({.gateway = gateway_,
                                     .handler = handler_,
                                     .replies = replies_,
                                     .store = setup_.database,
                                     .queue = messages_,
                                     .ready = [this] { return ready(); },
                                     .live = [this] { return live(); },
                                     .reload = [this] { return reload(); },
                                     .serving = [this] { return serving(); }})),
      reloader_([this] { (void)reload(); }) {}

metrics::HealthInput Bot::healthInput() const { return healthInput(gateway_.health()); }

// Takes the gateway's snapshot from the caller, so that serviceSnapshot() can judge health and
// describe the link from the same moment.
metrics::HealthInput Bot::healthInput(const gateway::GatewayHealth& link) const {
  metrics::HealthInput in;
  in.now = setup_.clock.now();
  in.startedAt = startedAt_;
  in.stopping = stopping_.load();
  in.gateway = linkHealth(link);
  // Read once, so that the cause and the time it began belong to the same hold.
  auto hold = setup_.database.hold();
  in.heldCause = std::move(hold.cause);
  in.heldSince = hold.since;
  in.countsPending = handler_.inFlight();
  in.countsPendingMax = handler_.maxInFlight();
  in.repliesWaiting = replies_.waiting();
  in.repliesWaitingMax = replyBound_;
  in.writeCallSince = setup_.database.writeCallSince();
  return in;
}

// One snapshot of the gateway for the verdicts and the link's text alike.
ServiceSnapshot Bot::serviceSnapshot() const {
  const gateway::GatewayHealth link = gateway_.health();
  metrics::HealthInput in = healthInput(link);
  const auto readiness = metrics::judgeHealth(in, setup_.healthThresholds);
  const auto liveness = metrics::judgeLiveness(in, setup_.healthThresholds);
  // heldCause is moved out of `in` here, so both verdicts must have been reached before this.
  return ServiceSnapshot{.gateway = linkStatus(link),
                         .counted = handler_.countedSinceStart(),
                         .queueDepth = messages_.size(),
                         .queueCapacity = messages_.capacity(),
                         .repliesWaiting = in.repliesWaiting,
                         .countingHeld = std::move(in.heldCause),
                         .unready = readiness.ok ? std::string() : readiness.reason,
                         .live = liveness.ok};
}

Status Bot::connect() { return gateway_.connect(); }

// Under reloadMu_: a reload asked for once the login may be out waits for
// this, and is not taken for one before the start.
void Bot::start() {
  MutexLock lock(reloadMu_);
  gateway_.start();
  started_ = true;
}

// stopping_ is tested first because started_ stays true once set: during a stop both are true, and
// the answer has to be "stopping".
metrics::HealthVerdict Bot::serving() const {
  if (stopping_) return {false, "stopping"};
  if (!started_) return {false, "starting"};
  return {true, "ok"};
}

// Holds reloadMu_ for the whole reload, the wait for the new login included, so a second caller
// blocks until the first is done. reloaded() is sent before the result is looked at, because a
// failed reload must also end the reloading state; the bot goes on serving either way.
Status Bot::reload() {
  MutexLock lock(reloadMu_);
  if (!started_) return Error{"the bot does not serve yet"};
  if (stopping_) return Error{"the bot is stopping"};
  notifier_.reloading();
  auto done = reloadNow();
  notifier_.reloaded();
  if (!done.ok()) {
    const std::string line = formatText("重新加载配置失败: %v", done.error());
    writeLogLine(LogPriority::kErr, line);
    return Error{line};
  }
  logln(*done);
  return Status{};
}

// Compares the file with what the parts were last given and applies the differences. The port
// comes first: if its address cannot be bound, this returns before the account has been touched.
Result<std::string> Bot::reloadNow() {
  auto loaded = readConfig(setup_.configPath);
  if (!loaded.ok()) return loaded.error();
  // As at start: the bot takes the file despite them.
  for (const auto& warning : loaded->warnings) writeLogLine(LogPriority::kWarning, warning);
  auto* config = &loaded->config;
  std::vector<std::string> changes;
  if (config->Metrics.Listen != setup_.metrics.address()) {
    if (auto bound = setup_.metrics.rebind(config->Metrics.Listen, servers_.port); !bound.ok()) {
      return Error{"监控端口监听失败: " + bound.error().text};
    }
    changes.push_back(config->Metrics.Listen ? "监控端口改为 " + config->Metrics.Listen->text() : "监控端口已关闭");
  }
  if (config->Account != *account_) {
    // The section is moved out of config here, so the lines below read *account_.
    account_ = std::make_shared<const AccountSection>(std::move(config->Account));
    replies_.setToken(account_->Token);
    // Turns relogin()'s callback into a wait: outcome.get() blocks this thread until the callback
    // sets the promise. The shared pointer keeps the promise alive for as long as the callback
    // holds it.
    auto relogged = std::make_shared<std::promise<Status>>();
    auto outcome = relogged->get_future();
    gateway_.relogin(*account_, [relogged](Status s) { relogged->set_value(std::move(s)); });
    if (auto st = outcome.get(); !st.ok()) return Error{"重新登录失败: " + st.error().text};
    changes.push_back("账号已更新");
  }
  if (changes.empty()) return std::string("配置已重新加载，没有变化");
  std::string line = "配置已重新加载: ";
  // Joins the changes with a comma in front of all but the first: a closed port and a new account
  // give "配置已重新加载: 监控端口已关闭，账号已更新".
  for (std::size_t i = 0; i < changes.size(); ++i) line += (i == 0 ? "" : "，") + changes[i];
  return line;
}

// Shuts down along the path of a message, producer before consumer: the gateway, then the queue,
// the workers, the counting and last the replies. Draining the replies earlier would miss answers
// that the last messages still produce. stopping_ is set first so that a reload arriving from now
// on is refused.
void Bot::stop(Clock::SteadyTime outsideDeadline) {
  stopping_ = true;
  notifier_.stopping();
  logln("收到退出信号，正在处理剩余消息");
  // givenUp() runs from the start of the process, so the earlier losses are subtracted below: 5
  // before the stop and 7 after it are reported as 2.
  const auto lostBeforeTheStop = handler_.givenUp();

  // Reading and counting what the gateway sent is our own work; only waiting
  // on outside parties is cut short at the deadline.
  handler_.giveUpWaitingAt(outsideDeadline);
  replies_.giveUpWaitingAt(outsideDeadline);  // a worker waiting for room in a full backlog
  gateway_.stop();
  messages_.close();
  workers_.join();
  handler_.waitForCounting();
  if (auto n = handler_.givenUp() - lostBeforeTheStop; n > 0) logf(LogPriority::kErr, "退出时%d条消息未能计数", n);
  if (auto n = replies_.drainUntil(outsideDeadline); n > 0) logf(LogPriority::kErr, "退出时放弃%d条未完成的回复", n);
  logln("已退出");
}

}  // namespace tallybot
