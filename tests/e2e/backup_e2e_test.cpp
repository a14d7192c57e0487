// tallybot --backup and --restore, the real binary beside a real bot that
// counts a steady stream: every copy is whole and true to the moment it was
// taken, a restore is taken up by the running bot, and a bad backup or a bad
// place is refused without touching data.db.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"
#include "temp_dir.h"

// POSIX leaves this declaration to the program. runTool passes it on, so the tool runs with the
// test's own environment.
extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// exitCode stays -1 when the tool couldn't be started, which matches no code the tests expect.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads in binary so that contents can be compared byte for byte. A file that can't be opened
// gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `tallybot ARGS` in `dir` as an operator's shell would, standard input
// from `input` (or /dev/null), and waits for it.
ToolRun runTool(const std::string& dir, std::vector<std::string> args, const std::string& input = "/dev/null",
                std::string output = "") {
  // The process id keeps test programs running side by side apart, and the serial keeps apart the
  // runs within one program.
  static std::atomic<int> serial{0};
  // The captured output lies outside `dir`, so the checks for leftovers there see only what the
  // tool itself made.
  const std::string stem =
      fs::temp_directory_path() / ("tool-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. The opens come before the change of directory,
  // so a relative `input` or `output` is resolved against the test's directory, while paths in
  // `args` are resolved against `dir`.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // With an `output` of the caller's choosing, such as a terminal, no .out file is made, and
  // run.out ends up empty.
  if (output.empty()) output = stem + ".out";
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  args.insert(args.begin(), TALLYBOT_BINARY);
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun run;
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and 0 means that the child was started.
  if (::posix_spawn(&pid, TALLYBOT_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does it: signal 9 gives 137, which can't be
    // mistaken for the tool's own 0, 1 or 64.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after waitpid, when the child has written everything.
  run.out = readFile(stem + ".out");
  run.err = readFile(stem + ".err");
  fs::remove(stem + ".out");
  fs::remove(stem + ".err");
  return run;
}

// The messages of the run's log lines, without their time stamps.
std::vector<std::string> messages(const ToolRun& run) {
  std::vector<std::string> out;
  std::istringstream in(run.err);
  // One entry for each line of standard error, so comparing the result with a single-element
  // vector also proves that nothing else was logged.
  for (std::string line; std::getline(in, line);) out.push_back(messageOf(line));
  return out;
}

// What `PRAGMA integrity_check` says of the file, read only.
std::string integrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  // Read only, so that the check can't alter or create the file it judges.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* text, int, char** values, char**) {
          // Rows are joined without a separator, so the result equals "ok" only when that is the
          // whole report. Returning 0 lets SQLite go on to the next row.
          static_cast<std::string*>(text)->append(values[0] ? values[0] : "NULL");
          return 0;
        },
        &out, nullptr);
  }
  // A file that isn't a database yields no row, and SQLite's error text takes its place.
  // sqlite3_open_v2 normally hands out a handle even when it fails, so the error can be read and
  // the handle still has to be closed.
  if (out.empty()) out = sqlite3_errmsg(db);
  sqlite3_close(db);
  return out;
}

std::map<std::string, long long> countsIn(const std::string& path) {
  std::map<std::string, long long> out;
  auto counts = chatsim::readCounts(path);
  // A read error is recorded as a test failure, and the rows there are still go to the caller.
  // ASSERT_TRUE can't be used in a function that returns a value.
  EXPECT_TRUE(counts.ok) << counts.error;
  for (const auto& row : counts.rows) out[row.chatId] = row.count;
  return out;
}

long long total(const std::map<std::string, long long>& counts) {
  long long n = 0;
  for (const auto& [chat, count] : counts) n += count;
  return n;
}

// Files a run may have left in `dir` beside the ones named.
std::vector<std::string> hiddenFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Temporary names start with a dot, like the `.data-20190101T000000Z.db.tmp-x` used further
    // down. SQLite's own data.db-wal and data.db-shm beside a running bot's file don't count as
    // leftovers.
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

// The position of a name here is also its index in SteadyStream's pushed_, so both must keep the
// same length of three.
const char* const kChats[] = {"load-a", "load-b", "load-c"};

// Pushes into the three chats, round and round, until stopped; counts what it pushed.
class SteadyStream {
 public:
  explicit SteadyStream(chatsim::ChatSim& sim) : sim_(sim) {
    thread_ = std::jthread([this](std::stop_token stop) {
      for (std::size_t i = 0; !stop.stop_requested(); ++i) {
        const std::size_t chat = i % 3;
        // One refused push ends the stream for good. The test learns of it from failed(), as the
        // thread makes no assertion itself.
        if (!sim_.pushChatMessage({.chatId = kChats[chat], .chatType = 2, .senderChatType = 1, .text = "x"})) {
          failed_ = true;
          return;
        }
        // Counted only once the push has succeeded, so after stop() the total is the number of
        // messages the bot has to count.
        ++pushed_[chat];
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Joining makes the numbers final. Call it only once, because joining a thread that has already
  // been joined throws.
  void stop() {
    thread_.request_stop();
    thread_.join();
  }
  // The three counters are read one after another while the stream may be running, so the result
  // isn't a snapshot of one instant. Each counter only grows, which is enough for the bounds in
  // the test.
  std::map<std::string, long long> pushed() const {
    std::map<std::string, long long> out;
    for (std::size_t i = 0; i < 3; ++i) out[kChats[i]] = pushed_[i];
    return out;
  }
  long long totalPushed() const { return pushed_[0] + pushed_[1] + pushed_[2]; }
  bool failed() const { return failed_; }

 private:
  chatsim::ChatSim& sim_;
  std::atomic<long long> pushed_[3]{};
  std::atomic<bool> failed_{false};
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // sim_, pushed_ and failed_ still exist. This also covers a test that leaves early on a failed
  // assertion.
  std::jthread thread_;
};

class BackupTest : public BotTest {};

// While messages stream in, exact counts can't be known, so the first two parts check bounds taken
// before and after each run of the tool. Once the stream has stopped, the last part checks for
// equality.
TEST_F(BackupTest, BackupsUnderLoadAreWholeAndARestoreIsTakenUpByTheRunningBot) {
  startBot();
  const std::string dir = bot_->workDir();
  const std::string db = bot_->dataDbPath();
  SteadyStream stream(*sim_);
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", 100, 30s)) << bot_->stderrText();

  // Several copies while counting goes on, to files and to standard output.
  std::vector<std::string> copies;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const bool toStdout = i == 3;
    const std::string copy = dir + "/copy-" + std::to_string(i) + ".db";
    // Taken before the tool starts: whatever the bot had logged as counted by now must be in the
    // copy.
    const long long countedBefore = static_cast<long long>(bot_->countLines("群聊消息计数+1"));
    ToolRun run = runTool(dir, {"--backup", toStdout ? "-" : copy});
    // Taken after the tool has ended: a copy can't hold more for a chat than had been pushed by
    // now.
    const auto pushed = stream.pushed();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The temporary stream is closed at the end of this statement, so the copy is complete on disk
    // before SQLite opens it.
    if (toStdout) std::ofstream(copy, std::ios::binary) << run.out;
    // Standard output carries the database or nothing at all. The report goes to standard error,
    // as it would otherwise end up inside a streamed copy.
    EXPECT_EQ(run.out.empty(), !toStdout);
    EXPECT_EQ(integrityOf(copy), "ok");
    const auto held = countsIn(copy);
    EXPECT_GE(total(held), countedBefore) << "a copy holds every count committed before it began";
    for (const auto& [chat, count] : held) EXPECT_LE(count, pushed.at(chat)) << chat;
    EXPECT_EQ(messages(run), std::vector<std::string>{"备份完成: " + (toStdout ? "标准输出" : copy) + " (" +
                                                      std::to_string(held.size()) + " 个群聊, " +
                                                      std::to_string(fs::file_size(copy)) + " 字节)"});
    copies.push_back(copy);
    // Lets the counts move on, so that the copies hold different states.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(hiddenFiles(dir).empty()) << "no temporary file is left";

  // A restore while the stream goes on. Counts the bot committed to the old
  // file before the rename stay there; everything counted after is in the new.
  const std::string restored = copies[1];
  const auto held = countsIn(restored);
  // This reading and the one after the run enclose the moment at which data.db is replaced, which
  // can't be observed from here.
  const auto pushedBefore = stream.pushed();
  ToolRun run = runTool(dir, {"--restore", restored});
  const auto pushedAfter = stream.pushed();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(messages(run),
            std::vector<std::string>{"还原完成: ./data.db 来自 " + restored + " (" + std::to_string(held.size()) +
                                     " 个群聊, " + std::to_string(fs::file_size(restored)) + " 字节)"});
  EXPECT_TRUE(fs::exists(restored)) << "the backup is copied, not consumed";
  // Keeps messages coming after the restore, so that the running bot has to count them into the
  // new file.
  std::this_thread::sleep_for(500ms);
  stream.stop();
  ASSERT_FALSE(stream.failed());
  const auto pushedAtEnd = stream.pushed();
  // The stream is the only sender so far, so one log line for each push means that nothing is
  // still on its way when data.db is read.
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", static_cast<std::size_t>(stream.totalPushed()), 30s))
      << bot_->stderrText();
  const auto now = countsIn(db);
  for (const char* chat : kChats) {
    SCOPED_TRACE(chat);
    // A chat the backup doesn't know starts again from zero.
    const long long at = held.contains(chat) ? held.at(chat) : 0;
    // For example, with 40 in the backup and 100 pushed before the restore, 103 after it and 350
    // at the end, the bot must have added between 247 and 250, so the file holds 287 to 290. The
    // three messages pushed during the run may have gone to either file.
    EXPECT_GE(now.at(chat), at + pushedAtEnd.at(chat) - pushedAfter.at(chat));
    EXPECT_LE(now.at(chat), at + pushedAtEnd.at(chat) - pushedBefore.at(chat));
  }
  // One restore has happened so far, so the bot must have noticed the swap and reopened the file
  // exactly once.
  EXPECT_EQ(bot_->countLines("数据库文件已被移动或替换，已重新打开: ./data.db"), 1u) << bot_->stderrText();

  // And at rest: exactly what the file held plus what was counted after.
  const std::string earliest = copies[0];
  const auto first = countsIn(earliest);
  run = runTool(dir, {"--restore", earliest});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Nothing is being sent now, so this is a firm base for waiting for exactly five more lines.
  const std::size_t countedSoFar = bot_->countLines("群聊消息计数+1");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "load-a", .chatType = 2, .senderChatType = 1, .text = "x"}));
  }
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", countedSoFar + 5, 20s));
  auto expected = first;
  // Adds the chat with 5 if the copy didn't hold it. Comparing the whole maps then also shows that
  // no other chat changed.
  expected["load-a"] += 5;
  EXPECT_EQ(countsIn(db), expected);
  EXPECT_EQ(integrityOf(db), "ok");
  // Covers both restores: no count may have failed while the file was exchanged under the bot.
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u) << bot_->stderrText();
  EXPECT_TRUE(hiddenFiles(dir).empty());

  ASSERT_TRUE(bot_->signal(SIGTERM));
  auto status = bot_->waitForExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
}

// A good backup of a few chats, made with the tool from a data.db the bot's schema.
std::string makeBackup(const std::string& dir) {
  sqlite3* db = nullptr;
  // Creates the file, as none exists in the fresh directory yet.
  sqlite3_open((dir + "/data.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE group_message_counts (group_id TEXT PRIMARY KEY, message_count INTEGER NOT NULL "
               "DEFAULT 0, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
               "INSERT INTO group_message_counts (group_id, message_count) VALUES ('x', 7), ('y', 9)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ToolRun run = runTool(dir, {"--backup", "good.db"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Leaves only good.db behind. A caller that needs a data.db beside it has to copy one there.
  fs::remove(dir + "/data.db");
  return dir + "/good.db";
}

TEST(BackupErrors, ABadPlaceOrABadBackupIsRefusedAndDataDbIsLeftAsItWas) {
  test_support::TempDir sourceDir("backup-sources");
  const std::string sources = sourceDir.path().string();
  const std::string good = makeBackup(sources);
  const std::string goodBytes = readFile(good);
  std::ofstream(sources + "/text.db") << "this is no database\n";
  // Half the file keeps the header, so SQLite still recognises a database and reports it as
  // malformed (11), whereas the text file gives "file is not a database" (26).
  std::ofstream(sources + "/truncated.db", std::ios::binary) << goodBytes.substr(0, goodBytes.size() / 2);
  {
    sqlite3* db = nullptr;
    // Both of these are sound databases that pass the integrity check. They have to be refused for
    // their schema, one for lacking the table and the other for lacking its primary key.
    sqlite3_open((sources + "/other.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t (a)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    sqlite3_open((sources + "/keyless.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE group_message_counts (group_id TEXT, message_count INTEGER, updated_at TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Another file system than the working directory's, where there is one.
  const std::string otherFs = fs::exists("/dev/shm") ? "/dev/shm" : sources;

  // What the working directory holds as data.db: nothing, the good backup's
  // copy with other counts, or a text file.
  enum class DataDb { kNone, kGood, kText };
  struct Case {
    const char* name;
    DataDb dataDb;
    bool toTerminal = false;  // standard output is a terminal
    std::vector<std::string> args;
    int exitCode;
    std::string line;                 // its one line, with SRC for the sources and OTHERFS for another file system
    std::string input = "/dev/null";  // standard input
  };
  // Rows are filled by position: toTerminal is spelled out in each because args follows it, while
  // input is given only by the two rows that restore a file through standard input.
  const Case cases[] = {
      {"backup without data.db",
       DataDb::kNone,
       false,
       {"--backup", "b.db"},
       1,
       "备份失败: ./data.db: No such file or directory"},
      {"backup into a missing directory",
       DataDb::kGood,
       false,
       {"--backup", "missing/b.db"},
       1,
       "备份失败: 在 missing 创建临时文件: No such file or directory"},
      {"backup over data.db itself",
       DataDb::kGood,
       false,
       {"--backup", "./data.db"},
       1,
       "备份失败: ./data.db 就是 ./data.db 本身"},
      {"backup to a directory's name", DataDb::kGood, false, {"--backup", "."}, 1, "备份失败: .: 不是文件名"},
      {"backup of a data.db that is no database",
       DataDb::kText,
       false,
       {"--backup", "b.db"},
       1,
       "备份失败: 读取 ./data.db: file is not a database (26)"},
      {"stream without data.db",
       DataDb::kNone,
       false,
       {"--backup", "-"},
       1,
       "备份失败: ./data.db: No such file or directory"},
      {"stream to a terminal", DataDb::kGood, true, {"--backup", "-"}, 1, "备份失败: 标准输出是终端，请重定向到文件"},
      {"restore of a missing file",
       DataDb::kGood,
       false,
       {"--restore", "SRC/none.db"},
       1,
       "还原失败: SRC/none.db: No such file or directory"},
      {"restore of a text file",
       DataDb::kGood,
       false,
       {"--restore", "SRC/text.db"},
       1,
       "还原失败: SRC/text.db 不是有效的备份: PRAGMA integrity_check: file is not a database (26)"},
      {"restore of a truncated backup",
       DataDb::kGood,
       false,
       {"--restore", "SRC/truncated.db"},
       1,
       "还原失败: SRC/truncated.db 不是有效的备份: PRAGMA integrity_check: database disk image is malformed (11)"},
      {"restore of another program's database",
       DataDb::kGood,
       false,
       {"--restore", "SRC/other.db"},
       1,
       "还原失败: SRC/other.db 不是有效的备份: 缺少表 group_message_counts"},
      {"restore of a table without its key",
       DataDb::kGood,
       false,
       {"--restore", "SRC/keyless.db"},
       1,
       "还原失败: SRC/keyless.db 不是有效的备份: 表 group_message_counts 的主键不是 group_id"},
      {"restore of a directory", DataDb::kGood, false, {"--restore", "SRC"}, 1, "还原失败: SRC: 是目录"},
      {"restore into an empty directory",
       DataDb::kNone,
       false,
       {"--restore", "SRC/good.db"},
       0,
       "还原完成: ./data.db 来自 SRC/good.db (2 个群聊, " + std::to_string(goodBytes.size()) + " 字节)"},
      {"restore over a data.db that is no database",
       DataDb::kText,
       false,
       {"--restore", "SRC/good.db"},
       0,
       "还原完成: ./data.db 来自 SRC/good.db (2 个群聊, " + std::to_string(goodBytes.size()) + " 字节)"},
      {"restore from another file system",
       DataDb::kGood,
       false,
       {"--restore", "OTHERFS/good.db"},
       0,
       "还原完成: ./data.db 来自 OTHERFS/good.db (2 个群聊, " + std::to_string(goodBytes.size()) + " 字节)"},
      {"restore from standard input",
       DataDb::kGood,
       false,
       {"--restore", "-"},
       0,
       "还原完成: ./data.db 来自 标准输入 (2 个群聊, " + std::to_string(goodBytes.size()) + " 字节)",
       "SRC/good.db"},
      {"restore of a text file from standard input",
       DataDb::kGood,
       false,
       {"--restore", "-"},
       1,
       "还原失败: 标准输入 不是有效的备份: PRAGMA integrity_check: file is not a database (26)",
       "SRC/text.db"},
  };
  fs::copy_file(good, otherFs + "/good.db", fs::copy_options::overwrite_existing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, so nothing left by one can help or spoil the next.
    test_support::TempDir work("backup-work");
    const std::string dir = work.path().string();
    // data.db as a bot left it, but unlike the backup: a refused restore must leave these bytes.
    if (c.dataDb == DataDb::kText) std::ofstream(dir + "/data.db") << "counts: many\n";
    if (c.dataDb == DataDb::kGood) {
      fs::copy_file(good, dir + "/data.db");
      sqlite3* db = nullptr;
      sqlite3_open((dir + "/data.db").c_str(), &db);
      // Sets both chats to 100, where the backup has 7 and 9. A restore that did nothing and a
      // refusal that replaced the file anyway would both show up in the bytes.
      sqlite3_exec(db, "UPDATE group_message_counts SET message_count = 100", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    const bool hadDataDb = c.dataDb != DataDb::kNone;
    const std::string dataBefore = hadDataDb ? readFile(dir + "/data.db") : "";
    auto place = [&](std::string text) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"SRC", sources}, {"OTHERFS", otherFs}}) {
        // Searches from the start again after each replacement, so the loop ends only as long as
        // the directory put in doesn't itself contain the token.
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
      }
      return text;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(place(a));
    std::string terminal;
    int master = -1;
    if (c.toTerminal) {
      // Makes a pseudo-terminal, whose other end becomes the tool's standard output. O_NOCTTY
      // keeps it from becoming the test's controlling terminal, and grantpt and unlockpt must come
      // before that other end is opened.
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      // ptsname returns a buffer that later calls may overwrite, so the name is copied into a
      // string.
      terminal = ::ptsname(master);
    }
    ToolRun run = runTool(dir, args, place(c.input), terminal);
    // Closed only after the run, because closing the master hangs up the terminal the tool writes
    // to.
    if (master >= 0) ::close(master);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Standard error must hold this one line and nothing more.
    EXPECT_EQ(messages(run), std::vector<std::string>{place(c.line)});
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(hiddenFiles(dir).empty()) << "a temporary file was left";
    if (c.exitCode != 0) {
      if (hadDataDb) {
        EXPECT_EQ(readFile(dir + "/data.db"), dataBefore) << "data.db was touched";
      } else {
        // A refused restore must not leave a new data.db behind, not even an empty one.
        EXPECT_FALSE(fs::exists(dir + "/data.db"));
      }
      // b.db is the target of the failing backups, so its absence shows that no partial copy was
      // left under the final name.
      EXPECT_FALSE(fs::exists(dir + "/b.db"));
    } else {
      // The restored file is the backup byte for byte, whether data.db was missing, a text file or
      // a database with other counts.
      EXPECT_EQ(readFile(dir + "/data.db"), goodBytes);
      // With "-" the backup came in through standard input, so the file to compare is the one
      // named by c.input.
      EXPECT_EQ(readFile(c.args[1] == "-" ? place(c.input) : place(c.args[1])), goodBytes)
          << "the backup is left where it was";
    }
  }
  // This copy may lie outside the temporary directories, which would not clean it up.
  fs::remove(otherFs + "/good.db");
}

TEST(BackupErrors, FormsThatAreNotABackupCommandAreUsageErrors) {
  test_support::TempDir work("backup-usage");
  // Covers a missing, empty or surplus operand, a missing or misspelled --keep, and a number that
  // isn't positive and whole. "2x" must not pass as 2.
  const std::vector<std::vector<std::string>> forms = {
      {"--backup"},
      {"--restore"},
      {"--backup", ""},
      {"--restore", ""},
      {"--backup", "a", "b"},
      {"--backup-dir", "d"},
      {"--backup-dir", "d", "--keep"},
      {"--backup-dir", "d", "--keep", "0"},
      {"--backup-dir", "d", "--keep", "-1"},
      {"--backup-dir", "d", "--keep", "2x"},
      {"--backup-dir", "d", "--kept", "2"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    ToolRun run = runTool(work.path().string(), args);
    // 64 sets a wrong command line apart from 1, the code of a backup or restore that was tried
    // and failed.
    EXPECT_EQ(run.exitCode, 64);
    EXPECT_TRUE(run.err.starts_with("usage: tallybot")) << run.err;
    // The command line must be judged before anything is written: not even the directory "d" may
    // appear.
    EXPECT_TRUE(fs::is_empty(work.path()));
  }
}

// --backup-dir names each copy by its time and keeps the newest N of its own
// names; whatever else the directory holds stays.
TEST(BackupErrors, ABackupDirectoryKeepsTheNewestCopiesOfItsOwnNamesOnly) {
  test_support::TempDir work("backup-dir");
  const std::string dir = work.path().string();
  const std::string good = makeBackup(dir);
  // makeBackup removed data.db, and the tool needs one to back up.
  fs::copy_file(good, dir + "/data.db");
  fs::create_directory(dir + "/backups");
  const char* const older[] = {"data-20200101T000000Z.db", "data-20210101T000000Z.db", "data-20220101T000000Z.db"};
  // Near misses of the tool's naming pattern: no full time stamp, or a leading dot and a suffix.
  // Pruning must pass over all of these.
  const char* const others[] = {"notes.txt", "data-latest.db", "data-2023.db", ".data-20190101T000000Z.db.tmp-x"};
  // The copies are all made now, so only the stamps in their names tell which is oldest.
  for (const char* name : older) fs::copy_file(good, dir + "/backups/" + name);
  for (const char* name : others) std::ofstream(dir + "/backups/" + name) << "kept";

  // With the new copy there are four files of the pattern. Keeping two leaves the new one and that
  // of 2022, so those of 2021 and 2020 go.
  ToolRun run = runTool(dir, {"--backup-dir", "backups", "--keep", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto lines = messages(run);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_TRUE(lines[0].starts_with("备份完成: backups/data-2")) << lines[0];
  // Deletions are reported from the newer to the older, and the order is part of the check.
  EXPECT_EQ(lines[1], "删除旧备份: backups/data-20210101T000000Z.db");
  EXPECT_EQ(lines[2], "删除旧备份: backups/data-20200101T000000Z.db");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir + "/backups")) left.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so both lists are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  // The new name depends on the clock, so it is cut out of the log line. It has 24 characters:
  // "data-", a stamp of 16 such as 20200101T000000Z, and ".db".
  const std::string made = lines[0].substr(std::string("备份完成: backups/").size(), 24);
  std::vector<std::string> expected = {".data-20190101T000000Z.db.tmp-x",
                                       "data-20220101T000000Z.db",
                                       "data-2023.db",
                                       "data-latest.db",
                                       made,
                                       "notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(integrityOf(dir + "/backups/" + made), "ok");
  EXPECT_EQ(countsIn(dir + "/backups/" + made), (std::map<std::string, long long>{{"x", 7}, {"y", 9}}));

  // A directory that is missing is made, private to the user.
  run = runTool(dir, {"--backup-dir", "fresh", "--keep", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Compared for equality, so a single permission bit for group or others fails the test.
  EXPECT_EQ(fs::status(dir + "/fresh").permissions(), fs::perms::owner_all);
  // Counts every entry, hidden ones included, so a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/fresh"), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace e2e
