// What an online backup costs the bot's counting: the store counts without a
// pause on a data.db of N chats while backupDatabase() copies it again and
// again; every increment's time from the call to its commit is recorded, so
// the longest wait the writer sees during a copy stands beside the longest
// without one. Beside it, the stepped copy that the one step replaces: how
// often counting restarts it.
//
//   build/ci/bench/backup_bench [--chats 10000,1000000] [--copies 3] [--dir /var/tmp]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/backup.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string chatId(std::size_t i) { return "chat-" + std::to_string(i); }

// data.db as the bot leaves it after counting `chats` chats.
bool fill(const fs::path& db, std::size_t chats) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return false;
  const char* schema =
      "CREATE TABLE group_message_counts (group_id TEXT PRIMARY KEY, message_count INTEGER NOT NULL DEFAULT 0, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
      "CREATE INDEX idx_updated_at ON group_message_counts(updated_at);"
      "BEGIN";
  bool ok = sqlite3_exec(h, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(h,
                                "INSERT INTO group_message_counts (group_id, message_count, updated_at) "
                                "VALUES (?, ?, CURRENT_TIMESTAMP)",
                                -1, &st, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < chats; ++i) {
    const std::string id = chatId(i);
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(i % 1000 + 1));
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

// Counts on one thread without a pause, as a busy bot does, and keeps each
// increment's span.
class Counter {
 public:
  struct Span {
    Steady::time_point start, end;
  };

  Counter(tallybot::Database& db, std::size_t chats) : db_(db), chats_(chats) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }
  std::vector<Span> spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  std::size_t failures() const { return failures_; }

  // The longest increment that overlapped [from, to], and how many did.
  std::pair<Steady::duration, std::size_t> longestWithin(Steady::time_point from, Steady::time_point to) const {
    std::lock_guard lock(mu_);
    Steady::duration longest{};
    std::size_t n = 0;
    for (const auto& s : spans_) {
      if (s.end < from || s.start > to) continue;
      longest = std::max(longest, s.end - s.start);
      ++n;
    }
    return {longest, n};
  }

 private:
  void run(std::stop_token stop) {
    std::mt19937_64 random(42);
    while (!stop.stop_requested()) {
      const std::string id = chatId(random() % chats_);
      auto start = Steady::now();
      auto result = tallybot::incrementGroupMessageCount(db_, id);
      auto end = Steady::now();
      if (!result.ok()) ++failures_;
      std::lock_guard lock(mu_);
      spans_.push_back({start, end});
    }
  }

  tallybot::Database& db_;
  const std::size_t chats_;
  mutable std::mutex mu_;
  std::vector<Span> spans_;
  std::atomic<std::size_t> failures_{0};
  std::jthread thread_;
};

// A copy of `pages` pages a step, as sqlite3's own .backup shell command
// copies 100; how often it starts again while counting goes on, within `limit`.
struct Stepped {
  bool finished = false;
  int restarts = 0;
  double seconds = 0;
};
Stepped steppedCopy(const fs::path& source, const fs::path& target, int pages, Steady::duration limit) {
  Stepped out;
  sqlite3 *from = nullptr, *to = nullptr;
  sqlite3_open(source.c_str(), &from);
  // The backup's own quick lock poll, so that only the restarts differ.
  sqlite3_busy_handler(
      from,
      [](void*, int count) {
        std::this_thread::sleep_for(100us);
        return count < 100000 ? 1 : 0;
      },
      nullptr);
  sqlite3_open(target.c_str(), &to);
  sqlite3_exec(to, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  auto start = Steady::now();
  int lastRemaining = -1;
  for (;;) {
    int rc = sqlite3_backup_step(b, pages);
    int remaining = sqlite3_backup_remaining(b);
    if (lastRemaining >= 0 && remaining > lastRemaining) ++out.restarts;
    lastRemaining = remaining;
    if (rc == SQLITE_DONE) {
      out.finished = true;
      break;
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (Steady::now() - start > limit) break;
    std::this_thread::sleep_for(1ms);  // the shell's pause between steps is longer
  }
  out.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  sqlite3_backup_finish(b);
  sqlite3_close(to);
  sqlite3_close(from);
  fs::remove(target);
  return out;
}

void runFor(std::size_t chats, int copies, const fs::path& base) {
  const fs::path dir = base / ("backup-bench-" + std::to_string(getpid()) + "-" + std::to_string(chats));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "data.db";
  auto t = Steady::now();
  if (!fill(db, chats)) {
    std::printf("| %zu | could not make data.db |\n", chats);
    return;
  }
  const double fillSeconds = std::chrono::duration<double>(Steady::now() - t).count();
  auto opened = tallybot::InitSQLite(db.string());
  if (!opened.ok()) {
    std::printf("| %zu | %s |\n", chats, opened.error().text.c_str());
    return;
  }
  auto store = std::move(opened).value();
  Counter counter(*store, chats);

  std::this_thread::sleep_for(3s);  // counting alone first
  const auto quietEnd = Steady::now();
  std::vector<double> copySeconds, lockedSeconds, waitSeconds;
  Steady::duration longestDuring{};
  std::size_t duringCount = 0;
  std::string failure;
  std::int64_t bytes = 0;
  for (int i = 0; i < copies; ++i) {
    const std::string target = (dir / ("copy-" + std::to_string(i) + ".db")).string();
    auto from = Steady::now();
    auto made = tallybot::backupDatabase(db.string(), target);
    auto to = Steady::now();
    if (!made.ok()) {
      failure = made.error().text;
      break;
    }
    bytes = made->bytes;
    copySeconds.push_back(std::chrono::duration<double>(to - from).count());
    lockedSeconds.push_back(std::chrono::duration<double>(made->locked).count());
    waitSeconds.push_back(std::chrono::duration<double>(made->lockWait).count());
    std::this_thread::sleep_for(200ms);  // an increment that ends after the copy still counts
    auto [longest, n] = counter.longestWithin(from, to);
    longestDuring = std::max(longestDuring, longest);
    duringCount += n;
    fs::remove(target);
    std::this_thread::sleep_for(1s);
  }
  const auto steppedFrom = Steady::now();
  Stepped stepped = steppedCopy(db, dir / "stepped.db", 100, 20s);
  const auto steppedTo = Steady::now();
  counter.stop();
  auto [longestQuiet, quietCount] = counter.longestWithin(Steady::time_point{}, quietEnd);
  auto [longestStepped, steppedCount] = counter.longestWithin(steppedFrom, steppedTo);
  const auto stats = store->stats();
  store.reset();

  std::string copiesText;
  char figure[64];
  for (std::size_t i = 0; i < copySeconds.size(); ++i) {
    std::snprintf(figure, sizeof figure, "%s%.2f (%.2f; %.2f)", i ? ", " : "", copySeconds[i], lockedSeconds[i],
                  waitSeconds[i]);
    copiesText += figure;
  }
  std::printf(
      "| %zu | %.1f MiB (filled in %.1f s) | %s | %.1f ms (%zu increments) | **%.1f ms** (%zu increments) | "
      "%llu | %s, %d restarts in %.1f s, longest increment %.1f ms |%s\n",
      chats, static_cast<double>(bytes) / (1 << 20), fillSeconds, copiesText.c_str(), ms(longestQuiet), quietCount,
      ms(longestDuring), duringCount,
      static_cast<unsigned long long>(stats.failure(tallybot::Database::FailureCause::kLocked)),
      stepped.finished ? "finished" : "**never finished**", stepped.restarts, stepped.seconds, ms(longestStepped),
      failure.empty() ? "" : (" failed: " + failure).c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
}

std::vector<std::size_t> parseList(const std::string& text) {
  std::vector<std::size_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> chats{10000, 1000000};
  int copies = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--chats") chats = parseList(argv[i + 1]);
    if (flag == "--copies") copies = std::atoi(argv[i + 1]);
    if (flag == "--dir") base = argv[i + 1];
  }
  // The store logs a line for each increment; keep the figures readable.
  const int savedStderr = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  ::close(devnull);

  std::printf(
      "| chats | data.db | each backup, s (read lock held; waited for it) | longest increment, counting alone | "
      "longest increment "
      "during a backup | lock failures | a copy of 100 pages a step |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (std::size_t n : chats) runFor(n, copies, base);
  ::dup2(savedStderr, 2);
  return 0;
}
