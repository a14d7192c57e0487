// The start-up sequence: wires the modules together, then waits for a stop signal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/command_line.h"
#include "base/config.h"
#include "base/endpoints.h"
#include "base/harden.h"
#include "base/log.h"
#include "base/worker_pool.h"
#include "gateway/gateway.h"
#include "push/push_handler.h"
#include "send/reply_runner.h"
#include "service/service_notifier.h"
#include "store/store.h"

namespace {

// How long a stop waits in all on parties outside the process.
constexpr auto kOutsideWaitLimit = std::chrono::seconds(20);

// Blocked in every thread (they inherit the mask), so only sigwait sees them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallybot;
  if (auto code = handleCommandLine(argc, argv)) return *code;
  hardenProcess();  // before any thread and any library

  // A peer that vanishes mid-write must give an error, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Until the bot serves there is nothing to drain: a stop signal ends the
  // process at once, as it would without a handler. Afterwards it asks for the
  // orderly stop below.
  std::atomic<bool> serving{false};
  std::promise<void> stopRequested;
  std::jthread signalWatcher([&] {
    int signo = 0;
    while (sigwait(&stop, &signo) != 0) {
    }
    if (!serving.load()) {
      ::signal(signo, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
      ::raise(signo);
    }
    stopRequested.set_value();
  });

  // ---- configuration and store
  if (auto err = loadConfig("config.toml"); !err.ok()) fatalf("加载配置失败: %v", err.error());

  auto database = InitSQLite();
  if (!database.ok()) fatal("数据库初始化失败:", database.error());
  db = database->get();

  // ---- replies, the push handler and its five workers
  // Read once: both connections use the same proxy setting and trusted roots.
  const auto proxyEnvironment = net::ProxyEnvironment::fromProcess();
  const auto trustStore = net::TrustStore::fromEnvironment();

  ReplyRunner replies({.token = AccountConfig.Account.Token, .proxy = proxyEnvironment, .trust = trustStore});
  PushHandler handler(*db, [&replies](ChatReply reply) {
    ReplyJob job{std::move(reply.chatId), reply.chatType, reply.contentType, SendContent{.Text = std::move(reply.text)}};
    replies.submit(std::move(job), [prefix = reply.failurePrefix](Status err) {
      if (!err.ok()) logln(prefix, err.error());
    });
  });

  InboundQueue messages(kInboundQueueCapacity);
  db->setBacklogProbe([&messages] { return messages.size(); });
  WorkerPool workers(messages, kWorkerCount,
                     [&handler](const std::string& data) { handler.processIncomingMessage(data); });

  static constexpr char kProgress[] = "正在尝试连接...";
  (void)!::write(STDOUT_FILENO, kProgress, sizeof kProgress - 1);

  // ---- the first connection to the push gateway; the client owns it from here.
  // A refusal of the account or a failed first login ends the process at once:
  // no close frame, no drain.
  gateway::GatewayClient gateway(
      {.endpoint = {kGatewayHost, kGatewayPort, kGatewayPath},
       .account = AccountConfig.Account,
       .proxy = proxyEnvironment,
       .trust = trustStore,
       .onFailure =
           [](const gateway::GatewayFailure& failure) {
             switch (failure.kind) {
               case gateway::GatewayFailure::Kind::Rejected: fatal("数据不合法，请检查账号数据是否正确");
               case gateway::GatewayFailure::Kind::LoginWrite: fatal("发送登陆包错误:", failure.cause);
               case gateway::GatewayFailure::Kind::Internal: fatal("网关线程异常: ", failure.cause);
             }
           }},
      messages);
  ServiceNotifier notifier([&] {
    return ServiceSnapshot{gateway.health(), handler.countedSinceStart(), messages.size(), messages.capacity(),
                           replies.waiting()};
  });
  if (auto err = gateway.connect(); !err.ok()) fatal("连接失败：", err.error());

  // Login and reads, the heartbeat and reconnection, on the gateway's own thread.
  gateway.start();

  // ---- run until SIGTERM or SIGINT, then stop in order.
  serving.store(true);
  stopRequested.get_future().wait();
  notifier.stopping();
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // a second signal ends the process at once
  logln("收到退出信号，正在处理剩余消息");

  // Waiting on outside parties (the send API, another process's lock on
  // data.db) is bounded in all; reading and counting what the gateway sent is
  // our own work and is not cut short.
  const auto outsideDeadline = std::chrono::steady_clock::now() + kOutsideWaitLimit;
  handler.giveUpWaitingAt(outsideDeadline);

  // Our close frame; every frame the gateway wrote before it saw it is read
  // and queued, until its close (or 10 s of silence, or 20 s of reading).
  gateway.stop();
  messages.close();
  workers.join();
  if (auto n = handler.givenUp(); n > 0) logf("退出时%d条消息未能计数", n);
  if (auto n = replies.drainUntil(outsideDeadline); n > 0) logf("退出时放弃%d条未完成的回复", n);

  logln("已退出");
  return EXIT_SUCCESS;
}
