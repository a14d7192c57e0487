// What the bot does when data.db changes under it: moved, deleted or replaced
// by a backup, on a full disk, or wanted by a second bot in the same directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_fixture.h"
#include "http_get.h"
#include "temp_dir.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs the sqlite3 shell on data.db as an operator would; its standard output.
std::string sqliteShell(const std::string& db, const std::string& command) {
  std::string out;
  const std::string cmd = "sqlite3 -cmd '.timeout 5000' '" + db + "' \"" + command + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) out += "[exit " + std::to_string(status) + "]";
  return out;
}

std::string menuTextOf(long long count) {
  return "\n#### 菜单\n当前群消息计数: " + std::to_string(count) + "\n还没有其他功能哦~";
}

class DataDbTest : public BotTest {
 protected:
  // Pushes `n` plain messages to `chat` and waits until the bot has logged
  // `countedAfter` counts in all.
  void pushAndWait(const std::string& chat, int n, std::size_t countedAfter) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(sim_->pushChatMessage({.chatId = chat, .chatType = 2, .senderChatType = 1, .text = "x"}));
    }
    ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", countedAfter, 20s)) << bot_->stderrText();
  }

  void stopCleanly() {
    ASSERT_TRUE(bot_->signal(SIGTERM));
    auto status = bot_->waitForExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "exit 0");
    auto lines = bot_->stderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back().text), "已退出");
  }
};

// ---------------------------------------------------------------------------
// data.db moved, deleted or replaced while the bot runs

TEST_F(DataDbTest, TheNextPushIsCountedInTheFileNowAtTheDataDbPath) {
  enum class Op { kDelete, kRename, kRestoreBackup };
  struct Case {
    const char* name;
    Op op;
    long long atPathAfterwards;  // what ./data.db holds for the chat right after the operation
  };
  const Case cases[] = {
      {"deleted", Op::kDelete, 0},
      {"renamed away", Op::kRename, 0},
      {"a backup renamed over it", Op::kRestoreBackup, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBot();
    const std::string db = bot_->dataDbPath();
    const std::string backup = bot_->workDir() + "/backup.db";
    pushAndWait("m", 4, 4);
    ASSERT_EQ(sqliteShell(db, ".backup '" + backup + "'"), "");
    pushAndWait("m", 6, 10);
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "m", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
    ASSERT_TRUE(sim_->waitForRequests(1, 10s));  // a pooled reader has read the file
    EXPECT_EQ(sim_->records().requests.back().send->text, menuTextOf(11));

    switch (c.op) {
      case Op::kDelete: fs::remove(db); break;
      case Op::kRename: fs::rename(db, db + ".old"); break;
      case Op::kRestoreBackup: fs::rename(backup, db); break;
    }
    pushAndWait("m", 11, 22);
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "m", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
    ASSERT_TRUE(sim_->waitForRequests(2, 10s));
    EXPECT_EQ(sim_->records().requests.back().send->text, menuTextOf(c.atPathAfterwards + 12));
    EXPECT_EQ(countIn("m"), c.atPathAfterwards + 12);
    if (c.op == Op::kRename) {
      EXPECT_EQ(chatsim::readCount(db + ".old", "m"), 11) << "the old file is left alone";
    }

    EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u) << bot_->stderrText();
    EXPECT_EQ(bot_->countLines("数据库文件已被移动或替换，已重新打开: ./data.db"), 1u) << bot_->stderrText();
    stopCleanly();
  }
}

// An operator's restore as the README gives it: the backup API copies data.db
// while the bot runs, the copy is edited and renamed over data.db. A reader
// pooled before (warmed by a menu in another chat) must not answer from the
// old file: every count and every menu afterwards is what the file at
// ./data.db holds when it is read.
TEST_F(DataDbTest, AfterAMoveEveryMenuShowsTheCountInTheFileAtThePath) {
  enum class Op { kDelete, kRenameAway, kRestoreByRename };
  struct Case {
    const char* name;
    Op op;
    long long atPathAfterwards;  // what ./data.db holds for "mv" right after the operation
  };
  const Case cases[] = {
      {"deleted", Op::kDelete, 0},
      {"renamed away", Op::kRenameAway, 0},
      {"restored by rename, every count set to 100", Op::kRestoreByRename, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBot();
    const std::string db = bot_->dataDbPath();
    pushAndWait("mv", 10, 10);
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "other", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
    ASSERT_TRUE(sim_->waitForRequests(1, 10s));
    EXPECT_EQ(sim_->records().requests.back().send->text, menuTextOf(1));

    switch (c.op) {
      case Op::kDelete: fs::remove(db); break;
      case Op::kRenameAway: fs::rename(db, db + ".old"); break;
      case Op::kRestoreByRename:
        ASSERT_EQ(sqliteShell(db, ".backup '" + db + ".new'"), "");
        ASSERT_EQ(sqliteShell(db + ".new", "UPDATE group_message_counts SET message_count = 100"), "");
        fs::rename(db + ".new", db);
        break;
    }
    pushAndWait("mv", 1, 12);
    EXPECT_EQ(countIn("mv"), c.atPathAfterwards + 1);
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "mv", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
    ASSERT_TRUE(sim_->waitForRequests(2, 10s));
    EXPECT_EQ(countIn("mv"), c.atPathAfterwards + 2);
    EXPECT_EQ(sim_->records().requests.back().send->text, menuTextOf(c.atPathAfterwards + 2));
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "other", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
    ASSERT_TRUE(sim_->waitForRequests(3, 10s));
    EXPECT_EQ(sim_->records().requests.back().send->text, menuTextOf(countIn("other")));
    EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u) << bot_->stderrText();
    stopCleanly();
  }
}

// A file replaced again and again while messages arrive: a batch that keeps
// meeting a moved file is held and tried again in the file at the path, never
// given up ("readonly database (1032)" lost messages here before).
TEST_F(DataDbTest, AFileReplacedOverAndOverLosesNoMessage) {
  startBot();
  const std::string db = bot_->dataDbPath();
  const std::string blank = bot_->workDir() + "/blank.db";
  ASSERT_EQ(sqliteShell(db, ".backup '" + blank + "'"), "");
  constexpr int kPushes = 300;
  std::atomic<bool> pushing{true};
  std::jthread replacer([&] {
    for (int i = 0; pushing; ++i) {
      const std::string next = db + ".next";
      fs::copy_file(blank, next, fs::copy_options::overwrite_existing);
      fs::rename(next, db);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "moving", .chatType = 2, .senderChatType = 1, .text = "x"}));
    if (i % 10 == 0) std::this_thread::sleep_for(10ms);
  }
  const bool all = bot_->waitForLineCount("群聊消息计数+1", kPushes, 60s);
  pushing = false;
  replacer.join();
  EXPECT_TRUE(all) << bot_->stderrText();
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u) << bot_->stderrText();
  EXPECT_GE(bot_->countLines("数据库文件已被移动或替换，已重新打开"), 10u) << "the file did move under the bot";
  stopCleanly();
}

// ---------------------------------------------------------------------------
// A second bot in the same directory

TEST_F(DataDbTest, ASecondBotInTheSameDirectoryStopsBeforeItConnectsAndReadersAreWelcome) {
  startBot();
  const std::string db = bot_->dataDbPath();
  pushAndWait("two", 3, 3);
  EXPECT_EQ(sqliteShell(db, "SELECT message_count FROM group_message_counts WHERE group_id = 'two'"), "3\n");

  chatsim::BotProcess second(
      {.binary = TALLYBOT_BINARY, .config = kConfig, .workDir = bot_->workDir(), .sim = sim_.get()});
  ASSERT_THAT(second, IsOk());
  auto status = second.waitForExit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 1");
  auto lines = second.stderrLines();
  ASSERT_EQ(lines.size(), 1u) << second.stderrText();
  EXPECT_EQ(messageOf(lines[0].text), "数据目录已被另一个实例占用: another tallybot holds the lock on " +
                                          fs::canonical(bot_->workDir()).string() + " (pid " +
                                          std::to_string(bot_->pid()) + ")");
  EXPECT_EQ(second.stdoutText(), "") << "it stopped before it tried to connect";
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u);

  // The first bot counts on, alone, with the shell reading beside it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "two", .chatType = 2, .senderChatType = 1, .text = "x"}));
    const std::string read = sqliteShell(db, "SELECT message_count FROM group_message_counts WHERE group_id = 'two'");
    EXPECT_TRUE(read.find("[exit") == std::string::npos) << read;
  }
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", 23, 20s));
  EXPECT_EQ(sqliteShell(db, "SELECT message_count FROM group_message_counts WHERE group_id = 'two'"), "23\n");
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u);
  stopCleanly();
}

// ---------------------------------------------------------------------------
// A full disk

constexpr const char* kInMountNamespace = "TALLYBOT_TEST_IN_MOUNT_NAMESPACE";

// Runs this one test again in a mount namespace of its own, where it may mount
// a small tmpfs; its result is the child's.
void runInOwnMountNamespace() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kInMountNamespace) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string args[] = {"unshare", "-m", "--propagation", "private", self, filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/unshare", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in its own mount namespace failed";
}

// Fills the file system that holds `path` with one file.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// The STATUS= texts that reached a socket playing systemd's notify socket.
class StatusSocket {
 public:
  explicit StatusSocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~StatusSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Every STATUS= line received so far (and not yet read).
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      std::string datagram(buf, static_cast<std::size_t>(n));
      for (std::size_t at = datagram.find("STATUS="); at != std::string::npos; at = datagram.find("STATUS=", at + 1)) {
        out.push_back(datagram.substr(at + 7, datagram.find('\n', at) - at - 7));
      }
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(DataDbTest, CountingIsHeldWhileTheDiskIsFullAndNothingIsLost) {
  if (std::getenv(kInMountNamespace) == nullptr) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs root and unshare -m";
    }
    runInOwnMountNamespace();
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("full-disk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  StatusSocket notify(dir.string() + ".notify");
  ASSERT_TRUE(notify.ok());

  startBot({}, {.workDir = dir.string(), .env = {{"NOTIFY_SOCKET", notify.path()}}});
  pushAndWait("before", 5, 5);
  fill((dir / "filler").string());

  constexpr int kPushes = 50;
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage(
        {.chatId = "full-" + std::to_string(i % 10), .chatType = 2, .senderChatType = 1, .text = "x"}));
  }
  auto held = bot_->waitForLine("计数暂停，稍后重试: ", 20s);
  ASSERT_TRUE(held) << bot_->stderrText();
  EXPECT_EQ(messageOf(held->text), "计数暂停，稍后重试: 更新计数失败: database or disk is full (13)");
  std::this_thread::sleep_for(3s);  // retries meet the full disk again, quietly
  EXPECT_EQ(bot_->countLines("群聊消息计数+1"), 5u);
  EXPECT_EQ(bot_->countLines("计数暂停"), 1u) << bot_->stderrText();
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u) << bot_->stderrText();
  bool statusSaysHeld = false;
  for (const auto& s : notify.statuses()) {
    statusSaysHeld |= s.find("(计数暂停, 原因: 更新计数失败: database or disk is full (13))") != std::string::npos;
  }
  EXPECT_TRUE(statusSaysHeld);

  const auto freed = chatsim::Clock::now();
  fs::remove(dir / "filler");
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", 5 + kPushes, 30s)) << bot_->stderrText();
  const double resumedAfter = std::chrono::duration<double>(chatsim::Clock::now() - freed).count();
  EXPECT_EQ(bot_->countLines("计数恢复"), 1u);
  EXPECT_EQ(bot_->countLines("计数暂停"), 1u);
  long long total = 0;
  for (int c = 0; c < 10; ++c) total += countIn("full-" + std::to_string(c));
  EXPECT_EQ(total, kPushes);
  stopCleanly();
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u);
  EXPECT_EQ(bot_->countLines("退出时"), 0u);
  std::cerr << "all " << kPushes << " counted " << resumedAfter << " s after the disk was freed\n";

  bot_.reset();
  ::umount2(dir.c_str(), MNT_DETACH);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// A data.db that cannot be used until a person mends it

// Each case breaks data.db (or its directory) under a running bot, pushes
// messages and a menu, then mends it: counting is held with one line, nothing
// is lost or counted twice, and once mended every message is counted in order
// and the menu shows the count in the file. The bot runs as nobody, so file
// modes bind it; each case has a tmpfs of its own, so one can run out of inodes.
TEST_F(DataDbTest, AnUnusableDataDbHoldsCountingUntilMendedAndLosesNothing) {
  if (std::getenv(kInMountNamespace) == nullptr) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs root and unshare -m";
    }
    runInOwnMountNamespace();
    return;
  }
  enum class Break { kNoInodes, kNotADatabase, kADirectory, kReadOnlyFile, kReadOnlyDirectory };
  struct Case {
    const char* name;
    Break how;
    const char* cause;  // the end of the hold's cause
    const char* label;  // of tallybot_count_failures_total
  };
  const Case cases[] = {
      {"no free inode for the journal", Break::kNoInodes, "unable to open database file (14)", "cantopen"},
      {"a file that is no database renamed over it", Break::kNotADatabase, "file is not a database (26)", "notadb"},
      {"a directory in its place", Break::kADirectory, "unable to open database file (14)", "cantopen"},
      {"a read-only copy renamed over it", Break::kReadOnlyFile, "(8)", "readonly"},
      {"its directory made read-only", Break::kReadOnlyDirectory, "(1544)", "readonly"},
  };
  // The value of one series in a scrape of the bot's /metrics.
  auto series = [](std::uint16_t port, const std::string& name) -> double {
    const std::string text = httpGet(port, "/metrics").body;
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
  };
  constexpr unsigned kNobody = 65534;
  // nobody may not reach the build tree (a checkout under a 0700 home or
  // mktemp -d): the bot runs from a copy in a directory anyone may enter.
  constexpr auto kReachable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  test_support::TempDir binDir("tallybot-bin");
  ASSERT_FALSE(binDir.path().empty());
  fs::permissions(binDir.path(), kReachable);
  const fs::path binary = binDir.path() / "tallybot";
  fs::copy_file(TALLYBOT_BINARY, binary);
  fs::permissions(binary, kReachable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::temp_directory_path() / ("unusable-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,nr_inodes=64"), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);

    sim_ = std::make_unique<chatsim::ChatSim>(chatsim::Options{});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    fs::permissions(fs::path(sim_->caFile()).parent_path(), kReachable);
    const std::uint16_t port = freePort();
    const std::string config =
        std::string(kConfig) + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
    bot_ = std::make_unique<chatsim::BotProcess>(chatsim::BotOptions{.binary = binary.string(),
                                                                     .config = config,
                                                                     .workDir = dir.string(),
                                                                     .sim = sim_.get(),
                                                                     .runAs = std::pair{kNobody, kNobody}});
    ASSERT_TRUE(bot_->ok()) << bot_->error();
    ASSERT_TRUE(sim_->waitForMessages(1, 20s)) << bot_->stderrText();
    const std::string db = (dir / "data.db").string();
    pushAndWait("u", 5, 5);
    const std::string backup = (dir / "backup.db").string();
    ASSERT_EQ(sqliteShell(db, ".backup '" + backup + "'"), "");
    ASSERT_EQ(::chown(backup.c_str(), kNobody, kNobody), 0);  // the operator's own copy

    std::function<void()> mend;
    long long expected = 5;
    switch (c.how) {
      case Break::kNoInodes: {
        int n = 0;
        for (;; ++n) {
          const int fd = ::open((dir / ("filler-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0) break;
          ::close(fd);
        }
        ASSERT_GT(n, 0);
        mend = [dir] { fs::remove(dir / "filler-0"); };
        break;
      }
      case Break::kNotADatabase: {
        const std::string junk = (dir / "junk").string();
        { std::ofstream(junk) << std::string(4096, 'j'); }
        fs::rename(junk, db);
        mend = [backup, db] { fs::rename(backup, db); };
        break;
      }
      case Break::kADirectory:
        fs::rename(db, db + ".old");
        fs::create_directory(db);
        mend = [db] {
          fs::remove(db);
          fs::rename(db + ".old", db);
        };
        break;
      case Break::kReadOnlyFile: {
        const std::string copy = (dir / "copy.db").string();
        fs::copy_file(backup, copy);
        ASSERT_EQ(::chown(copy.c_str(), kNobody, kNobody), 0);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::rename(copy, db);
        mend = [db] { fs::permissions(db, fs::perms::owner_write, fs::perm_options::add); };
        break;
      }
      case Break::kReadOnlyDirectory:
        fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        mend = [dir] { fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add); };
        break;
    }
    ASSERT_TRUE(mend);

    constexpr int kPushes = 20;
    for (int i = 0; i < kPushes; ++i) {
      ASSERT_TRUE(sim_->pushChatMessage({.chatId = "u", .chatType = 2, .senderChatType = 1, .text = "x"}));
    }
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "u", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
    expected += kPushes + 1;
    auto held = bot_->waitForLine("计数暂停，稍后重试: ", 20s);
    ASSERT_TRUE(held) << bot_->stderrText();
    EXPECT_TRUE(held->text.ends_with(c.cause)) << held->text;
    std::this_thread::sleep_for(2s);  // retries meet it again, quietly
    EXPECT_EQ(bot_->countLines("群聊消息计数+1"), 5u) << bot_->stderrText();
    EXPECT_EQ(sim_->records().requests.size(), 0u) << "no menu before its count can be read";

    mend();
    ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", static_cast<std::size_t>(expected), 30s))
        << bot_->stderrText();
    ASSERT_TRUE(sim_->waitForRequests(1, 10s));
    EXPECT_EQ(countIn("u"), expected);
    EXPECT_EQ(sim_->records().requests.back().send->text, menuTextOf(expected));
    EXPECT_EQ(bot_->countLines("计数暂停"), 1u) << bot_->stderrText();
    EXPECT_EQ(bot_->countLines("计数恢复"), 1u) << bot_->stderrText();
    EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u) << bot_->stderrText();
    const std::string failures = std::string("tallybot_count_failures_total{cause=\"") + c.label + "\"}";
    EXPECT_GE(series(port, failures), 1) << failures;
    EXPECT_EQ(series(port, "tallybot_count_failures_total{cause=\"other\"}"), 0);
    EXPECT_EQ(series(port, "tallybot_counts_given_up_total"), 0);
    EXPECT_EQ(series(port, "tallybot_messages_counted_total"), expected);
    stopCleanly();
    EXPECT_EQ(bot_->countLines("退出时"), 0u);

    bot_.reset();
    sim_.reset();
    ::umount2(dir.c_str(), MNT_DETACH);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace e2e
