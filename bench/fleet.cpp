// The fleet: N bots on this host, each in its own working directory with its
// own account and data.db, against one chat-sim on loopback. Each bot writes
// its log to bot.log in its directory (as the journal would take it), so the
// bench holds no pipe per bot.
#include "fleet.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "chat_sim.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The first three fields are the averages over 1, 5 and 15 minutes.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Ties bot i to its account: start() writes this name into the bot's config, and runLoad() looks
// up the connection by it.
std::string userOf(int i) { return "u-fleet-" + std::to_string(i); }

// One process of the fleet (a bot or a reference), spawned and reaped here.
struct Proc {
  // Stays -1 when the spawn failed; reap() then reports the process as gone.
  int pid = -1;
  fs::path dir;
  // Once set, the pid is no longer ours and the kernel may hand it to another process, so stop()
  // signals only while this is false.
  bool reaped = false;
  std::size_t logOffset = 0;  // how far bot.log has been read for count lines
  std::size_t countLines = 0;
};

// Tells whether the process is gone, collecting its exit status on the way. Without `wait`,
// waitpid returns 0 for a running child and the answer is false. A failing waitpid (no such child
// left) counts as gone too, so loops that wait for every process can end.
bool reap(Proc& p, bool wait) {
  if (p.reaped || p.pid <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(p.pid, &status, wait ? 0 : WNOHANG);
  if (r == p.pid || r < 0) p.reaped = true;
  return p.reaped;
}

// File actions run in the child in the order they are added: the directory changes first, then the
// three standard streams are opened, and last everything from descriptor 3 up is closed. A
// relative `log` would therefore be resolved inside `dir`.
std::optional<int> spawn(const std::vector<std::string>& argv, const fs::path& dir,
                         const std::vector<std::string>& env, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // chat-sim's sockets live in this process: none may leak into a bot.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked mask and ignored signals survive exec. An empty mask and default actions for these
  // four let stop()'s SIGTERM reach a bot whatever this process has set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn disregards the mask and the defaults set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Both arrays only point into the strings of argv and env, which must stay unchanged until
  // posix_spawn returns. Each needs the closing null pointer, as the child finds the end by it.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

// The parent's environment without proxy, trust-store and systemd variables.
std::vector<std::string> baseEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    std::string lower(name);
    // Compared in lower case, so that HTTPS_PROXY and https_proxy are both dropped. If they
    // stayed, they would stand beside the values start() appends, and which of two equal names
    // wins would be up to the reader.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.ends_with("_proxy") || lower == "ssl_cert_file" || lower == "ssl_cert_dir" ||
        lower == "notify_socket" || lower.starts_with("watchdog_") || lower == "listen_fds") {
      continue;
    }
    env.emplace_back(kv);
  }
  return env;
}

// A NOTIFY_SOCKET as systemd holds it: datagrams read and dropped.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most size - 1 bytes are copied, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Asks for 4 MiB, so that datagrams from many bots can queue while the reader sleeps; the
    // kernel may cap it lower.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    thread_ = std::jthread([this](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Nothing queued: the short sleep bounds both the polling and the time the destructor
        // waits for the thread.
        if (n < 0) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        ++datagrams_;
        // A datagram can carry several assignments, so the text is searched, not compared; it adds
        // at most one ping.
        if (std::string_view(buf, static_cast<std::size_t>(n)).find("WATCHDOG=1") != std::string_view::npos) ++watchdogs_;
      }
    });
  }
  ~NotifySocket() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    // Closing a bound Unix socket leaves its file behind, so it is removed here.
    fs::remove(path_);
  }
  long datagrams() const { return datagrams_.load(); }
  long watchdogs() const { return watchdogs_.load(); }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<long> datagrams_{0}, watchdogs_{0};
  std::jthread thread_;
};

struct Idle {
  int alive = 0;
  double privateDirtyKb = 0;  // per process
  double threads = 0, fds = 0;
  double cpuSecondsPerHour = 0;  // per process
  double wakeupsPerSecond = 0;   // per process
};

// For each group of processes: everything but the memory is the change over
// `window`, all groups measured over the same window.
std::vector<Idle> measureIdle(std::vector<std::vector<Proc>*> groups, Clock::duration window) {
  // Indexed by group and then by position in the group, so the vectors must keep their order and
  // size during the window.
  std::vector<std::vector<SchedFigures>> before;
  for (auto* g : groups) {
    auto& b = before.emplace_back();
    for (auto& p : *g) b.push_back(schedFigures(p.pid));
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  // The time that really passed, since a sleep can overrun on a loaded host.
  const double secs = seconds(Clock::now() - t0);
  std::vector<Idle> result;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    auto& procs = *groups[gi];
    Idle out;
    double cpuNs = 0, runs = 0, dirty = 0, threads = 0, fds = 0;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      // A process that ended during the window is left out of the sums and of `alive`, so the
      // averages are over the survivors only.
      if (reap(procs[i], false)) continue;
      SchedFigures after = schedFigures(procs[i].pid);
      ++out.alive;
      cpuNs += static_cast<double>(after.cpuNs - before[gi][i].cpuNs);
      runs += static_cast<double>(after.runs - before[gi][i].runs);
      dirty += static_cast<double>(privateKb(procs[i].pid).dirty);
      threads += static_cast<double>(statusKb(procs[i].pid, "Threads"));
      fds += openFds(procs[i].pid);
    }
    // With no survivor the figures stay zero and nothing is divided by zero.
    if (out.alive > 0) {
      const double n = out.alive;
      out.privateDirtyKb = dirty / n;
      out.threads = threads / n;
      out.fds = fds / n;
      // Nanoseconds to seconds, per second of the window, per hour, per process: two bots that
      // used 2e7 ns together in 60 s give 0.02 / 60 * 3600 / 2 = 0.6 s.
      out.cpuSecondsPerHour = cpuNs / 1e9 / secs * 3600 / n;
      out.wakeupsPerSecond = runs / secs / n;
    }
    result.push_back(out);
  }
  return result;
}

class Fleet {
 public:
  Fleet(const std::string& binary, fs::path root, int n) : binary_(binary), root_(std::move(root)), n_(n) {}
  // Ends the bots on fleet()'s early returns as well. A second stop() finds every process reaped
  // and returns at once.
  ~Fleet() { stop(); }

  chatsim::ChatSim& sim() { return sim_; }
  std::vector<Proc>& bots() { return bots_; }

  // Starts every bot; the time until all are logged in, or nullopt.
  std::optional<double> start(const std::vector<std::string>& extraEnv, std::string& error) {
    auto env = baseEnvironment();
    env.push_back("HTTPS_PROXY=" + sim_.httpProxyUrl());
    env.push_back("SSL_CERT_FILE=" + sim_.caFile());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The last fleet's connections are gone first: each account counts once.
    for (auto until = Clock::now() + 30s; sim_.accountsLoggedIn() > 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    // Accounts still logged in after the 30 s wait become the base, so the loop below waits for n_
    // logins on top of them.
    const std::size_t loggedBefore = sim_.accountsLoggedIn();
    const auto t0 = Clock::now();
    // This forgets the old pids, so stop() has to come before a second start(): nothing would end
    // or reap those processes afterwards.
    bots_.clear();
    for (int i = 0; i < n_; ++i) {
      Proc p;
      p.dir = root_ / ("bot-" + std::to_string(i));
      fs::create_directories(p.dir);
      const fs::path config = p.dir / "config.toml";
      {
        // The inner block closes the stream, which puts the whole config on disk before the bot is
        // spawned.
        std::ofstream c(config);
        c << "[account]\ntoken = \"tok-fleet-" << i << "\"\nuserId = \"" << userOf(i) << "\"\n";
      }
      fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
      // The log is opened for appending and the new Proc reads from offset 0, so lines of an
      // earlier start would be counted again. Whatever else is in the directory stays for the next
      // start.
      fs::remove(p.dir / "bot.log");
      auto pid = spawn({binary_}, p.dir, env, p.dir / "bot.log");
      if (!pid) {
        error = "spawn failed for bot " + std::to_string(i) + ": " + std::strerror(errno);
        return std::nullopt;
      }
      p.pid = *pid;
      // Only spawned processes enter the list, in the order of i, so bots_[i] belongs to
      // userOf(i). If a later spawn fails, the destructor still ends those already here.
      bots_.push_back(std::move(p));
    }
    // Polled every 20 ms, so the login time returned is that much too long at worst, apart from
    // delays in scheduling.
    while (sim_.accountsLoggedIn() < loggedBefore + static_cast<std::size_t>(n_)) {
      if (Clock::now() - t0 > 300s) {
        error = std::to_string(sim_.accountsLoggedIn() - loggedBefore) + " of " + std::to_string(n_) +
                " logged in after 300 s";
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return seconds(Clock::now() - t0);
  }

  // SIGTERM to all, then SIGKILL to what is left after the grace.
  void stop(Clock::duration grace = 60s) {
    // Everyone is signalled before anyone is waited for, so the bots shut down side by side within
    // one shared grace.
    for (auto& p : bots_) {
      if (!reap(p, false)) ::kill(p.pid, SIGTERM);
    }
    const auto until = Clock::now() + grace;
    for (;;) {
      bool all = true;
      // reap() stands left of && on purpose: the other way round, the first bot still running
      // would keep the rest from being polled in this pass.
      for (auto& p : bots_) all = reap(p, false) && all;
      if (all) break;
      if (Clock::now() > until) {
        for (auto& p : bots_) {
          if (!p.reaped) ::kill(p.pid, SIGKILL);
        }
        // SIGKILL cannot be caught or ignored, so a blocking wait is in order here.
        for (auto& p : bots_) reap(p, true);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Lines with "群聊消息计数+1" in every bot.log, read on from where the last call stopped.
  std::size_t countedLines() {
    std::size_t total = 0;
    std::string chunk;
    for (auto& p : bots_) {
      std::ifstream in(p.dir / "bot.log", std::ios::binary);
      in.seekg(static_cast<std::streamoff>(p.logOffset));
      chunk.assign(std::istreambuf_iterator<char>(in), {});
      // Only whole lines are taken; a line still being written is left for the next call. From
      // offset 100, the chunk "A\nB" has end = 1: A is searched, the offset moves to 102, and B is
      // read again next time. Without any newline the offset stays.
      auto end = chunk.rfind('\n');
      if (end != std::string::npos) {
        for (auto at = chunk.find("群聊消息计数+1"); at != std::string::npos && at < end;
             at = chunk.find("群聊消息计数+1", at + 1)) {
          ++p.countLines;
        }
        p.logOffset += end + 1;
      }
      // The total runs from the start of the bots, not from the last call; runLoad() takes the
      // difference of two calls.
      total += p.countLines;
    }
    return total;
  }

  // Polling also reaps what has ended, so the later stop() does not signal those pids.
  int alive() {
    int n = 0;
    for (auto& p : bots_) n += reap(p, false) ? 0 : 1;
    return n;
  }

 private:
  std::string binary_;
  fs::path root_;
  int n_;
  chatsim::ChatSim sim_;
  std::vector<Proc> bots_;
};

struct Load {
  double ratePerBot = 0;
  long pushed = 0;
  bool allCounted = false;
  double pushSeconds = 0;   // how long the pushes took (more than planned when the bench fell behind)
  double drainSeconds = 0;  // from the last push until every count line was written
  double botCpu = 0, simCpu = 0;
  long journals = 0;
};

// chat-sim runs inside this process, so its work is in this figure together with the bench's own.
// RUSAGE_SELF leaves out child processes, so the bots are not.
double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Every bot gets `rate` messages a second for `duration`, spread evenly; then
// up to `drainLimit` for every count line to be written.
Load runLoad(Fleet& fleet, double rate, Clock::duration duration, Clock::duration drainLimit) {
  Load out;
  out.ratePerBot = rate;
  auto& bots = fleet.bots();
  std::vector<std::size_t> conns;
  // Looked up once before the load, so the pushes themselves need no search; conns[i] goes with
  // bots[i]. An account without a connection gets 0.
  for (std::size_t i = 0; i < bots.size(); ++i) conns.push_back(fleet.sim().connectionOf(userOf(static_cast<int>(i))).value_or(0));
  std::vector<fs::path> dirs;
  for (const auto& b : bots) dirs.push_back(b.dir);
  // Starts watching before the first push, so the journals of the whole load and drain fall within
  // its count.
  JournalWatch journals(dirs);
  const std::size_t countedBefore = fleet.countedLines();
  double cpu0 = 0;
  for (auto& p : bots) cpu0 += cpuSeconds(p.pid);
  const double sim0 = selfCpuSeconds();

  // Rounds of 1/rate seconds; within a round the bots take turns in 10-ms slots.
  const auto round = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  // At 2 messages a second a round is 500 ms and has 50 slots, so 1000 bots go out 20 at a time.
  // At 32 a second it is 31.25 ms with 3 slots, about 10.4 ms apart. A round under 10 ms still
  // gets one slot.
  const int slots = std::max(1, static_cast<int>(round / 10ms));
  const auto t0 = Clock::now();
  auto next = t0;
  long k = 0;
  // Runs on planned time, not on the clock, so the number of messages is fixed: rate 2 over 60 s
  // is 120 rounds and 120 messages a bot. When the pushes fall behind, sleep_until returns at once
  // and the delay shows up in pushSeconds.
  for (long r = 0; next - t0 < duration; ++r) {
    for (int s = 0; s < slots; ++s) {
      std::this_thread::sleep_until(next + round * s / slots);
      // Slot s serves bots s, s + slots, s + 2 * slots and so on, so every bot gets exactly one
      // message a round.
      for (std::size_t i = static_cast<std::size_t>(s); i < bots.size(); i += static_cast<std::size_t>(slots)) {
        fleet.sim().pushChatMessage({.chatId = "fleet-" + std::to_string(k++ % 7), .chatType = 2, .senderChatType = 1,
                                     .text = "hello"},
                                    conns[i]);
        ++out.pushed;
      }
    }
    next += round;
  }
  const auto pushedAt = Clock::now();
  out.pushSeconds = seconds(pushedAt - t0);
  // Each check reads the logs on from the last offset. The 250 ms pause limits how finely
  // drainSeconds can tell.
  while (fleet.countedLines() - countedBefore < static_cast<std::size_t>(out.pushed) && Clock::now() - pushedAt < drainLimit) {
    std::this_thread::sleep_for(250ms);
  }
  // Counted once more, so lines that arrived since the loop's last check are included.
  out.allCounted = fleet.countedLines() - countedBefore >= static_cast<std::size_t>(out.pushed);
  out.drainSeconds = seconds(Clock::now() - pushedAt);
  double cpu1 = 0;
  for (auto& p : bots) cpu1 += cpuSeconds(p.pid);
  out.botCpu = cpu1 - cpu0;
  out.simCpu = selfCpuSeconds() - sim0;
  out.journals = journals.count();
  return out;
}

// Takes kB as /proc gives them: 2560 becomes "2.50 MiB".
std::string mib(double kb) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f MiB", kb / 1024);
  return b;
}

// `fmt` must hold exactly one conversion for a double, as v is the only argument; text beyond 31
// characters is cut off.
std::string num(double v, const char* fmt = "%.2f") {
  char b[32];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// `n` is the number of processes started, shown against those alive; the other figures are already
// averages per process.
void idleRow(std::ostream& out, const std::string& name, const Idle& f, int n) {
  out << "| " << name << " | " << f.alive << "/" << n << " | **" << mib(f.privateDirtyKb) << "** | " << num(f.threads, "%.1f")
      << " | " << num(f.fds, "%.1f") << " | **" << num(f.cpuSecondsPerHour, "%.3f") << " s** | **"
      << num(f.wakeupsPerSecond) << "** |\n";
}

}  // namespace

// Runs the stages one after another on the same directories and writes the tables only when every
// process has been stopped. A chat-sim that is not ok or a failed first start ends it early with
// false; a failed start with the notifier leaves zeros in its row, makes the result false and lets
// the rest go on.
bool fleet(std::ostream& out, const std::string& botBinary, int n, bool maxRate) {
  // Every bot holds a gateway connection through chat-sim's proxy: one fd each here.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // A process may raise its soft limit up to the hard one without privileges. The bots inherit the
  // raised limit.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // The pid in the name keeps two benches running at once apart.
  const fs::path root = fs::temp_directory_path() / ("tallybot-fleet-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "ref");
  out << "### fleet: " << n << " bots, each its own directory, account and data.db, against one chat-sim\n\n"
      << "- load average at the start: " << loadAverage() << "\n";

  // Plain idle references beside the bots, measured over the same window.
  std::vector<Proc> refs(2);
  auto baseEnv = baseEnvironment();
  // A reference that cannot be spawned gets pid -1 and shows as 0/1 alive in its row; the bench
  // goes on without it.
  refs[0].pid = spawn({"/usr/bin/sleep", "100000"}, root / "ref", baseEnv, root / "ref" / "sleep.log").value_or(-1);
  refs[1].pid = spawn({"/usr/bin/python3", "-c", "import ssl, socket, sqlite3, time\ntime.sleep(100000)"}, root / "ref",
                      baseEnv, root / "ref" / "python.log")
                    .value_or(-1);

  bool ok = true;
  std::string error;
  Idle plainIdle, notifyIdle, noPulseIdle, sleepIdle, pythonIdle;
  double loginPlain = 0, loginNotify = 0;
  Load load;
  std::vector<Load> steps;
  std::string loadPlain, loadLoad, loadNotify, loadSteps;
  long watchdogs = 0;
  int aliveAfter = 0;
  {
    // The block ends the fleet and its chat-sim before the directories under root are removed.
    Fleet f(botBinary, root, n);
    if (!f.sim().ok()) {
      out << "fleet: chat-sim: " << f.sim().error() << "\n";
      return false;
    }
    // 1. Without the notifier.
    auto login = f.start({}, error);
    if (!login) {
      out << "fleet: " << error << "\n";
      return false;
    }
    loginPlain = *login;
    std::this_thread::sleep_for(5s);  // the start's own work settles
    loadPlain = loadAverage();
    {
      // Each reference forms a group of its own, since measureIdle() averages within a group. The
      // results come back in the order the groups are passed.
      std::vector<Proc> sleepRef{refs[0]}, pythonRef{refs[1]};
      auto figures = measureIdle({&f.bots(), &sleepRef, &pythonRef}, 60s);
      plainIdle = figures[0];
      sleepIdle = figures[1];
      pythonIdle = figures[2];
    }
    // 2. Two messages a second a bot for 60 s.
    load = runLoad(f, 2, 60s, 60s);
    loadLoad = loadAverage();
    // 3. At a thousand bots: how far the rate goes with every count in within 60 s.
    if (maxRate) {
      for (double rate : {4.0, 8.0, 16.0, 32.0}) {
        steps.push_back(runLoad(f, rate, 60s, 60s));
        // The first rate that leaves messages uncounted ends the steps; higher ones are not tried.
        if (!steps.back().allCounted) break;
      }
      loadSteps = loadAverage();
    }
    // Has to be taken before stop(), after which no bot is left alive.
    aliveAfter = f.alive();
    f.stop();

    // 4. With a NOTIFY_SOCKET (and the unit's watchdog), as under systemd.
    NotifySocket notify(root / "notify.sock");
    // The socket is bound before the bots start, so it is there for their first datagram.
    // WATCHDOG_USEC is in microseconds: 60000000 is 60 s.
    login = f.start({"NOTIFY_SOCKET=" + (root / "notify.sock").string(), "WATCHDOG_USEC=60000000"}, error);
    if (!login) {
      out << "fleet (notifier on): " << error << "\n";
      ok = false;
    } else {
      loginNotify = *login;
      std::this_thread::sleep_for(5s);
      loadNotify = loadAverage();
      // Pings sent during login and settling are subtracted, which leaves those of the measured
      // window.
      const long w0 = notify.watchdogs();
      notifyIdle = measureIdle({&f.bots()}, 60s)[0];
      watchdogs = notify.watchdogs() - w0;
    }
    f.stop();

    // 5. The notifier without a watchdog. Against 4, what the watchdog's
    // pings cost (the loop's 10-s pulse runs in both).
    login = f.start({"NOTIFY_SOCKET=" + (root / "notify.sock").string()}, error);
    if (!login) {
      out << "fleet (notifier, no watchdog): " << error << "\n";
      ok = false;
    } else {
      std::this_thread::sleep_for(5s);
      noPulseIdle = measureIdle({&f.bots()}, 60s)[0];
    }
    f.stop();
  }
  for (auto& r : refs) {
    // The pid check matters: kill() with -1 would signal every process this user may signal.
    if (r.pid > 0) ::kill(r.pid, SIGKILL);
    reap(r, true);
  }
  fs::remove_all(root);

  out << "- load average: idle window " << loadPlain << "; after the 2/s load " << loadLoad;
  if (maxRate) out << "; after the rate steps " << loadSteps;
  out << "; notifier idle window " << loadNotify << "\n\n";

  out << "| figure | value | target |\n|---|---|---|\n";
  out << "| all " << n << " logged in (spawn of the first to the last login frame) | **" << num(loginPlain, "%.1f")
      << " s** (notifier on: " << num(loginNotify, "%.1f") << " s) | 1000 within 60 s |\n\n";

  out << "Idle, 60 s, per process (private dirty from smaps_rollup; CPU and wake-ups summed over "
         "/proc/PID/task/*/schedstat):\n\n"
      << "| process | alive | private dirty | threads | fds | CPU per hour | wake-ups per second |\n"
      << "|---|---|---|---|---|---|---|\n";
  idleRow(out, "bot (target: <= 2.5 MiB, <= 1 s/h)", plainIdle, n);
  idleRow(out, "bot with NOTIFY_SOCKET + WATCHDOG_USEC=60 s (as under the unit)", notifyIdle, n);
  idleRow(out, "bot with NOTIFY_SOCKET, no watchdog", noPulseIdle, n);
  idleRow(out, "reference: `sleep 100000` (coreutils)", sleepIdle, 1);
  idleRow(out, "reference: `python3 -c 'import ssl, socket, sqlite3, time; time.sleep(…)'`", pythonIdle, 1);
  // Pings per second and bot: 2000 pings from 1000 bots in 60 s give 0.033.
  out << "\nWatchdog pings over the notifier's idle window: " << watchdogs << " (" << num(watchdogs / 60.0 / n, "%.3f")
      << " a bot-second)\n\n";

  auto loadRow = [&](const Load& l) {
    // Used as divisor for the CPU figures: 3 CPU seconds over 120000 messages are 0.025 ms each.
    // Messages per journal give the mean batch, as each write transaction creates one journal;
    // with no journal seen the cell shows "-".
    const double msgs = static_cast<double>(l.pushed);
    out << "| " << num(l.ratePerBot, "%.0f") << "/s | " << l.pushed << " in " << num(l.pushSeconds, "%.1f") << " s | " << (l.allCounted ? "**all**" : "**NOT ALL**")
        << " in " << num(l.drainSeconds, "%.1f") << " s after the last push | **"
        << num(l.botCpu * 1000 / msgs, "%.4f") << " ms** | " << num(l.simCpu * 1000 / msgs, "%.4f") << " ms | "
        << (l.journals > 0 ? num(msgs / static_cast<double>(l.journals)) : std::string("-")) << " |\n";
  };
  out << "Load, every bot its rate for 60 s (CPU of all bots ÷ messages; chat-sim's is the bench process's):\n\n"
      << "| rate a bot | pushed | counted (count lines in the logs) | bots' CPU a message (target <= 0.025) | chat-sim's | mean batch |\n"
      << "|---|---|---|---|---|---|\n";
  loadRow(load);
  for (const auto& s : steps) loadRow(s);
  if (maxRate) {
    // Starts from the 2/s load. The steps rise in rate, so the last one that counted everything is
    // the highest.
    double best = load.allCounted ? load.ratePerBot : 0;
    for (const auto& s : steps) {
      if (s.allCounted) best = s.ratePerBot;
    }
    // The steps stop at the first failure, so a last step that succeeded means all did. The limit
    // was then not reached, and the figure is printed as a lower bound, for example ">= 32".
    const bool ladderEnded = !steps.empty() && steps.back().allCounted;
    out << "\nHighest rate a bot with every count in within 60 s of the last push: **" << (ladderEnded ? ">= " : "")
        << num(best, "%.0f") << "/s** (" << num(best * n, "%.0f") << " messages/s on the host"
        << (ladderEnded ? "; the highest step tried" : "") << "; the rate is the planned one: the pushes took the time "
        << "given beside them)\n";
  }
  out << "\nBots alive at the end of the load: " << aliveAfter << "/" << n << "\n\n";
  // A rate step that falls short does not fail the bench by itself, since finding that rate is
  // what the steps are for; a bot that died during one does, through aliveAfter.
  return ok && load.allCounted && aliveAfter == n;
}

}  // namespace bench
