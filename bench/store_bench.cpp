// Counting throughput of the store against a plain SQLite loop doing the same
// upsert, one commit per message, on a real file: the disk's commit rate is
// the ceiling for both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/schema.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

fs::path freshDir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("bench-") + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Shared by the benchmark's threads: set up by thread 0 before the timed loop,
// whose start is a barrier for all threads.
struct StoreFixture {
  fs::path dir;
  std::unique_ptr<tallybot::Database> db;
  int savedStderr = -1;
};
StoreFixture storeFixture;

void BM_StoreIncrement(benchmark::State& state) {
  if (state.thread_index() == 0) {
    storeFixture.dir = freshDir("store");
    auto opened = tallybot::InitSQLite((storeFixture.dir / "data.db").string());
    if (opened.ok()) storeFixture.db = std::move(opened).value();
    // The store logs one line per increment; keep the figures about the store.
    int devnull = ::open("/dev/null", O_WRONLY);
    storeFixture.savedStderr = ::dup(2);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    if (!storeFixture.db) {
      state.SkipWithError("cannot open the store");
      break;
    }
    if (auto err = tallybot::incrementGroupMessageCount(*storeFixture.db, "chat-" + std::to_string(i++ % 20));
        !err.ok()) {
      state.SkipWithError(err.error().text.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::dup2(storeFixture.savedStderr, 2);
    ::close(storeFixture.savedStderr);
  }
}
BENCHMARK(BM_StoreIncrement)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(5)->Teardown(
    [](const benchmark::State&) {
      storeFixture.db.reset();
      fs::remove_all(storeFixture.dir);
    });

void BM_PlainSqliteUpsert(benchmark::State& state) {
  static sqlite3* db = nullptr;
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = freshDir("plain");
    sqlite3_open((dir / "data.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, tallybot::store_schema::kCreate, nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, tallybot::store_schema::kUpsert, -1, &st, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string chat = "chat-" + std::to_string(i++ % 20);
    sqlite3_bind_text(st, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    sqlite3_close(db);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_PlainSqliteUpsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
