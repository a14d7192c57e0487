#include "app/bot.h"

#include "base/log.h"

namespace tallybot {

namespace {

// The gateway gives up for good only on these; each has its fatal line.
[[noreturn]] void reportGatewayFailure(const gateway::GatewayFailure& failure) {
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
  return [&replies, &metrics](ChatReply reply) {
    auto done = metrics.watchReply(reply, [prefix = reply.failurePrefix](Status err) {
      if (!err.ok()) logln(prefix, err.error());
    });
    ReplyJob job{std::move(reply.chatId), reply.chatType, reply.contentType,
                 SendContent{.Text = std::move(reply.text)}};
    replies.submit(std::move(job), std::move(done));
  };
}

}  // namespace

Bot::Bot(BotSetup setup)
    : setup_(std::move(setup)),
      replies_({.endpoint = setup_.sendEndpoint,
                .token = setup_.account.Token,
                .proxy = setup_.proxy,
                .trust = setup_.trust}),
      handler_(setup_.database, postThrough(replies_, setup_.metrics)),
      messages_(kInboundQueueCapacity, kInboundQueueBytes),
      workers_(messages_, kWorkerCount,
               [this](const IncomingMessage& m) { handler_.processIncomingMessage(m.Data, m.ReceivedAt); }),
      gateway_({.endpoint = setup_.gatewayEndpoint,
                .account = setup_.account,
                .proxy = setup_.proxy,
                .trust = setup_.trust,
                .onFailure = reportGatewayFailure,
                .loopPulse = watchdogWanted()},
               messages_),
      notifier_([this] {
        return ServiceSnapshot{gateway_.health(), handler_.countedSinceStart(), messages_.size(),
                               messages_.capacity(), replies_.waiting(), handler_.countingHeld()};
      }),
      metricsServer_(setup_.metrics.serve({gateway_, handler_, replies_, setup_.database, messages_})) {}

Status Bot::connect() { return gateway_.connect(); }

void Bot::start() { gateway_.start(); }

void Bot::stop(std::chrono::steady_clock::time_point outsideDeadline) {
  notifier_.stopping();
  logln("收到退出信号，正在处理剩余消息");

  // Reading and counting what the gateway sent is our own work; only waiting
  // on outside parties is cut short at the deadline.
  handler_.giveUpWaitingAt(outsideDeadline);
  replies_.giveUpWaitingAt(outsideDeadline);  // a worker waiting for room in a full backlog
  gateway_.stop();
  messages_.close();
  workers_.join();
  handler_.waitForCounting();
  if (auto n = handler_.givenUp(); n > 0) logf("退出时%d条消息未能计数", n);
  if (auto n = replies_.drainUntil(outsideDeadline); n > 0) logf("退出时放弃%d条未完成的回复", n);
  logln("已退出");
}

}  // namespace tallybot
