// The start-up steps, in order; the parts themselves live in Bot.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/bot.h"
#include "app/bot_metrics.h"
#include "app/command_line.h"
#include "app/config.h"
#include "app/endpoints.h"
#include "app/expected_user.h"
#include "app/harden.h"
#include "app/memory.h"
#include "app/stop_signal.h"
#include "base/log.h"
#include "service/progress_text.h"
#include "store/directory_lock.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace tallybot;
  if (auto code = handleCommandLine(argc, argv)) return *code;
  if (auto user = checkExpectedUser(std::getenv(kExpectedUserVariable)); !user.ok()) {
    logln(LogPriority::kErr, user.error());
    return kExitWrongUser;
  }
  // Before any thread and any library.
  if (auto hardened = hardenProcess(); !hardened.ok()) fatal("进程加固失败: ", hardened.error());
  returnLargeBuffersToTheSystem();
  const auto descriptorLimit = raiseDescriptorLimit();

  // A peer that vanishes mid-write must give an error, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  StopSignal stopSignal;  // before any other thread

  if (auto err = loadConfig("config.toml"); !err.ok()) fatalf("加载配置失败: %v", err.error());
  // Bound before data.db and any connection: a port that is taken fails the start at once.
  BotMetrics metrics;
  if (auto err = metrics.listen(AccountConfig.Metrics.Listen, descriptorLimit); !err.ok()) {
    fatal("监控端口监听失败: ", err.error());
  }

  // One bot per directory, for the process's whole life: two would count each message twice.
  auto directoryLock = lockDirectory(".");
  if (!directoryLock.ok()) fatal(directoryLock.error());
  // Only now: a socket file left here can no longer be a live bot's. Probes
  // say so when it is missing; the bot runs on without it.
  if (auto err = metrics.listenLocal(); !err.ok()) logJoined(LogPriority::kErr, "探针套接字监听失败: ", err.error());
  auto database = InitSQLite();
  if (!database.ok()) fatal("数据库初始化失败:", database.error());
  db = database->get();

  Bot bot({.account = AccountConfig.Account,
           .database = *db,
           .proxy = net::ProxyEnvironment::fromProcess(),
           .trust = net::TrustStore::fromEnvironment(),
           .gatewayEndpoint = {kGatewayHost, kGatewayPort, kGatewayPath},
           .sendEndpoint = {.host = kApiHost},
           .metrics = metrics});

  writeConnectingProgress(STDOUT_FILENO);

  if (auto err = bot.connect(); !err.ok()) fatal("连接失败：", err.error());
  // Before the first login can be seen: a SIGHUP after it always reloads.
  stopSignal.serving([&bot] { bot.requestReload(); });
  bot.start();

  stopSignal.wait();
  bot.stop(realClock().now() + kOutsideWaitLimit);
  return EXIT_SUCCESS;
}
