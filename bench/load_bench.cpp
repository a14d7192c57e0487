// End-to-end figures of the real bot against chat-sim, each beside a reference
// measured in the same run (absolute times on a shared machine are noise):
//   ingest   20,000 pushes over 50 chats; msgs/s until every count is in data.db,
//            against a plain SQLite loop doing the same upserts one transaction each
//   latency  500 pings 20 ms apart; push -> POST against bench/reference_client
//   idle     memory, threads and fds 10 s after the login
//   flood    5000 pings in one chat, the API answering after 300 ms
//   metrics  ingest with /metrics off and on, alternating, scraped every 100 ms
//   hostile  probes (socket and HTTP) and scrapes while 1,000 idle and 40 slow
//            connections hold the metrics port; the bot's CPU, beside the same
//            probes without the crowd
//   fleet    N bots on one host (not in the default set; bench/fleet.cpp)
// Prints Markdown. Never fails on time: exit status 1 only when a run breaks.
//
//   load_bench --bot build/release/tallybot [--only ingest,latency,idle,flood,bursts,metrics,hostile]
//   load_bench --bot build/release/tallybot --only fleet [--bots 200] [--max-rate]
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot_process.h"
#include "bench_proc.h"
#include "fleet.h"
#include "chat_sim.h"
#include "hostile_crowd.h"
#include "http_get.h"
#include "reference_client.h"
#include "store/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace bench;
using Clock = std::chrono::steady_clock;

// Ends with a newline because runIngest and hostile append a [metrics] section straight after it.
constexpr const char* kConfig = "[account]\ntoken = \"tok-bench\"\nuserId = \"u-bench\"\n";
// Set once in main, as an absolute path, before any scenario starts. startBot reads it for each
// bot.
std::string botBinary;

// The double representation keeps fractions: 1500 ms becomes 1.5, where a cast to whole seconds
// would give 1.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process id keeps two benchmark runs at the same time apart. Within one run a name can come
// back, as in metricsCost, so whatever is left under it is deleted first and each bot starts with
// no earlier counts.
fs::path freshDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("tallybot-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// An empty `error` means the bot is logged in and both pointers are set; otherwise `proc` may be
// null, so callers test `error` first. `sim` is declared before `proc` so that the process object,
// which was given a pointer to the simulator, is destroyed first.
struct Bot {
  std::unique_ptr<chatsim::ChatSim> sim;
  std::unique_ptr<chatsim::BotProcess> proc;
  std::string error;
};

// Returns once the simulator has seen a connection and a first message, each waited for up to 20
// s, so a scenario's clock starts after the login. A failure comes back in `error`, with the bot's
// stderr when the login never happened.
Bot startBot(const fs::path& workDir, const std::string& config = kConfig) {
  Bot b;
  b.sim = std::make_unique<chatsim::ChatSim>();
  if (!b.sim->ok()) {
    b.error = b.sim->error();
    return b;
  }
  b.proc = std::make_unique<chatsim::BotProcess>(
      chatsim::BotOptions{.binary = botBinary, .config = config, .workDir = workDir.string(), .sim = b.sim.get()});
  if (!b.proc->ok()) {
    b.error = b.proc->error();
  } else if (!b.sim->waitForConnection(1, 20s) || !b.sim->waitForMessages(1, 20s)) {
    b.error = "no login: " + b.proc->stderrText();
  }
  return b;
}

// Takes the value at the rounded index p * (n - 1), without interpolating. For 500 samples and p =
// 0.99 that is 494.01, so index 494, the 495th smallest; with two samples the median is the larger
// one. The vector is passed by value because it gets sorted and callers keep theirs in order of
// arrival. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- ingest ----------------------------------------------------------------------

constexpr int kIngestPushes = 20000, kIngestChats = 50;

// User plus system time of the calling thread alone, so both readings of a difference must be
// taken on the same thread.
double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// plainLoopRate fills this by position, so the order of the fields matters. It sets `rate` to
// upserts a second, which equals transactions a second only while `perTxn` is 1. At 100 upserts a
// transaction, 2 ms of CPU per transaction is 0.02 ms per upsert.
struct LoopFigures {
  double rate = 0;           // transactions per second
  double cpuMsPerTxn = 0;    // CPU of the loop's thread per transaction
  double cpuMsPerUpsert() const { return cpuMsPerTxn / perTxn; }
  int perTxn = 1;
};

// At most `n` upserts or `limit` of time, whichever ends first: the rate is the
// figure (upserts a second). `perTxn` upserts share each transaction.
LoopFigures plainLoopRate(const fs::path& dir, int n, Clock::duration limit = 20s, int perTxn = 1) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "plain.db").c_str(), &db);
  // Table and upsert come from the store's own schema header, so the reference follows when the
  // schema changes.
  sqlite3_exec(db, tallybot::store_schema::kCreate, nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, tallybot::store_schema::kUpsert, -1, &st, nullptr);
  const auto t0 = Clock::now();
  const double cpu0 = threadCpuSeconds();
  int i = 0;
  int txns = 0;
  // The clock is read only when `i` is a multiple of 100, to keep its cost out of the loop. With
  // one upsert a transaction the limit can therefore be overrun by up to 100 commits; with 100 it
  // is checked before each transaction.
  for (; i < n && (i % 100 != 0 || Clock::now() - t0 < limit); i += perTxn, ++txns) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = i; k < i + perTxn; ++k) {
      std::string chat = "chat-" + std::to_string(k % kIngestChats);
      // SQLITE_TRANSIENT makes SQLite copy the bytes. The binding outlives `chat`, which is
      // destroyed at the end of each pass.
      sqlite3_bind_text(st, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A stepped statement refuses new bindings until it is reset.
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // `i` counts upserts and `txns` counts commits, so the two figures have different divisors. Both
  // are taken before the statement and the database are closed, which keeps the teardown out of
  // them.
  LoopFigures f{i / seconds(Clock::now() - t0), (threadCpuSeconds() - cpu0) * 1000 / txns, perTxn};
  sqlite3_finalize(st);
  sqlite3_close(db);
  // ingest calls this three times on one directory; deleting the file lets each loop begin with an
  // empty table.
  fs::remove(dir / "plain.db");
  return f;
}

// A non-empty `error` means the bot never started and the other fields hold their defaults. A run
// that timed out has `done` false but still carries its figures.
struct IngestRun {
  std::string error;
  bool done = false;
  double seconds = 0;
  double cpu = 0;  // the bot's CPU seconds
  long commits = 0;
  long long inDb = 0;
  std::size_t failed = 0;
  int scrapes = 0;  // answered while the pushes ran
};

// A fresh bot in `dir`, kIngestPushes pushes over kIngestChats chats, until
// every one is counted. With `metricsPort`, the bot serves /metrics there and
// a scraper reads it every 100 ms meanwhile: ten times Prometheus's usual rate.
IngestRun runIngest(const fs::path& dir, std::uint16_t metricsPort = 0) {
  IngestRun r;
  std::string config = kConfig;
  // Port 0 leaves the section out, so the bot runs on the plain configuration and the scraper
  // below ends at once.
  if (metricsPort != 0) config += "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n";
  Bot bot = startBot(dir, config);
  if (!bot.error.empty()) {
    r.error = bot.error;
    return r;
  }
  const int pid = bot.proc->pid();
  // Created after the login and read before the bot stops, so `commits` is about the pushes. The
  // plain SQLite loops in the same directory run before and after this object's lifetime.
  JournalWatch journals({dir});
  std::atomic<int> scrapes{0};
  // With a port, the pause follows each answer, so the real interval is 100 ms plus the time of
  // the scrape. Only status 200 counts as answered.
  std::jthread scraper([&](std::stop_token stop) {
    while (metricsPort != 0 && !stop.stop_requested()) {
      if (e2e::httpGet(metricsPort, "/metrics").status == 200) ++scrapes;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The baseline is taken after the login, which leaves the bot's start-up CPU out of the cost per
  // message.
  const double cpu0 = cpuSeconds(pid);
  const auto t0 = Clock::now();
  // Pushes go out back to back with no wait for the bot. The chats take turns, so each of the 50
  // receives 400.
  for (int i = 0; i < kIngestPushes; ++i) {
    bot.sim->pushChatMessage(
        {.chatId = "chat-" + std::to_string(i % kIngestChats), .chatType = 2, .senderChatType = 1, .text = "hi"});
  }
  // Completion is read from the bot's log, one line for each counted push, so this text must match
  // what the bot prints. After 600 s the wait gives up and the run is reported as timed out.
  r.done = bot.proc->waitForLineCount("群聊消息计数+1", kIngestPushes, 600s);
  r.seconds = seconds(Clock::now() - t0);
  r.cpu = cpuSeconds(pid) - cpu0;
  // The scraper is joined while the bot is still up, so its last request meets a live port and the
  // counter is final when read.
  scraper.request_stop();
  scraper.join();
  r.scrapes = scrapes.load();
  r.commits = journals.count();
  r.inDb = sumCounts(bot.proc->dataDbPath());
  r.failed = bot.proc->countLines("增加群聊消息计数失败");
  bot.proc->stop();
  return r;
}

bool ingest(std::ostream& out) {
  auto dir = freshDir("ingest");
  // The reference runs before and after the bot, each time with half the pushes, and the two rates
  // are averaged. A machine that speeds up or slows down during the run then shifts both sides.
  // With 900 and 1100 upserts a second around a bot at 2000, the ratio is 2.00x.
  LoopFigures before = plainLoopRate(dir, kIngestPushes / 2);
  IngestRun run = runIngest(dir);
  if (!run.error.empty()) {
    out << "ingest: " << run.error << "\n";
    return false;
  }
  const bool done = run.done;
  const double cpu = run.cpu;
  const long commits = run.commits;
  const long long inDb = run.inDb;
  const std::size_t failed = run.failed;
  LoopFigures after = plainLoopRate(dir, kIngestPushes / 2);
  // The second reference shares each commit among 100 upserts, which shows how the bot's own
  // batching compares with a fixed large batch.
  LoopFigures batched = plainLoopRate(dir, kIngestPushes, 20s, 100);
  const double refBefore = before.rate, refAfter = after.rate;
  fs::remove_all(dir);

  const double rate = kIngestPushes / run.seconds;
  const double ref = (refBefore + refAfter) / 2;
  out << "### ingest: " << kIngestPushes << " pushes over " << kIngestChats << " chats\n\n"
      << "| figure | value |\n|---|---|\n";
  char line[256];
  std::snprintf(line, sizeof line, "| bot | %.0f msgs/s (%.2f s), %lld counted in data.db%s, %zu failures |\n", rate,
                run.seconds, inDb, done ? "" : " (TIMED OUT)", failed);
  out << line;
  std::snprintf(line, sizeof line, "| reference: plain SQLite loop, one transaction per upsert | %.0f msgs/s (before %.0f, after %.0f) |\n",
                ref, refBefore, refAfter);
  out << line;
  std::snprintf(line, sizeof line, "| **÷ the per-commit loop** | **%.2fx** |\n", rate / ref);
  out << line;
  std::snprintf(line, sizeof line, "| bot CPU | %.2f s = **%.4f ms/message** (target <= 0.025) |\n", cpu,
                cpu * 1000 / kIngestPushes);
  out << line;
  std::snprintf(line, sizeof line, "| reference CPU per transaction (the disk's commit cost on this machine) | %.3f ms |\n",
                (before.cpuMsPerTxn + after.cpuMsPerTxn) / 2);
  out << line;
  std::snprintf(line, sizeof line,
                "| reference: plain SQLite loop, 100 upserts a transaction | %.0f msgs/s, %.4f ms CPU an upsert |\n",
                batched.rate, batched.cpuMsPerUpsert());
  out << line;
  std::snprintf(line, sizeof line, "| **÷ the 100-a-transaction loop** (target >= 0.5) | **%.2fx** |\n", rate / batched.rate);
  out << line;
  // The mean batch is pushes divided by journals: 400 journals for 20,000 pushes print 50.00. No
  // journals print 0 instead of dividing by zero.
  std::snprintf(line, sizeof line, "| write transactions (journals created) | %ld, mean batch %.2f |\n\n", commits,
                commits > 0 ? static_cast<double>(kIngestPushes) / static_cast<double>(commits) : 0.0);
  out << line;
  // The total must match exactly, so a push counted twice breaks the run just as a lost one does.
  // Speed has no say in the result.
  return done && inDb == kIngestPushes;
}

// ---- latency ---------------------------------------------------------------------

constexpr int kPings = 500;

// Both fields build up over the rounds: samples are appended, and an error set in one round stays
// through later good ones.
struct Latencies {
  std::vector<double> ms;
  std::string error;
};

// `count` pings 20 ms apart; the i-th new request answers the i-th ping.
void pingSeries(chatsim::ChatSim& sim, int count, Latencies& into) {
  // Requests from earlier rounds remain in the simulator's records, so this round's answers begin
  // at this index. The pairing is by position alone and holds only while answers arrive in the
  // order of the pings.
  const std::size_t before = sim.records().requests.size();
  std::vector<Clock::time_point> sent;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Sleeping until a fixed schedule keeps the time a push takes from stretching the 20 ms
    // spacing. A late ping is followed by quicker ones until the schedule is met again.
    std::this_thread::sleep_until(next);
    // Stamped before the push, so the time spent handing the message to the simulator is part of
    // the latency.
    sent.push_back(Clock::now());
    sim.pushChatMessage({.chatId = "lat-" + std::to_string(i % 10), .chatType = 2, .senderChatType = 1, .text = "ping"});
    next += 20ms;
  }
  if (!sim.waitForRequests(before + count, 30s)) into.error = "not every ping was answered";
  auto reqs = sim.records().requests;
  // After a timeout the bounds check keeps the samples that did arrive; the missing pings show up
  // only through the error text.
  for (std::size_t i = 0; i < sent.size() && before + i < reqs.size(); ++i) {
    into.ms.push_back(millis(reqs[before + i].time - sent[i]));
  }
}

bool latency(std::ostream& out) {
  auto dir = freshDir("latency");
  // Both run side by side, each behind a chat-sim of its own, and take turns
  // in rounds of 50 pings, so a busy spell of the machine hits both alike.
  chatsim::ChatSim refSim;
  bench::ReferenceClient client({.proxyPort = refSim.httpProxyPort(), .proxyUrl = refSim.httpProxyUrl(),
                                 .caFile = refSim.caFile(), .dbPath = (dir / "reference.db").string()});
  if (auto e = client.start(); !e.empty()) {
    out << "latency: reference client: " << e << "\n";
    return false;
  }
  refSim.waitForConnection(1, 10s);
  Bot b = startBot(dir);
  if (!b.error.empty()) {
    out << "latency: " << b.error << "\n";
    return false;
  }
  JournalWatch journals({dir});
  Latencies ref, bot;
  // Ten rounds of 50 give each side its 500 pings. pingSeries waits for the answers before it
  // returns, so normally one side is quiet while the other is measured.
  for (int round = 0; round < kPings / 50; ++round) {
    pingSeries(refSim, 50, ref);
    pingSeries(*b.sim, 50, bot);
  }
  const long journalsSeen = journals.count();
  b.proc->stop();
  refSim.dropConnection();
  fs::remove_all(dir);

  out << "### latency: " << kPings << " pings 20 ms apart, push -> POST arrival (ms)\n\n"
      << "| | p50 | p99 | max |\n|---|---|---|---|\n";
  char line[256];
  auto row = [&](const char* name, const Latencies& l) {
    std::snprintf(line, sizeof line, "| %s | %.2f | %.2f | %.2f |%s\n", name, percentile(l.ms, 0.5),
                  percentile(l.ms, 0.99), percentile(l.ms, 1.0), l.error.empty() ? "" : (" " + l.error).c_str());
    out << line;
  };
  row("bot", bot);
  row("reference (read, commit, post)", ref);
  // Bot divided by reference, so below 1 the bot is faster: 1.20 ms against 1.50 ms prints 0.80x.
  std::snprintf(line, sizeof line, "| **ratio** (p99 target <= 1.0) | %.2fx | **%.2fx** | %.2fx |\n\n",
                percentile(bot.ms, 0.5) / percentile(ref.ms, 0.5), percentile(bot.ms, 0.99) / percentile(ref.ms, 0.99),
                percentile(bot.ms, 1.0) / percentile(ref.ms, 1.0));
  out << line;
  std::snprintf(line, sizeof line, "The bot's write transactions (journals created) for its %d pings: %ld\n\n",
                kPings, journalsSeen);
  out << line;
  return bot.error.empty() && ref.error.empty();
}

// ---- idle ------------------------------------------------------------------------

bool idle(std::ostream& out) {
  auto dir = freshDir("idle");
  Bot b = startBot(dir);
  if (!b.error.empty()) {
    out << "idle: " << b.error << "\n";
    return false;
  }
  // Gives the work of the login time to die down, so the figures show the resting state.
  std::this_thread::sleep_for(10s);
  const int pid = b.proc->pid();
  // A figure that cannot be read becomes -1 and is printed as such, without failing the run. All
  // readings must come before stop(), while the process still exists.
  long rss = b.proc->rssKb().value_or(-1);
  PrivateKb priv = privateKb(pid);
  int threads = b.proc->threadCount().value_or(-1);
  int fds = b.proc->openFdCount().value_or(-1);
  b.proc->stop();
  fs::remove_all(dir);
  char line[256];
  out << "### idle, 10 s after the login\n\n"
      << "| RSS | private dirty (target <= 4 MiB) | private clean (file pages no other process maps) | threads | fds |\n"
      << "|---|---|---|---|---|\n";
  std::snprintf(line, sizeof line, "| %.1f MiB | **%.2f MiB** | %.2f MiB | %d | %d |\n\n", rss / 1024.0,
                priv.dirty / 1024.0, priv.clean / 1024.0, threads, fds);
  out << line;
  return true;
}

// ---- flood -----------------------------------------------------------------------

constexpr int kFloodPings = 5000;

bool flood(std::ostream& out) {
  auto dir = freshDir("flood");
  Bot b = startBot(dir);
  if (!b.error.empty()) {
    out << "flood: " << b.error << "\n";
    return false;
  }
  JournalWatch journals({dir});
  // The slow reply is installed after startBot has returned, so the login is not delayed by it.
  auto reply = chatsim::Reply::accept();
  reply.delay = 300ms;
  b.sim->setDefaultReply(reply);

  std::atomic<bool> sampling{true};
  // Plain variables are enough here: only the sampler touches them until it is joined, and they
  // are read after that.
  long peakRss = 0;
  int peakThreads = 0, peakFds = 0;
  std::jthread sampler([&] {
    while (sampling) {
      // Samples lie 50 ms apart, so a shorter spike can go unseen. A failed reading counts as 0
      // and leaves the peak as it was.
      peakRss = std::max(peakRss, b.proc->rssKb().value_or(0));
      peakThreads = std::max(peakThreads, b.proc->threadCount().value_or(0));
      peakFds = std::max(peakFds, b.proc->openFdCount().value_or(0));
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < kFloodPings; ++i) {
    b.sim->pushChatMessage({.chatId = "flood", .chatType = 2, .senderChatType = 1, .text = "ping"});
  }
  bool all = b.sim->waitFor(
      [](const chatsim::Records& r) {
        // Counts requests that already have a reply status, not those that have merely arrived, so
        // the last 300 ms delay is part of the measured time.
        return std::count_if(r.requests.begin(), r.requests.end(), [](const auto& q) { return q.replyStatus != 0; }) >=
               kFloodPings;
      },
      300s);
  // Taken before the sampler is stopped, because joining it can wait out its 50 ms sleep.
  const auto t1 = Clock::now();
  sampling = false;
  sampler.join();
  std::size_t posted = b.sim->records().requests.size();
  std::size_t failures = b.proc->countLines("发送pong失败");
  const long commits = journals.count();
  b.proc->stop();
  fs::remove_all(dir);

  // With 64 transfers at once, each taking 0.3 s, 5000 pings need 5000 / 64 * 0.3 = 23.4375 s. A
  // run of 30 s is then shown as 1.28x.
  const double ideal = kFloodPings / 64.0 * 0.3;
  char line[256];
  out << "### flood: " << kFloodPings << " pings in one chat, the API answering after 300 ms\n\n"
      << "| all answered | ÷ ideal (64 transfers at once: " << ideal << " s) | posts | failures | peak RSS | peak threads (<= 16) | peak fds (<= 128) | mean batch |\n"
      << "|---|---|---|---|---|---|---|---|\n";
  std::snprintf(line, sizeof line, "| %.1f s%s | **%.2fx** | %zu | %zu | %.1f MiB | %d | %d | %.2f |\n\n", seconds(t1 - t0),
                all ? "" : " (TIMED OUT)", seconds(t1 - t0) / ideal, posted, failures, peakRss / 1024.0, peakThreads,
                peakFds, commits > 0 ? static_cast<double>(kFloodPings) / static_cast<double>(commits) : 0.0);
  out << line;
  return all;
}

// ---- bursts ----------------------------------------------------------------------

// Big messages held back by another process's lock on data.db, then let go:
// the inbound queue's byte bound caps the peak, and the memory goes back.
bool bursts(std::ostream& out) {
  auto dir = freshDir("bursts");
  Bot b = startBot(dir);
  if (!b.error.empty()) {
    out << "bursts: " << b.error << "\n";
    return false;
  }
  const int pid = b.proc->pid();
  const long before = b.proc->rssKb().value_or(-1);
  constexpr int kPushes = 100;
  // 5 MB of text in each of 100 pushes makes 500 MB in all, well over the 200 MiB target, so the
  // bot cannot meet it by keeping everything in memory.
  const std::string text(5 * 1000 * 1000, 'b');

  sqlite3* holder = nullptr;
  sqlite3_open((dir / "data.db").c_str(), &holder);
  // An exclusive transaction on the bot's own database file holds up its commits, so the pushes
  // pile up until the COMMIT below.
  sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  for (int i = 0; i < kPushes; ++i) {
    b.sim->pushChatMessage({.chatId = "burst-" + std::to_string(i % 5), .chatType = 2, .senderChatType = 1, .text = text});
  }
  std::this_thread::sleep_for(5s);
  const long heldRss = b.proc->rssKb().value_or(-1);
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  const auto released = Clock::now();
  bool all = false;
  // The time is tested first, so a timeout leaves `all` false. The database is polled every 100
  // ms, which is also the precision of the drain time. Only a total of exactly 100 ends the loop
  // early.
  while (Clock::now() - released < 120s && !(all = sumCounts((dir / "data.db").string()) == kPushes)) {
    std::this_thread::sleep_for(100ms);
  }
  const double drained = seconds(Clock::now() - released);
  std::this_thread::sleep_for(10s);
  // VmHWM is the kernel's high-water mark since the process started, so it catches peaks between
  // readings. It never falls, which is why it must be read before the 256-MB message goes out.
  const long peak = statusKb(pid, "VmHWM");
  const long after = b.proc->rssKb().value_or(-1);

  // One 256-MB message.
  b.sim->pushChatMessage({.chatId = "huge", .chatType = 2, .senderChatType = 1, .text = std::string(256u << 20, 'h')});
  // The log still holds the lines of the 100 earlier pushes, so the big message is the 101st.
  bool huge = b.proc->waitForLineCount("群聊消息计数+1", kPushes + 1, 120s);
  std::this_thread::sleep_for(10s);
  // Covers the whole life of the process. If the 5-MB pushes reached the higher peak, this repeats
  // that figure.
  const long hugePeak = statusKb(pid, "VmHWM");
  const long hugeAfter = b.proc->rssKb().value_or(-1);
  std::string hugeLog;
  if (!huge) {
    const std::string log = b.proc->stderrText();
    // Keeps the last 600 bytes of the log, or all of it when it is shorter.
    hugeLog = log.substr(log.size() > 600 ? log.size() - 600 : 0);
  }
  b.proc->stop();
  fs::remove_all(dir);

  char line[512];
  out << "### bursts: " << kPushes << " pushes of 5 MB behind another process's lock on data.db, then one of 256 MB\n\n"
      << "| RSS before | RSS while held | peak RSS (target < 200 MiB) | counted after the lock | RSS 10 s later (target < 48 MiB) | 256 MB: peak | 10 s later |\n"
      << "|---|---|---|---|---|---|---|\n";
  std::snprintf(line, sizeof line, "| %.1f MiB | %.1f MiB | **%.1f MiB** | %s in %.1f s | **%.1f MiB** | %.1f MiB%s | %.1f MiB |\n\n",
                before / 1024.0, heldRss / 1024.0, peak / 1024.0, all ? "all" : "NOT ALL", drained, after / 1024.0,
                hugePeak / 1024.0, huge ? "" : " (NOT COUNTED)", hugeAfter / 1024.0);
  out << line;
  if (!huge) out << "The 256-MB message was not counted; the bot's log ended:\n\n```\n" << hugeLog << "\n```\n\n";
  return all && huge;
}

// ---- metrics -------------------------------------------------------------------

// The same ingest with /metrics off and on, alternating, in one run: what the
// instruments and a busy scraper cost the counting.
bool metricsCost(std::ostream& out) {
  constexpr int kPairs = 3;
  out << "### metrics: ingest of " << kIngestPushes << " pushes with /metrics off and on (scraped every 100 ms)\n\n"
      << "| run | metrics | msgs/s | bot CPU ms/message | scrapes answered |\n|---|---|---|---|---|\n";
  // Indexed by `on`: element 0 holds the runs without metrics, element 1 those with them.
  std::vector<double> rate[2], cpu[2];
  bool ok = true;
  char line[256];
  for (int i = 0; i < 2 * kPairs; ++i) {
    // Even runs are off and odd ones on, so the order is off, on, off, on, off, on and a slow
    // drift of the machine reaches both groups.
    const bool on = i % 2 == 1;
    auto dir = freshDir("metrics");
    IngestRun run = runIngest(dir, on ? e2e::freePort() : 0);
    fs::remove_all(dir);
    // A broken run adds no sample and the remaining runs still go ahead. The medians are skipped
    // in that case, so below each group has exactly three values and no divisor comes from an
    // empty list.
    if (!run.error.empty() || !run.done || run.inDb != kIngestPushes) {
      out << "metrics: run " << i + 1 << " broke: " << run.error << "\n";
      ok = false;
      continue;
    }
    rate[on].push_back(kIngestPushes / run.seconds);
    cpu[on].push_back(run.cpu * 1000 / kIngestPushes);
    std::snprintf(line, sizeof line, "| %d | %s | %.0f | %.3f | %s |\n", i + 1, on ? "on" : "off", rate[on].back(),
                  cpu[on].back(), on ? std::to_string(run.scrapes).c_str() : "-");
    out << line;
  }
  if (!ok) return false;
  // The ratios are on divided by off. A cost of the metrics shows as a rate ratio below 1 and a
  // CPU ratio above 1.
  std::snprintf(line, sizeof line,
                "| **median** | off / on | %.0f / %.0f (**%.3fx**) | %.3f / %.3f (**%.3fx**) | |\n\n",
                percentile(rate[0], 0.5), percentile(rate[1], 0.5), percentile(rate[1], 0.5) / percentile(rate[0], 0.5),
                percentile(cpu[0], 0.5), percentile(cpu[1], 0.5), percentile(cpu[1], 0.5) / percentile(cpu[0], 0.5));
  out << line;
  return true;
}

// ---- hostile ---------------------------------------------------------------------

// `fd` connected within `limit`, else closed and -1: a full backlog must not
// hold the probe in the kernel's SYN retries.
int connectWithin(int fd, const sockaddr* sa, socklen_t len, std::chrono::milliseconds limit) {
  // Takes over the descriptor: on failure it is closed here, and a negative one from a failed
  // socket() passes straight through as -1.
  if (fd < 0) return -1;
  // The original flags are put back after the connect, so the caller gets a socket in its former
  // blocking mode.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // On a non-blocking socket EINPROGRESS only means that the handshake is under way; other errors
  // are final.
  if (::connect(fd, sa, len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t errLen = sizeof err;
  // The socket turns writable when the connect ends, whether it succeeded or failed, so SO_ERROR
  // has to tell which. A poll result of 0 is the timeout.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

struct ProbeTimes {
  std::vector<double> ms;  // connect to verdict, of those answered
  int failed = 0;           // no 200 within the probe's 5 s
  // Median and maximum of the answered probes, with failures added only if there were some. Times
  // of 1.2, 1.5 and 9.0 ms plus one failure give "1.5 / 9.0 (1 failed)".
  std::string cell() const {
    char c[128];
    if (ms.empty()) {
      std::snprintf(c, sizeof c, "none answered (%d failed)", failed);
    } else {
      std::snprintf(c, sizeof c, "%.1f / %.1f%s", percentile(ms, 0.5), percentile(ms, 1.0),
                    failed > 0 ? (" (" + std::to_string(failed) + " failed)").c_str() : "");
    }
    return c;
  }
};

// One request the way `tallybot --health` makes it: 5 s from the connect to the verdict.
void probe(ProbeTimes& into, bool local, const std::string& where, std::uint16_t port, const char* target) {
  constexpr auto kLimit = 5000ms;
  const auto t0 = Clock::now();
  int fd = -1;
  // A local probe uses `where` as the socket path and ignores `port`; the other kind connects to
  // `port` on loopback and ignores `where`.
  if (local) {
    fd = e2e::connectLocal(where);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = connectWithin(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&sa),
                       sizeof sa, kLimit);
  }
  // Connect and exchange share one budget: after a connect of 1200 ms, 3800 ms remain for the
  // request and its answer.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit - (Clock::now() - t0));
  auto a = fd < 0 || left.count() <= 0 ? e2e::HttpAnswer{} : e2e::httpExchange(fd, e2e::requestText("GET", target), left);
  // An answer with another status, such as a 503 from /readyz, counts as failed too, and its time
  // stays out of the percentiles.
  if (a.status != 200) {
    ++into.failed;
  } else {
    into.ms.push_back(millis(Clock::now() - t0));
  }
}

struct HostileWindow {
  ProbeTimes socket, http, scrape;
  double cpuShare = 0;     // of one core
  double wakeups = 0;      // a second, all the bot's threads
  long reopened = 0;       // crowd connections the bot closed and the crowd opened again
};

// `seconds` of probes once a second: /livez and /readyz over the socket,
// /livez and /metrics over HTTP; the bot's CPU and wake-ups meanwhile.
HostileWindow hostileWindow(const Bot& b, std::uint16_t port, int seconds_,
                            std::optional<e2e::HostileCrowd::Size> crowdSize) {
  HostileWindow w;
  const std::string socket = b.proc->workDir() + "/tallybot.sock";
  std::optional<e2e::HostileCrowd> crowd;
  // Without a size the window has no crowd and serves as the baseline. The crowd lives until this
  // function returns, so each window starts with a new one.
  if (crowdSize) {
    crowd.emplace(port, *crowdSize);
    std::this_thread::sleep_for(3s);  // in place, and a round of deadlines behind it
  }
  const int pid = b.proc->pid();
  // Taken once the crowd is in place, which keeps the burst of its first connections out of the
  // CPU and wake-up figures.
  const auto s0 = schedFigures(pid);
  const auto t0 = Clock::now();
  // Rounds follow a fixed one-second schedule, and the time is tested before the sleep. With quick
  // answers a 15 s window therefore has 16 rounds, at seconds 0 to 15; after a slow round the next
  // ones start without a pause.
  for (auto next = t0; Clock::now() - t0 < std::chrono::seconds(seconds_); next += 1s) {
    std::this_thread::sleep_until(next);
    // Both socket paths feed one list, so that column has two samples a round where the others
    // have one.
    probe(w.socket, true, socket, 0, "/livez");
    probe(w.socket, true, socket, 0, "/readyz");
    probe(w.http, false, "", port, "/livez");
    probe(w.scrape, false, "", port, "/metrics");
  }
  const double elapsed = seconds(Clock::now() - t0);
  const auto s1 = schedFigures(pid);
  // Divided by the measured time, since slow probes can carry the window past its nominal length.
  // 0.15 s of CPU over 15 s is 0.01, printed as 1.00 %.
  w.cpuShare = static_cast<double>(s1.cpuNs - s0.cpuNs) / 1e9 / elapsed;
  w.wakeups = static_cast<double>(s1.runs - s0.runs) / elapsed;
  if (crowd) w.reopened = crowd->reopened();
  return w;
}

bool hostile(std::ostream& out) {
  constexpr int kWindow = 15;
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  // The crowd alone needs 1,040 descriptors, more than the common soft limit of 1024. A process
  // may raise its soft limit to the hard one without privileges, and child processes inherit it,
  // so this comes before the bot starts.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  auto dir = freshDir("hostile");
  const std::uint16_t port = e2e::freePort();
  Bot b = startBot(dir, std::string(kConfig) + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  if (!b.error.empty()) {
    out << "hostile: " << b.error << "\n";
    return false;
  }
  std::this_thread::sleep_for(2s);
  // One bot serves all three windows, the calm one first, so the baseline is taken before a crowd
  // has touched it.
  const HostileWindow calm = hostileWindow(b, port, kWindow, std::nullopt);
  const HostileWindow once = hostileWindow(b, port, kWindow, e2e::HostileCrowd::Size{1000, 40, false});
  const HostileWindow again = hostileWindow(b, port, kWindow, e2e::HostileCrowd::Size{1000, 40, true});
  // Must be asked before stop(), which would make the answer false in any case.
  const bool alive = b.proc->running();
  b.proc->stop();
  fs::remove_all(dir);

  out << "### hostile: probes and scrapes while a crowd holds the metrics port (" << kWindow
      << " s each, one round a second; ms connect to verdict, p50 / max)\n\n"
      << "| crowd | socket /livez + /readyz | HTTP /livez | scrape /metrics | bot CPU (target < 2 % of a core) | wake-ups/s | crowd reopened |\n"
      << "|---|---|---|---|---|---|---|\n";
  auto row = [&](const char* name, const HostileWindow& w) {
    char line[512];
    std::snprintf(line, sizeof line, "| %s | %s | %s | %s | **%.2f %%** | %.0f | %ld |\n", name, w.socket.cell().c_str(),
                  w.http.cell().c_str(), w.scrape.cell().c_str(), w.cpuShare * 100, w.wakeups, w.reopened);
    out << line;
  };
  row("none (the same probes alone)", calm);
  row("1,000 idle once + 40 slow, reopened", once);
  row("1,000 idle + 40 slow, all reopened", again);
  out << "\n" << (alive ? "" : "The bot was no longer running at the end.\n\n");
  // Only a bot that died fails the scenario. Unanswered probes appear in the table and do not
  // change the result.
  return alive;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = "ingest,latency,idle,flood,bursts,metrics,hostile";
  int fleetBots = 200;
  bool maxRate = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value fails the `i + 1` test and ends in the usage text with exit
    // status 2, like an unknown one.
    if (a == "--bot" && i + 1 < argc) {
      botBinary = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--bots" && i + 1 < argc) {
      fleetBots = std::stoi(argv[++i]);
    } else if (a == "--max-rate") {
      maxRate = true;
    } else {
      std::cerr << "usage: load_bench --bot PATH [--only ingest,latency,idle,flood,bursts,metrics,hostile,fleet]"
                   " [--bots N] [--max-rate]\n";
      return 2;
    }
  }
  if (botBinary.empty()) botBinary = TALLYBOT_BINARY;
  // Resolved against the current directory now, so the path does not depend on the directory a bot
  // is run in.
  botBinary = fs::absolute(botBinary).string();
  std::cout << "- SQLite library " << sqlite3_libversion() << ", journal and synchronous settings at their defaults\n\n";
  bool ok = true;
  // A plain substring search, which works because no scenario name is contained in another. A
  // misspelt name matches nothing and is skipped without a message.
  auto wanted = [&](const char* name) { return only.find(name) != std::string::npos; };
  // A failed scenario clears `ok` but does not stop the later ones. The flush after each puts its
  // finished table out before the next long run begins.
  if (wanted("ingest")) ok &= ingest(std::cout);
  std::cout.flush();
  if (wanted("latency")) ok &= latency(std::cout);
  std::cout.flush();
  if (wanted("idle")) ok &= idle(std::cout);
  std::cout.flush();
  if (wanted("flood")) ok &= flood(std::cout);
  std::cout.flush();
  if (wanted("bursts")) ok &= bursts(std::cout);
  std::cout.flush();
  if (wanted("metrics")) ok &= metricsCost(std::cout);
  std::cout.flush();
  if (wanted("hostile")) ok &= hostile(std::cout);
  std::cout.flush();
  // From 1000 bots on, the search for the highest rate runs even without --max-rate.
  if (wanted("fleet")) ok &= bench::fleet(std::cout, botBinary, fleetBots, maxRate || fleetBots >= 1000);
  std::cout.flush();
  return ok ? 0 : 1;
}
