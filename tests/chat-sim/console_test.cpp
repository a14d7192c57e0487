// The demo console: the real chat-sim program with --console drives the real
// bot, fed through a pipe the way scripts/demo is used non-interactively.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

using test_support::TempDir;

using namespace std::chrono_literals;

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1: killed or not run
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class ConsoleTest : public testing::Test {
 protected:
  // chat-sim with `args`, `input` on a pipe that then closes, TMPDIR = tmp_.
  Outcome run(std::vector<std::string> args, const std::string& input) {
    Outcome r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    args.insert(args.begin(), CHAT_SIM_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string tmpdir = "TMPDIR=" + tmp_;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      putenv(tmpdir.data());
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return r;
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (open > 0) ::kill(pid, SIGKILL);
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    return r;
  }

  // What the bot's temp working dir left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir tmpDir_{"console-test"};
  std::string tmp_ = tmpDir_.path().string();
};

const std::string kPong = "bot → c1 (type 2, content 1): pong\n";
std::string menu(const std::string& head, int count) {
  return head + ":\n\n    #### 菜单\n    当前群消息计数: " + std::to_string(count) + "\n    还没有其他功能哦~\n";
}

// Piped input: every answer shows, in order, before the console stops the bot
// and exits 0, whether the input ends with /quit or just ends.
TEST_F(ConsoleTest, PipedInputIsAnsweredThenTheBotIsStopped) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> inOrder;  // appear in this order on stdout
    std::size_t answers;               // lines starting "bot → "
  };
  const Case cases[] = {
      {"ends with /quit",
       "ping\n菜单\n/counts\n/quit\nping\n",
       {kPong, menu("bot → c1 (type 2, content 3)", 2), "message counts in data.db:\n  c1: 2\n",
        "the bot stopped (exit 0)\n"},
       2},
      {"just hits EOF, last line without a line end",
       "ping\n菜单",
       {kPong, menu("bot → c1 (type 2, content 3)", 2), "the bot stopped (exit 0)\n"},
       2},
      {"another chat, type and uncounted sender",
       "/chat g7\n/type 1\n/sender 3\n\n菜单\nhello\n/counts\n",
       {"now chat g7 of chat type 1, sender chat type 3 (not counted)\n", menu("bot → g7 (type 1, content 3)", 0),
        "message counts in data.db:\n  (no chat counted yet)\n", "the bot stopped (exit 0)\n"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run({"--console", "--bot", TALLYBOT_BINARY}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t at = 0;
    for (const auto& piece : c.inOrder) {
      auto found = r.out.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n--- stdout:\n" << r.out;
      at = found + piece.size();
    }
    EXPECT_EQ(occurrences(r.out, "\nbot → "), c.answers) << r.out;
    EXPECT_EQ(occurrences(r.out + r.err, "demo-token"), 0u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the bot's working dir is removed";
  }
}

// A bot that cannot start or run is reported with status 1 and cleaned up;
// a console without a bot is a usage error.
TEST_F(ConsoleTest, BotThatCannotRunIsReported) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"bot exits at once", {"--console", "--bot", "/bin/false"}, 1, "the bot exited during start-up (exit 1)"},
      {"no such bot", {"--console", "--bot", "/nonexistent/tallybot"}, 1, "cannot run the bot at /nonexistent/tallybot"},
      {"no --bot", {"--console"}, 2, "--console and --bot PATH go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args, "ping\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\nbot → "), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
