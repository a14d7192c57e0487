/*
 * Prepares a working directory, environment and pipes, then forks and executes one child program
 * and watches it until it ends. Two threads feed the shared state: one copies pipe output into
 * text and timed lines, the other waits for the child and stores its exit status. Both take one
 * mutex and wake one condition variable, on which the wait methods sleep with a predicate and a
 * timeout. Construction has to succeed before the child can be queried, and destruction kills it,
 * joins the threads and only then deletes an owned directory.
 */
#include "bot_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <grp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace chatsim {

namespace {

// Variables that would steer the child past the sim.
constexpr const char* kScrubbed[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                     "all_proxy",   "NO_PROXY",    "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR",
                                     "CURL_CA_BUNDLE",
                                     // the test runner's own service manager
                                     "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Returns the rest of the line after the colon, blanks and unit included: "VmRSS:\t 5120 kB" gives
// "\t 5120 kB", which stoi and stol can parse as they skip leading blanks and stop at the unit. A
// missing file or field gives nullopt.
std::optional<std::string> readProcField(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

std::string ExitStatus::describe() const {
  return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
}

// The two threads capture this object's address, so it lives behind a pointer and must outlast
// both. The fields without a guard note are set before the threads start and are read without the
// lock afterwards.
struct BotProcess::Impl {
  BotOptions options;
  std::string error;
  std::string workDir;
  bool ownsWorkDir = false;
  int pid = -1;
  // Stays negative when the kernel offers no pidfd; signals then go by plain pid.
  int pidfd = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out;                 // GUARDED_BY(mu)
  std::string err;                 // GUARDED_BY(mu)
  std::vector<Line> lines;         // GUARDED_BY(mu)
  // Bytes received since the last newline, kept until a later read completes the line.
  std::string partial;             // GUARDED_BY(mu)
  bool pipesClosed = false;        // GUARDED_BY(mu)
  std::optional<ExitStatus> status;  // GUARDED_BY(mu)

  std::thread reader;
  std::thread reaper;

  // Reads can split lines anywhere. "ab\ncd" stores "ab" and keeps "cd"; a following "ef\n" then
  // stores "cdef". A line's time is when its newline was read, not when its first bytes came.
  void onStderr(const char* data, std::size_t n) {
    std::lock_guard lock(mu);
    err.append(data, n);
    partial.append(data, n);
    std::size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      lines.push_back({lines.size(), partial.substr(0, pos), Clock::now()});
      partial.erase(0, pos + 1);
    }
  }

  // Takes over both read ends and closes each at its end or on a read error. The loop ends once
  // both are closed, which needs every copy of the write ends to be gone.
  void readPipes(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& p : fds) {
        // Testing for any event, not just POLLIN, lets a bare hang-up reach read(), which then
        // returns 0 and closes the pipe.
        if (p.fd < 0 || p.revents == 0) continue;
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(p.fd);
          // poll() ignores negative descriptors, so the closed pipe can stay in the array while
          // the other is still read.
          p.fd = -1;
          --open;
          continue;
        }
        if (p.fd == outFd) {
          std::lock_guard lock(mu);
          out.append(buf, static_cast<std::size_t>(n));
        } else {
          onStderr(buf, static_cast<std::size_t>(n));
        }
        cv.notify_all();
      }
    }
    {
      // The unterminated last line and the closed flag are published under one lock, so a waiter
      // that sees the flag also sees that line.
      std::lock_guard lock(mu);
      if (!partial.empty()) lines.push_back({lines.size(), std::move(partial), Clock::now()});
      partial.clear();
      pipesClosed = true;
    }
    cv.notify_all();
  }

  // Blocks until the child ends. A status is stored even if waitpid fails, so that nobody waits
  // for it in vain; it then keeps its default values.
  void reap() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    ExitStatus s;
    if (r == pid) {
      s.exited = WIFEXITED(st);
      s.code = s.exited ? WEXITSTATUS(st) : 0;
      s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    {
      std::lock_guard lock(mu);
      status = s;
    }
    cv.notify_all();
  }

  bool sendSignal(int signo) {
    {
      std::lock_guard lock(mu);
      // After reaping, the pid may belong to another process, so a known status stops the call
      // here.
      if (status || pid <= 0) return false;
    }
    if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0;
    return ::kill(pid, signo) == 0;
  }

  // Returns false with `error` set at the first step that fails. The reader and reaper start only
  // after a successful fork, so a failed start leaves no thread to join.
  bool start() {
    if (options.binary.empty()) {
      error = "no binary given";
      return false;
    }
    if (options.workDir.empty()) {
      const char* tmp = getenv("TMPDIR");
      // mkdtemp writes the chosen name over the X's, so it needs this string's own mutable buffer.
      std::string dirTemplate = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tallybot-run-XXXXXX";
      if (mkdtemp(dirTemplate.data()) == nullptr) {
        error = "cannot make a working dir: " + std::string(std::strerror(errno));
        return false;
      }
      workDir = dirTemplate;
      ownsWorkDir = !options.keepWorkDir;
    } else {
      workDir = options.workDir;
    }
    // The mode is set explicitly because the umask affects a newly created file. Passing -1 as the
    // uid to chown changes the group and keeps the owner.
    if (options.config && (!writeFile(workDir + "/config.toml", *options.config) ||
                           ::chmod((workDir + "/config.toml").c_str(), options.configMode) != 0 ||
                           (options.configGroup &&
                            ::chown((workDir + "/config.toml").c_str(), static_cast<uid_t>(-1),
                                    static_cast<gid_t>(*options.configGroup)) != 0))) {
      error = "cannot write config.toml in " + workDir;
      return false;
    }
    if (options.dataDbFrom) {
      std::error_code ec;
      std::filesystem::copy_file(*options.dataDbFrom, workDir + "/data.db",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        error = "cannot copy " + *options.dataDbFrom + ": " + ec.message();
        return false;
      }
    }

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string_view name = kv.substr(0, kv.find('='));
      bool scrub = false;
      for (const char* s : kScrubbed) scrub = scrub || name == s;
      // Inherited copies of variables named in the options are dropped here, whether the option
      // sets or removes them.
      for (const auto& [n, v] : options.env) scrub = scrub || name == n;
      if (!scrub) env.emplace_back(kv);
    }
    if (options.sim != nullptr) {
      if (options.proxy == ProxyChoice::kHttp) env.push_back("HTTPS_PROXY=" + options.sim->httpProxyUrl());
      if (options.proxy == ProxyChoice::kSocks5) env.push_back("HTTPS_PROXY=" + options.sim->socks5ProxyUrl());
      env.push_back("SSL_CERT_FILE=" + options.sim->caFile());
    }
    for (const auto& [n, v] : options.env) {
      // Removes what the sim settings above may have added, so an option for HTTPS_PROXY replaces
      // the sim's instead of leaving two entries. Comparing with the "=" included keeps a name
      // from matching a longer one.
      std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, n.size() + 1, n + "=") == 0; });
      if (v) env.push_back(n + "=" + *v);
    }

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the executed program; the copies dup2
    // makes on the standard descriptors do not inherit the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      error = "pipe failed";
      return false;
    }
    if (options.journalStream) {
      struct stat st{};
      ::fstat(errPipe[1], &st);
      std::erase_if(env, [](const std::string& kv) { return kv.starts_with("JOURNAL_STREAM="); });
      env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    // These pointers refer into the strings of `env`, which must not change from here until
    // execve.
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{options.binary};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int errFd = options.stderrFd >= 0 ? options.stderrFd : errPipe[1];
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* dir = workDir.c_str();
    pid = fork();
    if (pid == 0) {
      if (devNull >= 0) dup2(devNull, STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      // The exit code tells which step failed in the child: 126 chdir, 125 limits, 124 ownership
      // or user change, 127 execve. _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      if (chdir(dir) != 0) _exit(126);
      // Signals blocked or ignored by the test runner must not leak into the bot.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // execve resets caught signals to their default but keeps ignored ones ignored, so these are
      // reset by hand.
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
      for (const auto& [resource, value] : options.limits) {
        const rlimit rl{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
        if (setrlimit(resource, &rl) != 0) _exit(125);
      }
      if (options.runAs) {
        const auto [uid, gid] = *options.runAs;
        // The working directory and what this object put there become the user's.
        for (const char* f : {".", "config.toml", "data.db"}) {
          if (chown(f, uid, gid) != 0 && errno != ENOENT) _exit(124);
        }
        // The user id goes last: once root is given up, changing the groups would be refused. The
        // chown calls above need the same privilege. ENOENT is accepted there because both files
        // are optional.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(124);
      }
      // No PATH search takes place, and a relative binary path is resolved against the working
      // directory entered above.
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // The parent must drop its write ends, or the reader would never see the end of the output.
    if (devNull >= 0) ::close(devNull);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      error = "fork failed: " + std::string(std::strerror(errno));
      return false;
    }
    // Opened before the reaper starts: even a child that has already ended is still unreaped, so
    // its pid cannot have been reused.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    reader = std::thread([this, o = outPipe[0], e = errPipe[0]] { readPipes(o, e); });
    reaper = std::thread([this] { reap(); });
    return true;
  }

  // The kill makes waitpid return and closes the child's pipe ends, so both joins can finish. The
  // directory is removed after that, when the child can no longer write to it.
  ~Impl() {
    if (pid > 0) {
      sendSignal(SIGKILL);
      if (reaper.joinable()) reaper.join();
      // A grandchild holding the pipes open would keep the reader waiting;
      // the bot starts none.
      if (reader.joinable()) reader.join();
    }
    if (pidfd >= 0) ::close(pidfd);
    if (ownsWorkDir) {
      std::error_code ec;
      std::filesystem::remove_all(workDir, ec);
    }
  }
};

BotProcess::BotProcess(BotOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->start()) impl_->pid = -1;
}

BotProcess::~BotProcess() = default;

// True means the fork worked, not that the program ran: a binary that cannot be executed still
// gives true here and shows up as exit code 127.
bool BotProcess::ok() const { return impl_->error.empty() && impl_->pid > 0; }
const std::string& BotProcess::error() const { return impl_->error; }
int BotProcess::pid() const { return impl_->pid; }
const std::string& BotProcess::workDir() const { return impl_->workDir; }
std::string BotProcess::dataDbPath() const { return impl_->workDir + "/data.db"; }

std::string BotProcess::stdoutText() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::vector<Line> BotProcess::stderrLines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

std::string BotProcess::stderrText() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

// Counts lines, not occurrences: a line holding the needle twice adds one. An unfinished line is
// not seen until its newline arrives or the pipes end.
std::size_t BotProcess::countLines(std::string_view needle) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& l : impl_->lines) n += l.text.find(needle) != std::string::npos;
  return n;
}

// Lines already received count too. `next` survives between wake-ups, so each line is searched
// once, and a `from` past the end waits for later lines. The search runs before the closed check,
// so the final line is still considered.
std::optional<Line> BotProcess::waitForLine(std::string_view needle, Millis timeout, std::size_t from) const {
  std::unique_lock lock(impl_->mu);
  std::optional<Line> found;
  std::size_t next = from;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (; next < impl_->lines.size(); ++next) {
      if (impl_->lines[next].text.find(needle) != std::string::npos) {
        found = impl_->lines[next];
        return true;
      }
    }
    return impl_->pipesClosed;
  });
  return found;
}

// Closed pipes also end the wait, so the count is tested again: with 2 matches, `count` 3 and the
// pipes closed, the predicate is true but the result is false.
bool BotProcess::waitForLineCount(std::string_view needle, std::size_t count, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  std::size_t n = 0, next = 0;
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (; next < impl_->lines.size(); ++next) n += impl_->lines[next].text.find(needle) != std::string::npos;
    return n >= count || impl_->pipesClosed;
  }) && n >= count;
}

// Searches the whole text at each wake-up, since the needle may be split across two reads.
bool BotProcess::waitForStdout(std::string_view needle, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->out.find(needle) != std::string::npos || impl_->pipesClosed;
  }) && impl_->out.find(needle) != std::string::npos;
}

bool BotProcess::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pid > 0 && !impl_->status;
}

std::optional<ExitStatus> BotProcess::exitStatus() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

// On a timeout this still returns the status if the child was reaped but a pipe is open; nullopt
// means it has not been reaped, or never started.
std::optional<ExitStatus> BotProcess::waitForExit(Millis timeout) const {
  if (impl_->pid <= 0) return std::nullopt;
  std::unique_lock lock(impl_->mu);
  // The output is complete once the pipes end too; a grandchild holding them
  // open only delays the answer until the timeout.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->status.has_value() && impl_->pipesClosed; });
  return impl_->status;
}

bool BotProcess::signal(int signo) { return impl_->sendSignal(signo); }

// For a child already reaped no signal is sent and its stored status comes back. Otherwise this
// can block for up to `grace` plus ten seconds.
std::optional<ExitStatus> BotProcess::stop(Millis grace) {
  if (impl_->pid <= 0) return std::nullopt;
  impl_->sendSignal(SIGTERM);
  if (auto s = waitForExit(grace)) return s;
  impl_->sendSignal(SIGKILL);
  return waitForExit(std::chrono::seconds(10));
}

std::optional<int> BotProcess::threadCount() const {
  if (!running()) return std::nullopt;
  auto v = readProcField(impl_->pid, "Threads");
  if (!v) return std::nullopt;
  return std::stoi(*v);
}

// Entries starting with a dot are the directory's own "." and "..". The descriptor opendir uses
// belongs to the calling process, so it does not add to the child's count.
std::optional<int> BotProcess::openFdCount() const {
  if (!running()) return std::nullopt;
  DIR* d = opendir(("/proc/" + std::to_string(impl_->pid) + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// In kB. A child that has ended but is not yet reaped still passes running(), but its status file
// has no VmRSS line, so the result is nullopt.
std::optional<long> BotProcess::rssKb() const {
  if (!running()) return std::nullopt;
  auto v = readProcField(impl_->pid, "VmRSS");
  if (!v) return std::nullopt;
  return std::stol(*v);
}

}  // namespace chatsim
