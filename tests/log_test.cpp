/*
 * Checks how log text is built, stamped and written. The first tests compare returned strings; the
 * later ones go through the real output, either by pointing fd 2 at a pipe or by running the call
 * in a child process that exits.
 */
#include "app/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tallybot {
namespace {

// formatText fills in % verbs, lineText puts a space between operands, and joinedText adds one
// only where neither neighbour is text: 1, 2, "x", 3 gives "1 2x3".
TEST(LogText, ThreeMessageStyles) {
  Error err{"boom"};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"formatted %d", formatText("工作协程 %d 处理消息", 3), "工作协程 3 处理消息"},
      {"formatted %s %v", formatText("增加群聊消息计数失败, group_id=%s: %v", std::string("c1"), err),
       "增加群聊消息计数失败, group_id=c1: boom"},
      {"formatted %%", formatText("警告：消息处理队列使用率超过80%% (%d/%d)", 81, 100),
       "警告：消息处理队列使用率超过80% (81/100)"},
      {"formatted missing operand", formatText("a %d b"), "a %!d(MISSING) b"},
      {"line style", lineText("读取错误:", err), "读取错误: boom"},
      {"line style single", lineText("心跳包发送成功"), "心跳包发送成功"},
      {"joined text+error", joinedText("连接失败：", err), "连接失败：boom"},
      {"joined two non-texts get a space", joinedText(1, 2, "x", 3), "1 2x3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LogLine, StampedWithLocalTimeAndOneLineEnd) {
  setenv("TZ", "UTC", 1);
  std::string line = stampLine("hello");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << line;
  // The stamp takes 20 characters: 10 for the date, 8 for the time and a space after each. A line
  // end is added only if the text lacks one.
  EXPECT_EQ(stampLine("already\n").substr(20), "already\n");
  EXPECT_EQ(stampLine("").substr(20), "\n");
}

// Captures what the logger writes to fd 2 while `fn` runs.
template <class Fn>
std::string captureStderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  // Leaves fd 2 as the pipe's only write end in this process, so restoring it later gives the
  // reader its end of file.
  close(fds[1]);
  std::string out;
  // Must drain while fn runs: a pipe holds a limited amount, and the 4000 lines of 324 bytes
  // logged below would block the writers.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  fn();
  // Has to come before the join, since the reader stops only once the write end is closed.
  dup2(saved, 2);
  close(saved);
  reader.join();
  close(fds[0]);
  return out;
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 500;
  std::string payload(300, 'x');
  std::string out = captureStderr([&] {
    // The threads are joined when this vector is destroyed, so every line is written before fd 2
    // is restored.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logf("t%d %s", t, payload);
      });
    }
  });
  std::istringstream in(out);
  std::string line;
  int count = 0;
  // One digit after t, so kThreads must not exceed 10.
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t\d x{300})");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogLine, FatalWritesTheLineAndExitsOne) {
  // The pattern spells out [0-9] because POSIX extended regular expressions have no \d.
  EXPECT_EXIT(fatal("数据库初始化失败:", Error{"cause"}), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 数据库初始化失败:cause\n$");
}

}  // namespace
}  // namespace tallybot
