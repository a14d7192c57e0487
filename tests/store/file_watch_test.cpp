// The moved-file checks, through the store: a deleted, renamed or replaced
// data.db is opened again at its path, whichever side notices first.
#include "store/file_watch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "is_ok.h"
#include "store_fixture.h"

using test_support::IsOk;

namespace tallybot {
namespace {

namespace fs = std::filesystem;

using FileWatchTest = StoreTest;

// An operator deletes data.db, renames it away or renames a backup over it
// while the bot runs. Whichever notices first (a read or a write), every later
// increment and read goes to the file the path names now; the batch that met
// the old file is run again there, nothing counted twice or lost.
TEST_F(FileWatchTest, AMovedOrReplacedFileIsOpenedAgainAtItsPath) {
  enum class Op { kDelete, kRename, kReplaceWithBackup };
  struct Case {
    const char* name;
    Op op;
    bool readFirst;
    std::int64_t before;  // the count at the path right after the operation
  };
  const Case cases[] = {
      {"delete, then write", Op::kDelete, false, 0},
      {"delete, then read", Op::kDelete, true, 0},
      {"rename, then write", Op::kRename, false, 0},
      {"rename, then read", Op::kRename, true, 0},
      {"backup renamed over it, then write", Op::kReplaceWithBackup, false, 4},
      {"backup renamed over it, then read", Op::kReplaceWithBackup, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    const std::string backup = (dir_ / "backup.db").string();
    fs::remove(backup);
    auto db = open();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(incrementGroupMessageCount(*db, "c").ok());
      if (i == 3) query("VACUUM INTO '" + backup + "'");
    }
    EXPECT_EQ(*getGroupMessageCount(*db, "c"), 10);  // leaves a pooled reader on the old file

    switch (c.op) {
      case Op::kDelete: fs::remove(path_); break;
      case Op::kRename: fs::rename(path_, dir_ / "data.db.old"); break;
      case Op::kReplaceWithBackup: fs::rename(backup, path_); break;
    }

    testing::internal::CaptureStderr();
    if (c.readFirst) {
      EXPECT_EQ(*getGroupMessageCount(*db, "c"), c.before);
    }
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 5; ++w) {
        workers.emplace_back([&] {
          for (int i = 0; i < 4; ++i) {
            if (!incrementGroupMessageCount(*db, "c").ok()) ++failed;
          }
        });
      }
    }
    const auto read = getGroupMessageCount(*db, "c");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, 0);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, c.before + 20);
    EXPECT_EQ(query("SELECT message_count FROM group_message_counts WHERE group_id = 'c'"),
              std::vector<std::string>{std::to_string(c.before + 20)});
    const std::string line = " 数据库文件已被移动或替换，已重新打开: " + path_ + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per move";
    EXPECT_EQ(db->stats().reopens, 1u);
    if (c.op == Op::kRename) {
      sqlite3* old = nullptr;
      sqlite3_open((dir_ / "data.db.old").c_str(), &old);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(old, "SELECT message_count FROM group_message_counts", -1, &st, nullptr);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(st, 0), 10) << "the renamed file is left as it was";
      sqlite3_finalize(st);
      sqlite3_close(old);
    }
    EXPECT_LE(db->openConnections(), 10);
  }
}

}  // namespace
}  // namespace tallybot
