// Start-up of the real binary: configuration and store failures, the progress
// text, and the first connection's failure (no gateway reachable here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real binary as a child process in a directory of its own and judges it by exit status,
// output and the files it leaves. runBot forks, gathers both streams until they end or the time is
// up, and hands back an Outcome. A test writes its config.toml first, if it wants one, then calls
// runBot and matches the error text.
struct Outcome {
  int exitStatus = -1;  // -1: still running when the time was up (then killed)
  std::string out, err;
};

// Runs the bot in `dir` with only the given environment, for at most `limit`.
Outcome runBot(const fs::path& dir, std::vector<std::string> env, std::chrono::milliseconds limit) {
  int outPipe[2], errPipe[2];
  // Close-on-exec drops the originals in the child; the dup2 copies on 1 and 2 do not inherit the
  // flag and survive.
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TALLYBOT_BINARY), nullptr};
    execve(TALLYBOT_BINARY, argv, envp.data());
    _exit(127);
  }
  // While the parent holds a write end, its reads would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained together, so a child that fills one is not stuck while the parent waits
  // on the other.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream is no longer watched.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  if (open > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does: SIGABRT, 6, gives 134.
    o.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  for (auto& f : fds) if (f.fd >= 0) close(f.fd);
  return o;
}

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("startup-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void writeConfig(const std::string& text) { std::ofstream(dir_ / "config.toml") << text; }

  // Nothing listens on port 1: every connection attempt is refused at once.
  std::vector<std::string> unreachableGateway() const {
    return {"HTTPS_PROXY=http://127.0.0.1:1", "TZ=UTC", "PATH=/usr/bin:/bin"};
  }

  fs::path dir_;
};

// regex_match must cover all of stderr and the dot stops at a line end, so a second line fails the
// match. Group 2 is the text after the time.
const std::regex kFatalLine(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)\n)");

TEST_F(StartupTest, MissingConfigIsOneFatalLineAndNoDatabase) {
  auto o = runBot(dir_, unreachableGateway(), 10s);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, kFatalLine)) << o.err;
  EXPECT_EQ(m[2].str().rfind("加载配置失败: ", 0), 0u) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "data.db"));
}

// Two kinds of bad configuration: text after the token's closing quote breaks the syntax, and a
// bare number is not a string.
TEST_F(StartupTest, ConfigErrorsNeverShowTheToken) {
  writeConfig("[account]\ntoken = \"tok-SECRET-123\" garbage\nuserId = \"1\"\n");
  auto o = runBot(dir_, unreachableGateway(), 10s);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.err.find("SECRET"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("加载配置失败: "), std::string::npos) << o.err;

  writeConfig("[account]\ntoken = 12345\n");
  o = runBot(dir_, unreachableGateway(), 10s);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_NE(o.err.find("加载配置失败: "), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "data.db"));
}

TEST_F(StartupTest, UnopenableDatabaseIsFatal) {
  writeConfig("[account]\ntoken = \"t\"\nuserId = \"u\"\n");
  // A directory in the file's place cannot be opened as a database, even by root.
  fs::create_directory(dir_ / "data.db");
  auto o = runBot(dir_, unreachableGateway(), 10s);
  EXPECT_EQ(o.exitStatus, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, kFatalLine)) << o.err;
  EXPECT_EQ(m[2].str(), "数据库初始化失败:数据库连接测试失败: unable to open database file (14)");
  EXPECT_EQ(o.out, "");
}

// The keys are capitalised differently from the test above and still accepted. Stdout is a pipe
// and JOURNAL_STREAM is not passed on, so the progress text comes without a line end.
TEST_F(StartupTest, ValidConfigCreatesStoreShowsProgressThenFailsToConnect) {
  writeConfig("[Account]\nToken = \"t\"\nUserID = \"u\"\n");
  auto o = runBot(dir_, unreachableGateway(), 30s);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.out, "正在尝试连接...");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, kFatalLine)) << o.err;
  EXPECT_EQ(m[2].str().rfind("连接失败：", 0), 0u) << o.err;

  sqlite3* db = nullptr;
  // Read-only and without the create flag, so a missing store fails here instead of being made by
  // the test.
  ASSERT_EQ(sqlite3_open_v2((dir_ / "data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int tables = 0;
  sqlite3_exec(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('group_message_counts','idx_updated_at')",
               [](void* n, int, char** v, char**) { *static_cast<int*>(n) = std::atoi(v[0]); return 0; }, &tables,
               nullptr);
  sqlite3_close(db);
  EXPECT_EQ(tables, 2);
}

}  // namespace
