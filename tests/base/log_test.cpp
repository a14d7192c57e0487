/*
 * Checks logging from the text of a message to the bytes that arrive on standard error. The text
 * tests call the formatting, escaping and stamping functions directly and compare strings. The
 * write tests put a pipe, socket or terminal in place of fd 2, log through the ordinary calls and
 * read the other end. Whether standard error is the journal is decided once in a process, so those
 * cases run a separate probe program. Since fd 2 belongs to the whole process, the helpers that
 * swap it keep a duplicate and put it back.
 */
#include "base/log.h"

#include "base/escape.h"

#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "stderr_capture.h"

using test_support::captureStderr;

namespace tallybot {
namespace {

// Repeats a piece of several bytes, which std::string's count constructor cannot do: 256 escaped
// line feeds are 512 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

// With a 3-byte character after it this makes 253 + 3 = 256 bytes, exactly the operand limit.
std::string a253() { return std::string(253, 'a'); }

// formatText fills in a format, lineText puts a space between its operands, and joinedText puts
// one only between neighbours that are both not text: 1, 2, "x", 3 gives "1 2x3". A missing
// operand shows up in the text as %!d(MISSING) instead of failing the call.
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

TEST(EscapeUntrusted, ByCodePointNeverByByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Some literals are split after a hex escape because \x takes in every hex digit that follows,
  // so a "b" right behind \x85 would become part of the number. The case with a NUL passes its
  // length, as the string would otherwise end there.
  const Case cases[] = {
      {"plain ASCII", "c1 group_id=42", "c1 group_id=42"},
      {"Chinese unchanged", "群聊消息计数+1，菜单", "群聊消息计数+1，菜单"},
      {"4-byte code point unchanged", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"backslash doubled", R"(a\nb\)", R"(a\\nb\\)"},
      {"line feed forging a line", "x\n2001/01/01 00:00:00 forged line", R"(x\n2001/01/01 00:00:00 forged line)"},
      {"carriage return, tab", "a\rb\tc", R"(a\rb\tc)"},
      {"NUL and other C0", std::string("a\0b\x01\x1f", 5), R"(a\x00b\x01\x1f)"},
      {"ESC sequence", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"DEL", "a\x7f", R"(a\x7f)"},
      {"C1 U+0085 and U+009B", "a\xC2\x85" "b\xC2\x9B", R"(a\u0085b\u009b)"},
      {"U+00A0 is not C1", "\xC2\xA0", "\xC2\xA0"},
      {"U+2028, U+2029", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
      {"bidi override U+202E, embedding U+202A", "\xE2\x80\xAE" "gnp.exe\xE2\x80\xAA", R"(\u202egnp.exe\u202a)"},
      {"bidi isolates U+2066, U+2069", "\xE2\x81\xA6" "x\xE2\x81\xA9", R"(\u2066x\u2069)"},
      {"U+202F and U+2065 are not bidi controls", "\xE2\x80\xAF\xE2\x81\xA5", "\xE2\x80\xAF\xE2\x81\xA5"},
      {"invalid bytes", "a\xFF\xFE" "b\x80", R"(a\xff\xfeb\x80)"},
      {"truncated sequence at the end", "\xE4\xB8", R"(\xe4\xb8)"},
      {"truncated sequence before ASCII", "\xE4\xB8" "a中", R"(\xe4\xb8a)" "中"},
      {"overlong slash C0 AF", "\xC0\xAF", R"(\xc0\xaf)"},
      {"overlong line feed E0 80 8A", "\xE0\x80\x8A", R"(\xe0\x80\x8a)"},
      {"surrogate ED A0 80", "\xED\xA0\x80", R"(\xed\xa0\x80)"},
      {"past U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeUntrusted(c.in), c.want);
  }
}

// What an operator reads for an operand: at most 256 raw bytes, cut where no
// code point is split, escaped, and the whole length when it was cut.
TEST(LogText, OperandsCutAt256RawBytes) {
  const std::string a256(256, 'a'), a255(255, 'a'), a254(254, 'a');
  struct Case {
    const char* name;
    std::string operand;
    std::string logged;
  };
  // The limit counts raw bytes and the escaping comes after, so 256 line feeds pass whole as 512
  // bytes. A 3-byte character behind 254 letters would end at byte 257 and is left out entirely.
  // Bytes of a broken sequence count singly, so E4 behind 255 letters still fits and B8 does not.
  const Case cases[] = {
      {"256 bytes whole", a256, a256},
      {"257 bytes cut", a256 + "b", a256 + "…(257 bytes)"},
      {"1 MiB chat id", std::string(1 << 20, 'x'), std::string(256, 'x') + "…(1048576 bytes)"},
      {"3-byte code point across the bound stays out", a254 + "中", a254 + "…(257 bytes)"},
      {"code point ending on the bound stays in", a253() + "中b", a253() + "中…(257 bytes)"},
      {"counted raw, escaped after: 256 line feeds whole", std::string(256, '\n'), repeat("\\n", 256)},
      {"257 line feeds", std::string(257, '\n'), repeat("\\n", 256) + "…(257 bytes)"},
      {"invalid bytes count one each", std::string(300, '\xff'), repeat("\\xff", 256) + "…(300 bytes)"},
      {"truncated sequence cut inside", a255 + "\xE4\xB8", a255 + "\\xe4…(257 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineText(c.operand), c.logged);
    EXPECT_EQ(lineText(Error{c.operand}), c.logged) << "an error's text likewise";
  }
}

// Two different operands never log the same text: the escaping reads back.
TEST(EscapeUntrusted, ReadsBackToExactlyTheBytes) {
  // Holds look-alikes on purpose: a real line feed, a backslash followed by n, and two backslashes
  // followed by n must give three different texts.
  const std::string operands[] = {
      "a\nb", R"(a\nb)", R"(a\\nb)", "\\", "\\x41", "\x1b[0m", std::string("\0\x7f\xff", 3),
      "\xC2\x85\xE2\x80\xA8\xE2\x80\xAE\xE2\x81\xA9", "群聊\\u4e2d", "\xED\xA0\x80", "",
  };
  for (const auto& x : operands) {
    SCOPED_TRACE(escapeUntrusted(x));
    EXPECT_EQ(unescapeLogged(escapeUntrusted(x)), x);
    for (const auto& y : operands) {
      // Compares addresses, not contents, so only an entry's comparison with itself is skipped;
      // two equal entries would fail the test.
      if (&x != &y) {
        EXPECT_NE(escapeUntrusted(x), escapeUntrusted(y));
      }
    }
  }
  // Text the escaper cannot have produced is refused instead of guessed at: a lone backslash, an
  // unknown letter, too few or wrong hex digits, and a surrogate, which is no character of its
  // own.
  for (const char* broken : {"a\\", R"(\q)", R"(\x4)", R"(\u12)", R"(\xzz)", R"(\ud800)"}) {
    EXPECT_FALSE(unescapeLogged(broken).has_value()) << broken;
  }
}

TEST(LogLine, NeverOver4KiB) {
  setenv("TZ", "UTC", 1);
  const std::string huge(1 << 20, 'x');
  std::string five = stampLine(formatText("%s %s %s %s %s", huge, huge, huge, huge, huge));
  // The stamp with its space takes 20 bytes, each operand 256 plus an 18-byte mark, then come four
  // spaces and the line end: 20 + 5 × 274 + 4 + 1 = 1395, well below the line limit.
  EXPECT_EQ(five.size(), 20 + 5 * (256 + std::string("…(1048576 bytes)").size()) + 4 + 1)
      << "five cut operands fit";

  // Cutting operands alone does not bound a line, because escaping makes them grow. Each operand
  // is cut to 256 bytes, which become 1024, plus a 15-byte mark; four of these and three spaces
  // make 4159. That is the length the mark reports, without stamp and line end.
  std::string escapedWide = stampLine(lineText(std::string(1000, '\x01'), std::string(1000, '\x01'),
                                               std::string(1000, '\x01'), std::string(1000, '\x01')));
  EXPECT_EQ(escapedWide.size(), kMaxLineBytes);
  EXPECT_TRUE(escapedWide.ends_with("…(line of 4159 bytes)\n")) << escapedWide.substr(escapedWide.size() - 40);

  // 21 bytes go to the stamp and the line end, so this is the longest text that passes uncut: 4096
  // - 21 = 4075.
  const std::string fits(kMaxLineBytes - 21, 'y');
  EXPECT_EQ(stampLine(fits).substr(20), fits + "\n");
  // One byte more makes 4076 and brings in the cut. The mark takes its room from the text, so the
  // line still ends at exactly 4096 bytes.
  std::string over = stampLine(fits + "y");
  EXPECT_EQ(over.size(), kMaxLineBytes);
  EXPECT_TRUE(over.ends_with("y…(line of 4076 bytes)\n"));

  // Cut between code points: nothing but whole characters before the mark.
  std::string chinese;
  for (int i = 0; i < 2000; ++i) chinese += "群";
  std::string cut = stampLine(chinese);
  EXPECT_LE(cut.size(), kMaxLineBytes);
  // Dropping a 3-byte character that does not fit leaves at most two bytes unused; a shorter line
  // would have lost more than it had to.
  EXPECT_GT(cut.size(), kMaxLineBytes - 3);
  std::string body = cut.substr(20, cut.find("…(line of") - 20);
  // The text holds nothing but 3-byte characters, so a remainder here would mean that one was
  // split.
  EXPECT_EQ(body.size() % 3, 0u);
  EXPECT_TRUE(cut.ends_with("…(line of 6000 bytes)\n"));
}

TEST(LogText, OperandsAreEscapedFormatsAreNot) {
  const std::string forged = "x\n2001/01/01 00:00:00 forged line";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // A line feed written in the format stays a real one, while a tab passed as an operand becomes
  // the two characters \t. Error texts and single characters are operands too and get the same
  // escaping.
  const Case cases[] = {
      {"formatted %s", formatText("群聊消息计数+1, group_id=%s", forged),
       R"(群聊消息计数+1, group_id=x\n2001/01/01 00:00:00 forged line)"},
      {"formatted %v error", formatText("a %v", Error{"bad\r\x1b[2J"}), R"(a bad\r\x1b[2J)"},
      {"format text kept", formatText("line\n%s", std::string("\t")), "line\n\\t"},
      {"line style error", lineText("读取错误:", Error{"websocket: close 1000 (normal): a\nb"}),
       R"(读取错误: websocket: close 1000 (normal): a\nb)"},
      {"joined", joinedText("连接失败：", Error{"\xE2\x80\xA8"}), R"(连接失败：\u2028)"},
      {"char operand", lineText('\n'), R"(\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LogLine, StampedWithLocalTimeAndOneLineEnd) {
  setenv("TZ", "UTC", 1);
  std::string line = stampLine("hello");
  // regex_match must cover the whole string, so a second line end or anything after it fails. Only
  // the shape of the time is checked, not its value.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << line;
  // A text that already ends its line gets no second line end, and an empty text still makes a
  // complete line.
  EXPECT_EQ(stampLine("already\n").substr(20), "already\n");
  EXPECT_EQ(stampLine("").substr(20), "\n");
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 500;
  // Stays under the 256-byte operand limit, so each payload is logged whole and the x{250} in the
  // pattern can match.
  std::string payload(250, 'x');
  std::string out = captureStderr([&] {
    // Destroyed at the end of the lambda, which joins the threads, so every line is written before
    // the capture stops.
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
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t\d x{250})");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
  }
  // The pattern catches mixed lines, the count lost ones: 8 × 500 = 4000.
  EXPECT_EQ(count, kThreads * kLines);
}

// Standard error as a SOCK_SEQPACKET socket: each write(2) arrives as one packet,
// so the test sees exactly where the writes began and ended.
std::vector<std::string> capturePerWrite(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::vector<std::string> packets;
  // Reads while the body still writes; otherwise a full socket buffer would block the writer and
  // the test would hang.
  std::jthread reader([&] {
    // Must be larger than the longest write: a packet socket throws away whatever part of a packet
    // does not fit the buffer.
    std::string buf(1 << 16, '\0');
    for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) packets.emplace_back(buf.data(), n);
  });
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // The body has to join its own threads before it returns, because their later lines would go to
  // the restored standard error and be missing here.
  body();
  ::dup2(saved, STDERR_FILENO);  // the last write end closes: the reader sees the end
  ::close(saved);
  // The reader fills packets without a lock, so it has to be finished before the vector is
  // returned.
  reader.join();
  ::close(fds[0]);
  return packets;
}

TEST(LogBatch, WholeLinesInOrderFewestWritesNeverOverPipeBuf) {
  setenv("TZ", "UTC", 1);
  constexpr int kBatchLines = 300, kOtherLines = 400;
  const std::string longest(kMaxLineBytes - 21, 'L');  // a line of exactly kMaxLineBytes
  std::size_t batchWrites = 0;
  auto packets = capturePerWrite([&] {
    // Logs single lines while the batch is being filled and flushed. It is joined at the end of
    // the lambda, so all its lines fall within the capture.
    std::jthread other([] {
      for (int i = 0; i < kOtherLines; ++i) logf("other %d", i);
    });
    LogBatch lines;
    for (int i = 0; i < kBatchLines; ++i) {
      // Lengths from 0 to 96 bytes make the lines meet the write limit at changing offsets.
      lines.addf("batch %d %s", i, std::string(static_cast<std::size_t>(i % 97), 'b'));
      if (i == 150) lines.add(longest);
    }
    lines.flush();
    // Read after the flush, so that the last, partly filled write is counted too.
    batchWrites = lines.writes();
  });

  std::size_t batchBytes = 0;
  int nextBatch = 0, nextOther = 0;
  std::size_t packetsWithBatch = 0;
  // Group 2 is set for a numbered batch line and group 3 for a line of the other thread; the long
  // line of L sets neither, which is how the branches below tell them apart.
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (batch (\d+) b*|other (\d+)|L+)\n)");
  for (const auto& p : packets) {
    ASSERT_LE(p.size(), LogBatch::kMaxWriteBytes);
    // A write that ends in a line end, followed by one that starts with a stamp, shows that no
    // line is spread over two writes.
    ASSERT_TRUE(p.ends_with('\n'));
    bool hasBatch = false, hasOther = false;
    std::istringstream in(p);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      std::string withEnd = line + "\n";
      ASSERT_TRUE(std::regex_match(withEnd, m, shape)) << line.substr(0, 60);
      if (m[2].matched) {
        EXPECT_EQ(std::stoi(m[2]), nextBatch++) << "the batch's lines keep their order";
        hasBatch = true;
      } else if (m[3].matched) {
        EXPECT_EQ(std::stoi(m[3]), nextOther++);
        hasOther = true;
      } else {
        // The long line was added right after number 150, so 151 must be the next one due.
        EXPECT_EQ(nextBatch, 151) << "the longest line keeps its place";
        hasBatch = true;
      }
    }
    EXPECT_FALSE(hasBatch && hasOther) << "another thread's line inside a batch's write";
    if (hasBatch) {
      ++packetsWithBatch;
      batchBytes += p.size();
    }
  }
  EXPECT_EQ(nextBatch, kBatchLines);
  EXPECT_EQ(nextOther, kOtherLines);
  // The batch's own count must agree with the packets that really arrived.
  EXPECT_EQ(packetsWithBatch, batchWrites);
  // Greedy filling wastes less than one line a write: at most twice the ideal.
  EXPECT_LE(batchWrites, 2 * (batchBytes / LogBatch::kMaxWriteBytes + 1));
  EXPECT_GE(batchWrites, 3u) << "the line of 4096 bytes went alone";
}

TEST(LogBatch, NothingHeldAfterFlushOrDestruction) {
  // Two packets are due in all: the flushes with nothing held write nothing, and the scoped batch
  // writes its line when it is destroyed, without a flush.
  auto packets = capturePerWrite([] {
    LogBatch lines;
    lines.flush();  // empty: no write
    lines.add("one");
    lines.flush();
    lines.flush();
    { LogBatch scoped; scoped.add("two"); }
  });
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0].ends_with(" one\n"));
  EXPECT_TRUE(packets[1].ends_with(" two\n"));
}

TEST(LogLine, FatalWritesTheLineAndExitsOne) {
  // fatal() ends the process, so EXPECT_EXIT runs it in a child and checks that child's exit code
  // and standard error. The pattern has no space before "cause": the operands are joined, not
  // spaced.
  EXPECT_EXIT(fatal("数据库初始化失败:", Error{"cause"}), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 数据库初始化失败:cause\n$");
}

// ---- priorities, on the journal only

TEST(LogLine, PriorityPrefixOnlyOnTheJournal) {
  setenv("TZ", "UTC", 1);
  // As long as a whole line before the stamp is added, so it is certain to be cut.
  const std::string longMessage(kMaxLineBytes, 'y');
  struct Case {
    const char* name;
    LogPriority priority;
    bool journal;
    std::string prefix;
  };
  // The digits are the syslog levels: 3 for an error, 4 for a warning, 6 for information.
  const Case cases[] = {
      {"err on the journal", LogPriority::kErr, true, "<3>"},
      {"warning on the journal", LogPriority::kWarning, true, "<4>"},
      {"info on the journal", LogPriority::kInfo, true, "<6>"},
      {"err elsewhere", LogPriority::kErr, false, ""},
      {"warning elsewhere", LogPriority::kWarning, false, ""},
      {"info elsewhere", LogPriority::kInfo, false, ""},
  };
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether this is the journal is passed in here, so both answers can be tested in one process.
    const std::string line = stampLine("hello", c.priority, c.journal);
    ASSERT_TRUE(line.starts_with(c.prefix)) << line;
    EXPECT_TRUE(std::regex_match(line.substr(c.prefix.size()), stamped)) << line;
    // The journal strips the prefix: what is left is the line as anywhere else, cut lines too.
    EXPECT_EQ(stampLine(longMessage, c.priority, c.journal).substr(c.prefix.size() + 20),
              stampLine(longMessage).substr(20));
  }
}

// Gives "device:inode" in decimal, the form systemd uses in JOURNAL_STREAM to name the stream it
// connected.
std::string deviceInode(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs log_probe with standard error on `errWrite` and JOURNAL_STREAM as
// given; what arrived at `errRead`, and its exit status.
std::pair<std::string, int> runProbe(int errRead, int errWrite, const std::optional<std::string>& journalStream) {
  // The probe gets this environment and nothing else, so a JOURNAL_STREAM set for the test run
  // itself cannot reach it.
  std::vector<std::string> env{"TZ=UTC"};
  if (journalStream) env.push_back("JOURNAL_STREAM=" + *journalStream);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must therefore stay unchanged until the
  // child has called execve. The list has to end with a null pointer.
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  char probe[] = TALLYBOT_LOG_PROBE;
  char* argv[] = {probe, nullptr};
  // Everything that allocates is done before the fork; the child only makes system calls and
  // leaves with 127 if the probe cannot be started. Its copy on fd 2 stays open across execve,
  // while the close-on-exec originals go.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errWrite, STDERR_FILENO);
    ::execve(probe, argv, envp.data());
    ::_exit(127);
  }
  ::close(errWrite);
  std::string out;
  char buf[4096];
  // Ends only once all write ends are closed, which is why the parent gives up its own first.
  // Reading before waitpid also keeps a probe with much output from blocking on a full stream
  // while the parent waits for it.
  for (ssize_t n; (n = ::read(errRead, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(errRead);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
  return {out, status};
}

// The journal check as the logger makes it, once, in a process of its own:
// each line (a batch's too) carries its priority only when JOURNAL_STREAM
// names standard error itself.
TEST(LogJournal, EachLineCarriesItsPriorityOnlyWhenStandardErrorIsTheJournal) {
  // The probe's messages in the order it logs them; prefixes has the matching priority at the same
  // index, so a change in the probe means changing both.
  const std::vector<std::string> messages{"info 6",       "warning 4",   "err 3", "batch info",
                                          "batch err 3", "batch warning", "fatal"};
  const std::vector<std::string> prefixes{"<6>", "<4>", "<3>", "<6>", "<3>", "<4>", "<3>"};
  enum class Value { kItself, kAnother, kMalformed, kUnset };
  struct Case {
    const char* name;
    bool socket;  // systemd's journal stream is a socket
    Value value;
    bool prefixed;
  };
  const Case cases[] = {
      {"JOURNAL_STREAM names standard error, a socket", true, Value::kItself, true},
      {"JOURNAL_STREAM names standard error, a pipe", false, Value::kItself, true},
      {"JOURNAL_STREAM names another stream (standard output's)", true, Value::kAnother, false},
      {"JOURNAL_STREAM malformed", true, Value::kMalformed, false},
      {"no JOURNAL_STREAM (a terminal, a pipe)", false, Value::kUnset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2], other[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    std::optional<std::string> value;
    // Taken from the write end, since that is what becomes the probe's fd 2; a duplicate keeps the
    // device and inode. The two ends of a socket pair have different inodes.
    if (c.value == Value::kItself) value = deviceInode(fds[1]);
    if (c.value == Value::kAnother) value = deviceInode(other[1]);
    // The right numbers with a letter behind them: a reader that stopped at the first non-digit
    // would wrongly accept this.
    if (c.value == Value::kMalformed) value = deviceInode(fds[1]) + "x";
    // runProbe closes both descriptors of fds, so only the other pair is left to close here.
    auto [out, status] = runProbe(fds[0], fds[1], value);
    ::close(other[0]);
    ::close(other[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the fatal line's exit; status " << status;

    std::istringstream in(out);
    std::size_t i = 0;
    for (std::string line; std::getline(in, line); ++i) {
      ASSERT_LT(i, messages.size()) << line;
      const std::string prefix = c.prefixed ? prefixes[i] : "";
      ASSERT_TRUE(line.starts_with(prefix)) << line;
      EXPECT_TRUE(std::regex_match(line.substr(prefix.size()), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                                                                          messages[i])))
          << line;
    }
    // Catches an output that stops early, which the loop alone would let pass.
    EXPECT_EQ(i, messages.size()) << out;
  }
}

// ---- a standard error that cannot take the lines

// fd 2 on a descriptor for the scope of a test case.
class StderrOn {
 public:
  // The duplicate is made in the initializer, before the body replaces fd 2; after that the old
  // stream could no longer be reached. The descriptor passed in still belongs to the caller, who
  // closes it.
  explicit StderrOn(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrOn() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrOn(const StderrOn&) = delete;
  StderrOn& operator=(const StderrOn&) = delete;

 private:
  int saved_;
};

// What the reader end holds now, without waiting.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[65536];
  // With O_NONBLOCK set, an empty stream makes read return -1 instead of waiting, and that ends
  // the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A write that fails is dropped at once, and a full non-blocking stream is
// waited for once, not for every line: before this, logging could not be
// shown to go on whatever standard error became.
TEST(LogWrite, LinesThatCannotBeWrittenAreDroppedWithoutHoldingUpTheCaller) {
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);  // as the bot does; EPIPE remains
  // About 126 bytes a line, so some 500 kB in all: far more than the 64 KiB a Linux pipe holds by
  // default, so the unread streams fill up long before the end.
  constexpr int kLines = 4000;
  const std::string payload(100, 'x');
  struct Stream {
    int write = -1;  // becomes fd 2
    int read = -1;   // the reader that never reads, kept open; -1 when gone
  };
  struct Case {
    const char* name;
    std::function<Stream()> open;
    int error;  // what a write gives once the lines are through
  };
  const Case cases[] = {
      {"a terminal that hung up (EIO)",
       [] {
         const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(master, 0);
         EXPECT_EQ(::grantpt(master), 0);
         EXPECT_EQ(::unlockpt(master), 0);
         // The slave has to be opened while the master is still there to name it. Closing the
         // master afterwards is the hang-up, and writes to the slave then give EIO.
         const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
         ::close(master);
         return Stream{slave, -1};
       },
       EIO},
      {"a pipe whose reader is gone (EPIPE)",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         ::close(fds[0]);
         return Stream{fds[1], -1};
       },
       EPIPE},
      {"a full disk (ENOSPC)", [] { return Stream{::open("/dev/full", O_WRONLY | O_CLOEXEC), -1}; }, ENOSPC},
      {"a non-blocking pipe nobody reads (EAGAIN)",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
         // The read end is handed back open: with it closed, writes would give EPIPE and not the
         // EAGAIN this case is about.
         return Stream{fds[1], fds[0]};
       },
       EAGAIN},
      {"a non-blocking stream socket nobody reads, as the journal's (EAGAIN)",
       [] {
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
         return Stream{fds[1], fds[0]};
       },
       EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream stream = c.open();
    ASSERT_GE(stream.write, 0);
    std::string after;
    const auto began = std::chrono::steady_clock::now();
    {
      StderrOn redirected(stream.write);
      // Half of the lines go out one by one and half through a batch, so both ways of writing meet
      // the failing stream.
      for (int i = 0; i < kLines / 2; ++i) logf("%s %d", payload, i);
      LogBatch lines;
      for (int i = kLines / 2; i < kLines; ++i) lines.addf(LogPriority::kErr, "%s %d", payload, i);
      lines.flush();
      // Cleared so that an error left by the logging above cannot pass for the result of the write
      // below.
      errno = 0;
      const std::string probe(PIPE_BUF, 'p');  // all or nothing on a pipe
      EXPECT_EQ(::write(STDERR_FILENO, probe.data(), probe.size()), -1)
          << "the stream took every line: the case proves nothing";
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      if (stream.read >= 0) {
        // Room again: the next line goes through whole, on a line of its own.
        drain(stream.read);
        logln("after");
        after = drain(stream.read);
      }
    }
    // With 4000 lines, waiting 100 ms for each would take 400 seconds; the limit of 10 leaves room
    // for a slow machine and still tells the two apart.
    const auto took = std::chrono::steady_clock::now() - began;
    // A wait for every line would take kLines × 100 ms.
    EXPECT_LT(took, std::chrono::seconds(10));
    if (stream.read >= 0) {
      // The optional line end in front allows for one that closes a line cut short when the stream
      // filled up.
      EXPECT_TRUE(std::regex_match(after, std::regex(R"(\n?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after\n)"))) << after;
      ::close(stream.read);
    }
    ::close(stream.write);
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace tallybot
