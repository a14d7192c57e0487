/*
 * Runs an interactive chat session between the person at the terminal and a bot process, with an
 * in-process ChatSim between them. runConsole sets up signals and descriptors, then one Console
 * loops on a single thread, polling the signalfd and stdin. A typed line first waits for earlier
 * messages to be dealt with, then becomes a command or a push to the bot; pump travels the other
 * way and prints new requests, violations and log lines. Both directions meet in running totals
 * that settle compares to decide when the bot has caught up. Once the bot is running, a normal
 * exit goes through finish, which needs the bot object still in place.
 */
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bot_process.h"
#include "count_reader.h"

namespace chatsim {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfig = "[account]\ntoken = \"demo-token\"\nuserId = \"demo-user\"\n";

// The time-out message in startBot spells out "30 s", so change both together; the same goes for
// kSettleCap and the "10 s" in settle.
constexpr Millis kLoginWait = 30s;
constexpr Millis kSettleCap = 10s;
// The bot logs its counting a moment after it takes a message; this much
// silence after the last line or answer means it is done.
constexpr Millis kQuiet = 300ms;
// Upper bound on how long the main loop sleeps, and so on how late an answer shows while nobody
// types.
constexpr int kTickMs = 50;
constexpr std::size_t kTailLines = 12;

// The bot's own texts that tell the console how far it has got.
constexpr std::string_view kWorkerLine = "工作协程 ";  // one per frame taken from its queue
// A logged failure stands in for the answer that will not come; without these, settle would run to
// its cap after each failed reply.
constexpr std::string_view kReplyFailures[] = {"发送pong失败:", "发送菜单失败:"};
// Compared with the whole text of a message, so "ping" expects an answer and "ping me" does not.
constexpr std::string_view kAnsweredTexts[] = {"ping", "菜单"};
// Log lines worth showing as they come; the rest stay for /log.
constexpr std::string_view kNotable[] = {"失败", "错误", "警告", "重新连接", "不合法"};

std::string label(std::string_view chatId) { return chatId.empty() ? "\"\"" : std::string(chatId); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only a complete unsigned decimal: "12" gives 12, while "", "-1", "12x" and a value
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

class Console {
 public:
  Console(ConsoleOptions options, int signalFd)
      : options_(std::move(options)),
        signalFd_(signalFd),
        stdinTty_(isatty(STDIN_FILENO) == 1),
        stdoutTty_(isatty(STDOUT_FILENO) == 1) {}

  // Returns the process's exit status: 1 when start-up fails or the bot ends by itself, otherwise
  // whatever finish makes of the bot's exit.
  int run() {
    out("chat-sim console: chat with the tallybot bot; chat-sim stands in for the chat service on 127.0.0.1.\n"
        "Every line you type is pushed to the bot as a chat message; its answers show as \"bot → ...\".\n"
        "The bot counts every message per chat in data.db and answers \"ping\" and \"菜单\".\n");
    help();
    // The log callback would run on the service's io thread and write between prompts and
    // transcript lines. It is read at construction, so it has to be cleared before ChatSim is
    // made.
    options_.sim.log = nullptr;
    sim_ = std::make_unique<ChatSim>(options_.sim);
    if (!sim_->ok()) return fail("cannot start the stand-in service: " + sim_->error());
    if (!startBot()) return 1;
    // startBot also returns true when a signal interrupted the wait for the login; the bot exists
    // then and still has to be stopped.
    if (stopRequested_) return finish(false);

    // Holds the unfinished end of the input between reads, since a read can stop in the middle of
    // a line.
    std::string pending;
    for (;;) {
      showPrompt();
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      // After EINTR both revents are still 0 from the initialisation, so the round goes on as if
      // poll had timed out.
      if (poll(fds, 2, kTickMs) < 0 && errno != EINTR) return fail("poll: " + std::string(strerror(errno)));
      if ((fds[0].revents & POLLIN) != 0) {
        takeSignal();
        return finish(false);
      }
      pump();
      if (botGone()) return 1;
      // Hang-ups and errors go on to read as well, whose result of 0 or less ends the session;
      // testing POLLIN alone could spin on a closed pipe.
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;

      char chunk[4096];
      ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // EOF: a last line without a line end still counts.
        if (!pending.empty()) handleLine(std::exchange(pending, {}));
        // After EOF the outstanding answers are awaited, unless a signal arrived while the last
        // line was handled.
        return finish(!stopRequested_);
      }
      if (stdinTty_) promptShown_ = false;  // the terminal echoed the line end
      pending.append(chunk, static_cast<std::size_t>(got));
      // One read may bring several lines: "ping\n/counts\n/qu" handles two and leaves "/qu" in
      // pending for the next read.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // /quit makes handleLine return false with stopRequested_ unset, so finish settles first;
        // a signal sets stopRequested_ and skips that.
        if (!handleLine(std::move(line)) || stopRequested_) return finish(!stopRequested_);
        if (botGone()) return 1;
      }
    }
  }

 private:
  // ---- output

  void write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // Text for the transcript; a prompt on the screen is taken away first.
  void out(std::string_view text) {
    // On a terminal the prompt is wiped by returning to column 0 and clearing the line; when
    // stdout goes elsewhere, a line end keeps the text apart from it.
    if (promptShown_) {
      write(stdoutTty_ ? "\r\x1b[K" : "\n");
      promptShown_ = false;
    }
    write(text);
  }

  // Reports on stderr and returns 1, so that callers can write "return fail(...)". The empty out()
  // removes a visible prompt first.
  int fail(const std::string& message) {
    out("");
    std::fprintf(stderr, "chat-sim: %s\n", message.c_str());
    return 1;
  }

  std::string promptText() const {
    return "[" + label(chatId_) + " type " + std::to_string(chatType_) + ", sender " + std::to_string(senderType_) +
           "] > ";
  }

  void showPrompt() {
    if (!stdinTty_ || promptShown_) return;
    // Lines typed ahead are already echoed; a prompt now would land after them.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Poll with a zero timeout only looks: input already waiting means the prompt is put off until
    // it has been read.
    if (poll(&p, 1, 0) > 0) return;
    write(promptText());
    promptShown_ = true;
  }

  void help() {
    out("Commands:\n"
        "  /chat ID     switch to another chat id\n"
        "  /type N      set the chat type of the chat\n"
        "  /sender N    set the sender's chat type (3: the bot does not count the message)\n"
        "  /counts      show every chat's message count in data.db\n"
        "  /log [all]   show the bot's new log lines (all of them with \"all\")\n"
        "  /help        show this list\n"
        "  /quit        stop the bot and leave (so do Ctrl-D and Ctrl-C)\n"
        "A line starting with \"//\" is sent with one \"/\" taken off.\n");
  }

  std::string logTail(const std::vector<Line>& lines) const {
    std::string text;
    std::size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) text += "  " + lines[i].text + "\n";
    return text.empty() ? "  (none)\n" : text;
  }

  // ---- the bot

  bool startBot() {
    std::error_code ec;
    std::string binary = std::filesystem::absolute(options_.botBinary, ec).string();
    if (ec || access(binary.c_str(), X_OK) != 0) {
      fail("cannot run the bot at " + options_.botBinary + ": " + std::string(strerror(ec ? ec.value() : errno)));
      return false;
    }
    // The bot gets a bare pointer to the service, so sim_ must be set before this and outlive
    // bot_.
    bot_ = std::make_unique<BotProcess>(BotOptions{.binary = binary, .config = kConfig, .sim = sim_.get()});
    if (!bot_->ok()) {
      fail("cannot start the bot: " + bot_->error());
      return false;
    }
    out("starting the bot " + binary + " (pid " + std::to_string(bot_->pid()) + ") in " + bot_->workDir() + "\n");
    const auto deadline = Clock::now() + kLoginWait;
    // Each wait lasts at most one tick, so an early exit, the deadline and a signal are all
    // noticed soon while the login is pending.
    while (!sim_->waitForMessages(1, Millis(kTickMs))) {  // its login frame
      if (!bot_->running()) {
        auto status = bot_->waitForExit(2s);
        fail("the bot exited during start-up (" + (status ? status->describe() : std::string("?")) +
             "); its log:\n" + logTail(bot_->stderrLines()));
        // The log tail comes from this object, so it is dropped only after the message has been
        // built.
        bot_.reset();
        return false;
      }
      if (Clock::now() >= deadline) {
        fail("no login from the bot within 30 s; its log:\n" + logTail(bot_->stderrLines()));
        bot_->stop();
        bot_.reset();
        return false;
      }
      pollfd p{signalFd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        takeSignal();
        return true;
      }
    }
    out("the bot is logged in. Say something (try \"ping\" or \"菜单\"), or /help.\n");
    return true;
  }

  // Prints what is new: the bot's answers, its protocol faults, notable log lines.
  void pump() {
    std::size_t requests = 0, violations = 0;
    // The predicate accepts at once and serves just to read two sizes under the lock. Calling
    // records() here would copy every stored request and event on each tick.
    sim_->waitFor(
        [&](const Records& r) {
          requests = r.requests.size();
          violations = r.violations.size();
          return true;
        },
        Millis(0));
    if (requests > requestsShown_) {
      auto all = sim_->records().requests;
      for (std::size_t i = requestsShown_; i < all.size(); ++i) printRequest(all[i]);
      // The copy may hold more requests than were counted above; taking its own size keeps those
      // from being printed again next time.
      requestsShown_ = all.size();
      lastActivity_ = Clock::now();
    }
    if (violations > violationsShown_) {
      auto all = sim_->records().violations;
      for (std::size_t i = violationsShown_; i < all.size(); ++i) {
        out("chat-sim: protocol fault of the bot (" + std::string(toString(all[i].area)) + "): " + all[i].what + "\n");
      }
      violationsShown_ = all.size();
    }
    // The whole log is copied only after this check, which does not wait, reports something new.
    if (bot_->waitForLine("", Millis(0), linesSeen_)) {
      auto lines = bot_->stderrLines();
      for (std::size_t i = linesSeen_; i < lines.size(); ++i) {
        for (auto n : kNotable) {
          if (contains(lines[i].text, n)) {
            out("bot log: " + lines[i].text + "\n");
            // A line with several of the markers is still printed once.
            break;
          }
        }
      }
      linesSeen_ = lines.size();
      // Lines that are not shown count as activity too, so settle's quiet period starts again with
      // every new log line.
      lastActivity_ = Clock::now();
    }
  }

  void printRequest(const Request& r) {
    // send is unset when the body did not decode or the request went to another path; the path
    // tells the two apart.
    if (!r.send) {
      if (r.path == "/v1/msg/send-message") out("bot → send API: a body that does not decode (" + r.decodeError + ")\n");
      else out("bot → " + r.method + " " + r.target + " (not the send API)\n");
      return;
    }
    const SendMessageFields& s = *r.send;
    std::string head = "bot → " + label(s.chatId) + " (type " + std::to_string(s.chatType) + ", content " +
                       std::to_string(s.contentType) + "):";
    if (s.text.find('\n') == std::string::npos) {
      out(head + " " + s.text + "\n");
      return;
    }
    std::string text = head + "\n";
    std::string_view rest = s.text;
    // The text "a\n\nb" prints as an indented "a", an empty line and an indented "b". At the last
    // line nl is npos, so substr takes the rest and the loop ends before remove_prefix.
    for (;;) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      text += line.empty() ? "\n" : "    " + std::string(line) + "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out(text);
  }

  // True once the bot has ended without being asked to; reports it.
  bool botGone() {
    if (bot_->running()) return false;
    auto status = bot_->waitForExit(2s);
    // Picks up answers and log lines that arrived just before the exit, so they appear ahead of
    // the failure message.
    pump();
    fail("the bot exited on its own (" + (status ? status->describe() : std::string("?")) +
         "); its last log lines:\n" + logTail(bot_->stderrLines()));
    // This clears bot_, so after a true result the caller has to leave without touching the bot
    // again.
    removeWorkDir();
    return true;
  }

  // Waits until the bot has taken every pushed message and answered every
  // command (or logged the failure), so that counts and answers are complete.
  void settle() {
    const auto deadline = Clock::now() + kSettleCap;
    for (;;) {
      pump();
      if (!bot_->running()) return;
      // Counted afresh in every round, because countLines is compared with totals for the whole
      // session, not for the latest message.
      std::size_t failures = 0;
      for (auto f : kReplyFailures) failures += bot_->countLines(f);
      // Two expected answers are covered by two requests, or by one request and one logged
      // failure. Worker lines must also reach the number of messages pushed, which covers messages
      // that get no answer.
      bool handled = bot_->countLines(kWorkerLine) >= pushed_ && requestsShown_ + failures >= expectedReplies_;
      // Reaching the totals is not enough: with the last line seen 100 ms ago, the loop keeps
      // going for about 200 ms more.
      if (handled && Clock::now() - lastActivity_ >= kQuiet) return;
      if (Clock::now() >= deadline) {
        out("(the bot has not handled everything within 10 s; going on)\n");
        return;
      }
      pollfd p{signalFd_, POLLIN, 0};
      if (poll(&p, 1, kTickMs) > 0) {
        takeSignal();
        // The caller learns of the signal through stopRequested_, not from a return value.
        return;
      }
    }
  }

  int finish(bool settleFirst) {
    if (settleFirst) settle();
    std::optional<ExitStatus> status;
    // Read after settle, since a Ctrl-C during that wait sets it as well.
    if (interruptedAtTerminal_) {
      // The terminal sent SIGINT to the bot as well; a SIGTERM now would cut
      // its orderly stop short.
      status = bot_->waitForExit(5s);
    }
    // Reached for every other kind of stop, and after a Ctrl-C when the bot has not ended within
    // the 5 s.
    if (!status) {
      out("stopping the bot (SIGTERM)\n");
      status = bot_->stop();
    }
    // Shows what the bot sent or logged while stopping; it must come before removeWorkDir, which
    // destroys the bot object.
    pump();
    out(status ? "the bot stopped (" + status->describe() + ")\n" : std::string("the bot did not stop\n"));
    removeWorkDir();
    // Success requires a normal exit with code 0; a bot ended by a signal, or one that never
    // stopped, gives 1.
    return status && status->exited && status->code == 0 ? 0 : 1;
  }

  void removeWorkDir() {
    // The path is copied first because the next line destroys its owner; the directory is then
    // looked up to report what became of it.
    std::string dir = bot_->workDir();
    bot_.reset();
    std::error_code ec;
    out(std::filesystem::exists(dir, ec) ? "its working dir " + dir + " is still there\n"
                                         : "removed its working dir " + dir + "\n");
  }

  void takeSignal() {
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != sizeof info) return;
    const char* name = sigabbrev_np(static_cast<int>(info.ssi_signo));
    out(std::string("\nSIG") + (name != nullptr ? name : "?") + " received\n");
    stopRequested_ = true;
    // The kernel's own code marks a SIGINT from the terminal. One sent with kill carries SI_USER
    // and may have reached only the console, so finish then sends SIGTERM to the bot itself.
    interruptedAtTerminal_ = info.ssi_signo == SIGINT && info.ssi_code == SI_KERNEL;
  }

  // ---- input

  // False: leave.
  bool handleLine(std::string line) {
    // Input with CRLF line ends would otherwise carry the "\r" into the message, and "ping\r"
    // would not match an answered text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    // One message at a time, as a person chats: lines that arrive together
    // (piped, pasted) still get their answers in order, and /counts, /log and
    // /quit see everything before them handled.
    settle();
    // A signal during the wait drops this line; returning true is enough, as run checks
    // stopRequested_ next.
    if (stopRequested_) return true;
    if (!stdinTty_) out(promptText() + line + "\n");  // a transcript like the terminal's
    // Has to come before the test for a single "/": "//help" goes to the bot as "/help" instead of
    // running the command.
    if (line.starts_with("//")) {
      push(line.substr(1));
      return true;
    }
    if (line.front() == '/') return command(line);
    push(std::move(line));
    return true;
  }

  void push(std::string text) {
    PushSpec spec{.chatId = chatId_,
                  .chatType = chatType_,
                  .senderChatType = senderType_,
                  .text = text,
                  .senderId = "demo-person",
                  .senderName = "you"};
    // An undelivered message must not be counted, or settle would wait to its cap for a worker
    // line that cannot come.
    if (!sim_->pushChatMessage(spec)) {
      out("not delivered: the bot has no open gateway connection right now\n");
      return;
    }
    ++pushed_;
    // Each comparison adds 0 or 1, so only an exact match raises the number of answers to wait
    // for.
    for (auto t : kAnsweredTexts) expectedReplies_ += text == t;
    lastActivity_ = Clock::now();
  }

  bool command(std::string_view line) {
    auto space = line.find_first_of(" \t");
    std::string_view name = line.substr(0, space);
    // "/chat  room 1 " gives the argument "room 1": outer blanks go, inner ones stay. Without a
    // blank, name is the whole line and arg is empty.
    std::string_view arg = space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
    if (name == "/quit" || name == "/exit") return false;
    if (name == "/help") {
      help();
    } else if (name == "/chat") {
      if (arg.empty()) out("usage: /chat ID (now " + label(chatId_) + ")\n");
      else chatId_ = arg;
      showSettings();
    } else if (name == "/type" || name == "/sender") {
      // A reference, so one branch can serve both settings; an argument that does not parse leaves
      // the value as it was.
      auto& field = name == "/type" ? chatType_ : senderType_;
      if (auto n = parseNumber(arg)) {
        field = *n;
        showSettings();
      } else {
        out("usage: " + std::string(name) + " N, N a whole number from 0 (now " + std::to_string(field) + ")\n");
      }
    } else if (name == "/counts") {
      showCounts();
    } else if (name == "/log") {
      showLog(arg == "all");
    } else {
      out("unknown command " + std::string(name) + "; /help lists them\n");
    }
    return true;
  }

  void showSettings() {
    out("now chat " + label(chatId_) + " of chat type " + std::to_string(chatType_) + ", sender chat type " +
        std::to_string(senderType_) + (senderType_ == 3 ? " (not counted)" : "") + "\n");
  }

  void showCounts() {
    std::string path = bot_->dataDbPath();
    std::error_code ec;
    // Checked first so that a database not created yet is reported as such and not as a read
    // error.
    if (!std::filesystem::exists(path, ec)) {
      out("no data.db yet\n");
      return;
    }
    Counts counts = readCounts(path);
    if (!counts.ok) {
      out("cannot read data.db: " + counts.error + "\n");
      return;
    }
    std::string text;
    for (const auto& row : counts.rows) text += "  " + label(row.chatId) + ": " + std::to_string(row.count) + "\n";
    out("message counts in data.db:\n" + (text.empty() ? std::string("  (no chat counted yet)\n") : text));
  }

  void showLog(bool all) {
    auto lines = bot_->stderrLines();
    std::size_t from = all ? 0 : logShown_;
    logShown_ = lines.size();
    if (from >= lines.size()) {
      out("no new log lines (/log all shows every one)\n");
      return;
    }
    std::string text = from == 0 ? "the bot's log:\n" : "the bot's log since the last /log:\n";
    for (std::size_t i = from; i < lines.size(); ++i) text += "  " + lines[i].text + "\n";
    out(text);
  }

  ConsoleOptions options_;
  // Borrowed: runConsole opens and closes it.
  int signalFd_;
  bool stdinTty_;
  bool stdoutTty_;
  // True while a prompt is the last thing on the screen; out and showPrompt rely on it to erase or
  // print exactly one.
  bool promptShown_ = false;
  bool stopRequested_ = false;
  bool interruptedAtTerminal_ = false;  // Ctrl-C: the whole foreground process group got SIGINT

  std::unique_ptr<ChatSim> sim_{};
  std::unique_ptr<BotProcess> bot_{};  // declared after sim_: the bot goes first

  std::string chatId_ = "c1";
  std::uint64_t chatType_ = 2;
  std::uint64_t senderType_ = 1;

  // Totals for the whole session, never reset, because settle compares them with counts over the
  // bot's entire log.
  std::size_t pushed_ = 0;
  std::size_t expectedReplies_ = 0;
  // This and the next two are both a count of items dealt with and the index of the first new one.
  std::size_t requestsShown_ = 0;
  std::size_t violationsShown_ = 0;
  std::size_t linesSeen_ = 0;
  // Kept apart from linesSeen_, so /log still lists lines that pump has already looked at or
  // printed.
  std::size_t logShown_ = 0;
  Clock::time_point lastActivity_{};
};

}  // namespace

int runConsole(ConsoleOptions options) {
  // Blocked before the service's thread starts, so that only the signalfd sees them.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A closed stdin would hand fd 0 to the first descriptor opened next.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF) {
    // open takes the lowest free descriptor, here 0, and that one is kept so that reading stdin
    // simply gives EOF.
    int null = ::open("/dev/null", O_RDONLY);
    if (null > STDIN_FILENO) ::close(null);
  }
  // A closed stdout must not kill the console and leave the bot behind.
  ::signal(SIGPIPE, SIG_IGN);
  int fd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "chat-sim: signalfd: %s\n", strerror(errno));
    return 1;
  }
  // The temporary Console is destroyed at the end of this statement, so the bot and the service
  // are gone before the descriptor is closed.
  int status = Console(std::move(options), fd).run();
  ::close(fd);
  return status;
}

}  // namespace chatsim
