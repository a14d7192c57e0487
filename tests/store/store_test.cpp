// The store's facade: the schema, the named operations, the engine's error
// texts and the directory's lock. Each room has its file beside this one.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "is_ok.h"
#include "store/directory_lock.h"
#include "store_fixture.h"

using test_support::IsOk;

namespace tallybot {
namespace {

namespace fs = std::filesystem;

// Drives the store through its public calls and checks the result from outside. Tests open
// data.db, count messages and read them back, then look at the file with query, which uses a
// connection of its own. Failing opens are provoked by what a test puts at the path beforehand.
// The directory lock is taken separately from the database and lasts as long as its result is
// held.
TEST_F(StoreTest, FreshFileGetsExactlyTheTableAndIndex) {
  auto db = open();
  // Descending type puts the table before the indexes; by name idx_updated_at comes before the
  // sqlite_autoindex entry, so it is row 1.
  auto schema = query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type DESC, name");
  ASSERT_EQ(schema.size(), 3u);  // table, its primary-key autoindex, our index
  EXPECT_EQ(schema[0],
            "table|group_message_counts|group_message_counts|CREATE TABLE group_message_counts (\n"
            "    group_id TEXT PRIMARY KEY,\n"
            "    message_count INTEGER NOT NULL DEFAULT 0,\n"
            "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
            ")");
  EXPECT_EQ(schema[1],
            "index|idx_updated_at|group_message_counts|CREATE INDEX idx_updated_at ON "
            "group_message_counts(updated_at)");
  // WAL mode would be recorded in the file and show on this new connection too.
  EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

// The inner scope closes the first database, so the counts read after it come from the file.
TEST_F(StoreTest, CountsPerChatAndSurviveARestart) {
  {
    auto db = open();
    auto none = getGroupMessageCount(*db, "never");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);

    EXPECT_TRUE(incrementGroupMessageCount(*db, "c1").ok());
    EXPECT_EQ(*getGroupMessageCount(*db, "c1"), 1);
    EXPECT_TRUE(incrementGroupMessageCount(*db, "c1").ok());
    EXPECT_TRUE(incrementGroupMessageCount(*db, "").ok());
    // Spliced into the SQL, this id would end its string early; the count of 1 after the restart
    // shows it was stored whole.
    EXPECT_TRUE(incrementGroupMessageCount(*db, "it's; DROP TABLE group_message_counts;--").ok());
    EXPECT_EQ(*getGroupMessageCount(*db, "c1"), 2);
    EXPECT_EQ(*getGroupMessageCount(*db, ""), 1);
  }
  auto db = open();
  EXPECT_EQ(*getGroupMessageCount(*db, "c1"), 2);
  EXPECT_EQ(*getGroupMessageCount(*db, "it's; DROP TABLE group_message_counts;--"), 1);
  auto rows = query("SELECT group_id, message_count, updated_at IS NOT NULL FROM group_message_counts ORDER BY group_id");
  ASSERT_EQ(rows.size(), 3u);
  // Empty id, count 1, time set: query joins columns with a bar, and the empty id sorts first.
  EXPECT_EQ(rows[0], "|1|1");
  EXPECT_EQ(rows[1], "c1|2|1");
}

TEST_F(StoreTest, UnopenableFileIsAConnectionTestError) {
  fs::create_directory(path_);  // root ignores file modes; a directory cannot be opened
  auto db = InitSQLite(path_);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text, "数据库连接测试失败: unable to open database file (14)");
}

// The junk lacks SQLite's file header. SQLite reads the file only on first use, so the connection
// test or the table creation may be the one to meet error 26; both prefixes pass.
TEST_F(StoreTest, CorruptFileIsASchemaOrTestError) {
  {
    FILE* f = fopen(path_.c_str(), "wb");
    std::string junk(4096, 'x');
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }
  auto db = InitSQLite(path_);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().text.find("file is not a database (26)"), std::string::npos) << db.error().text;
  EXPECT_TRUE(db.error().text.rfind("数据库连接测试失败: ", 0) == 0 ||
              db.error().text.rfind("建表时出现错误: ", 0) == 0)
      << db.error().text;
}

TEST(SqliteCause, FormatsStandardTextMessageCodeAndBusySuffix) {
  struct Case {
    int code;
    const char* message;
    const char* want;
  };
  // A message equal to the standard text is not repeated; a different one follows it after a
  // colon. The name is added for plain code 5 but not for the extended code 517, which is 5 + 2 *
  // 256.
  const Case cases[] = {
      {SQLITE_BUSY, "database is locked", "database is locked (5) (SQLITE_BUSY)"},
      {SQLITE_BUSY, "other detail", "database is locked: other detail (5) (SQLITE_BUSY)"},
      {SQLITE_BUSY_SNAPSHOT, "database is locked", "database is locked (517)"},
      {SQLITE_ERROR, "no such table: x", "SQL logic error: no such table: x (1)"},
      {SQLITE_CANTOPEN, "unable to open database file", "unable to open database file (14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sqliteCause(c.code, c.message), c.want);
  }
}

TEST_F(StoreTest, TheDirectoryIsLockedForOneHolderAtATime) {
  {
    auto first = lockDirectory(dir_.string());
    ASSERT_THAT(first, IsOk());
    // Refused even within one process, so the holder named in the text is the test's own pid.
    auto second = lockDirectory(dir_.string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "数据目录已被另一个实例占用: another tallybot holds the lock on " + dir_.string() +
                                       " (pid " + std::to_string(::getpid()) + ")");
    auto db = open();  // the store and other readers of data.db are not in its way
    EXPECT_TRUE(incrementGroupMessageCount(*db, "c").ok());
    EXPECT_EQ(query("SELECT message_count FROM group_message_counts"), std::vector<std::string>{"1"});
  }
  auto again = lockDirectory(dir_.string());
  EXPECT_THAT(again, IsOk()) << "released with its holder";

  // A lock that cannot be tried has another prefix and the system's reason, which tells it apart
  // from one already held.
  auto missing = lockDirectory((dir_ / "nowhere").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "数据目录加锁失败: " + (dir_ / "nowhere").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tallybot
