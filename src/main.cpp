// The start-up sequence: wires the modules together, then waits for a stop signal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/config.h"
#include "app/endpoints.h"
#include "app/harden.h"
#include "app/log.h"
#include "app/worker_pool.h"
#include "gateway/gateway.h"
#include "push/push_handler.h"
#include "send/reply_runner.h"
#include "store/store.h"

namespace {

// Blocked in every thread (they inherit the mask), so only sigwait sees them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main() {
  using namespace tallybot;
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
  if (auto err = loadConfig("config.toml")) fatalf("加载配置失败: %v", *err);

  auto database = InitSQLite();
  if (!database) fatal("数据库初始化失败:", database.error());
  db = database->get();

  // ---- replies, the push handler and its five workers
  ReplyRunner replies({.token = AccountConfig.Account.Token});
  PushHandler handler(*db, [&replies](ChatReply reply) {
    ReplyJob job{std::move(reply.chatId), reply.chatType, reply.contentType, SendContent{.Text = std::move(reply.text)}};
    replies.submit(std::move(job), [prefix = reply.failurePrefix](Status err) {
      if (err) logln(prefix, *err);
    });
  });

  InboundQueue messages(kInboundQueueCapacity);
  WorkerPool workers(messages, kWorkerCount,
                     [&handler](const std::string& data) { handler.processIncomingMessage(data); });

  static constexpr char kProgress[] = "正在尝试连接...";
  (void)!::write(STDOUT_FILENO, kProgress, sizeof kProgress - 1);

  // ---- the first connection to the push gateway; the client owns it from here
  gateway::GatewayClient gateway({kGatewayHost, kGatewayPort, kGatewayPath}, AccountConfig.Account, messages);
  if (auto err = gateway.connect()) fatal("连接失败：", *err);

  // Login and reads, the heartbeat and reconnection, on the gateway's own thread.
  gateway.start();

  // ---- run until SIGTERM or SIGINT, then stop in order: no message already
  // read is dropped, every count is committed and every started reply finishes.
  serving.store(true);
  stopRequested.get_future().wait();
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // a second signal ends the process at once

  gateway.stop();
  messages.close();
  workers.join();
  replies.drain();
  return EXIT_SUCCESS;
}
