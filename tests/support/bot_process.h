// Runs the bot binary as a child process against a ChatSim, for end-to-end
// tests, the benchmarks and chat-sim's demo console.
//
// The child starts in a working directory of its own (a fresh temp dir unless
// one is given) holding the given config.toml and, optionally, a data.db. Its
// environment is the parent's minus every proxy and trust-store variable, plus
// HTTPS_PROXY and SSL_CERT_FILE pointing at the sim, plus what the options add.
// Standard output and standard error are read continuously on a thread of this
// object, so the child never blocks on a full pipe.
//
//   chatsim::BotProcess bot({.binary = TALLYBOT_BINARY, .config = kConfig, .sim = &sim});
//   ASSERT_TRUE(bot.ok()) << bot.error();
//   ASSERT_TRUE(bot.waitForLine("心跳包发送成功", 70s));
//   auto status = bot.stop();   // SIGTERM, SIGKILL after the grace period
//
// Signals go to this child only (through a pidfd, so never to a recycled pid).
// The destructor kills and reaps the child and removes a temp working dir.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat_sim.h"

namespace chatsim {

enum class ProxyChoice { kHttp, kSocks5, kNone };

struct BotOptions {
  std::string binary{};                 // path of the bot executable
  std::vector<std::string> args{};    // command-line arguments (the bot reads none)
  std::optional<std::string> config{};  // text of config.toml; unset: no file
  unsigned configMode = 0600;           // as the README tells operators to keep it
  std::optional<unsigned> configGroup{};  // a gid for config.toml; unset: the creator's
  std::optional<std::string> dataDbFrom{};  // copied to data.db before the start
  // Working directory; empty: a fresh temp dir, removed by the destructor
  // unless keepWorkDir. A given one is used as it is and never removed.
  std::string workDir{};
  bool keepWorkDir = false;
  const ChatSim* sim = nullptr;       // source of HTTPS_PROXY / SSL_CERT_FILE
  ProxyChoice proxy = ProxyChoice::kHttp;
  // Applied last: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Resource limits (RLIMIT_*, soft and hard) set in the child before exec.
  std::vector<std::pair<int, unsigned long long>> limits{};
  // Run as this user and group (no supplementary groups): file modes bind the
  // bot as they bind an operator's service user, which they do not for root.
  std::optional<std::pair<unsigned, unsigned>> runAs{};
  // Standard error goes to this descriptor (a terminal, a socket) instead of
  // the pipe this object reads, which then sees no stderr lines; -1: the pipe.
  int stderrFd = -1;
  // JOURNAL_STREAM names standard error's pipe, as systemd sets it when
  // standard error is the journal.
  bool journalStream = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else by `signal`
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  std::string describe() const;  // "exit 1", "signal 9"
};

struct Line {
  std::size_t index = 0;  // 0-based line number on standard error
  std::string text{};       // without the line end
  Clock::time_point time{};
};

class BotProcess {
 public:
  explicit BotProcess(BotOptions options);
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  bool ok() const;
  const std::string& error() const;
  int pid() const;
  const std::string& workDir() const;
  std::string dataDbPath() const;  // workDir()/data.db

  // ---- output
  std::string stdoutText() const;
  std::vector<Line> stderrLines() const;   // complete lines, plus a last unterminated one once the pipe ends
  std::string stderrText() const;          // all of it, as received
  std::size_t countLines(std::string_view needle) const;
  // The first line at index >= from that contains `needle`.
  std::optional<Line> waitForLine(std::string_view needle, Millis timeout, std::size_t from = 0) const;
  // Waits until at least `count` lines contain `needle`.
  bool waitForLineCount(std::string_view needle, std::size_t count, Millis timeout) const;
  bool waitForStdout(std::string_view needle, Millis timeout) const;

  // ---- lifetime
  bool running() const;
  std::optional<ExitStatus> exitStatus() const;  // set once the child has been reaped
  // Waits for the exit and for the end of the output pipes, so that what the
  // child wrote is all there when this returns.
  std::optional<ExitStatus> waitForExit(Millis timeout) const;
  bool signal(int signo);  // false when the child is gone
  // SIGTERM, then SIGKILL after `grace`; the status once reaped.
  std::optional<ExitStatus> stop(Millis grace = std::chrono::seconds(5));

  // ---- resources of the running child, from /proc (nullopt once gone)
  std::optional<int> threadCount() const;
  std::optional<int> openFdCount() const;
  std::optional<long> rssKb() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_{};
};

}  // namespace chatsim
