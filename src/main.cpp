// The start-up sequence: wires the modules together, then waits for ever.
#include <unistd.h>

#include "app/config.h"
#include "app/log.h"
#include "app/worker_pool.h"
#include "store/store.h"

int main() {
  using namespace tallybot;

  if (auto err = loadConfig("config.toml")) fatalf("加载配置失败: %v", *err);

  auto database = InitSQLite();
  if (!database) fatal("数据库初始化失败:", database.error());
  db = database->get();

  InboundQueue messages(kInboundQueueCapacity);
  WorkerPool workers(messages, kWorkerCount, [](const std::string&) {});

  static constexpr char kProgress[] = "正在尝试连接...";
  (void)!::write(STDOUT_FILENO, kProgress, sizeof kProgress - 1);

  for (;;) ::pause();
}
