// The process-wide logger. Every line goes to standard error as one write(2):
// "YYYY/MM/DD HH:MM:SS " + message + "\n" (the line end only when missing).
// The time stamp is taken before the line waits for the lock.
//
// Three ways to build a message, mirroring what each log line asks for:
//   logf("工作协程 %d 处理消息", id)   formatted: %d %s %v, %% for a percent sign
//   logln("读取错误:", err)            line style: operands joined by single spaces
//   logJoined("连接失败：", err)        joined: no separator, except a space between
//                                      two adjacent operands that are both not texts
//
// Each line has a priority, info unless the call names another first:
//   logln(LogPriority::kErr, "读取错误:", err)
//   logJoined(LogPriority::kWarning, "计数暂停，稍后重试: ", cause)
// err for failures and losses (every fatal line is one), warning for what
// needs a look before anything is lost, info for the ordinary course (the
// lines of each message). Only the journal sees it (LogPriority below).
//
// Operands often carry network text (chat ids, close reasons, API messages), so
// every text operand is cut to kMaxOperandBytes and escaped (base/escape.h): no
// operand can end the line, start a forged one, reach the terminal as a control
// sequence or fill the disk. The format strings and the line end are ours and
// are written as they are. No line is longer than kMaxLineBytes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/escape.h"

namespace tallybot {

// syslog's numbers, as sd-daemon.h's SD_ERR, SD_WARNING and SD_INFO. When
// standard error is the journal's stream (JOURNAL_STREAM names fd 2), every
// line starts with "<N>", which journald takes as the line's priority and
// strips: the journal's message is the line as written anywhere else, where
// nothing is added. journald's rate limit counts each priority apart, so a
// flood of info lines never drops an err line.
enum class LogPriority : int {
  kErr = 3,      // a failure or a loss: nothing more will come of it by itself
  kWarning = 4,  // needs a look, nothing lost yet: counting held, a full queue, a config warning
  kInfo = 6,     // the ordinary course: a message handled, counted, a heartbeat
};

namespace logdetail {

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

inline void append(std::string& out, std::string_view s) { appendOperand(out, s); }
inline void append(std::string& out, const Error& e) { appendOperand(out, e.text); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append(std::string& out, I v) {
  out.append(std::to_string(v));
}
inline void append(std::string& out, char c) { appendEscaped(out, std::string_view(&c, 1)); }

template <class T>
void appendAny(std::string& out, const T& v) {
  if constexpr (TextLike<T>) {
    append(out, std::string_view(v));
  } else {
    append(out, v);
  }
}

// Appends the argument with index `i` of the pack.
template <class... A>
bool appendNth(std::string& out, std::size_t i, const A&... args) {
  std::size_t k = 0;
  bool found = false;
  ((k++ == i ? (appendAny(out, args), found = true) : false), ...);
  return found;
}

}  // namespace logdetail

// printf-style formatting limited to %d, %s, %v and %%.
template <class... A>
std::string formatText(std::string_view fmt, const A&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(A));
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (!logdetail::appendNth(out, next++, args...)) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
  return out;
}

template <class... A>
std::string lineText(const A&... args) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), first = false, logdetail::appendAny(out, args)), ...);
  return out;
}

template <class... A>
std::string joinedText(const A&... args) {
  std::string out;
  bool prevNonText = false;
  (
      [&] {
        constexpr bool isText = logdetail::TextLike<A>;
        if (!isText && prevNonText) out.push_back(' ');
        logdetail::appendAny(out, args);
        prevNonText = !isText;
      }(),
      ...);
  return out;
}

// A whole line, time stamp and line end included, is cut to this; a line
// that long is already past what an operator reads.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Writes one complete line. Safe from any thread. A write that fails (a
// terminal hung up, a full disk, a closed pipe) drops the line; a non-blocking
// standard error that stays full is waited for at most kFullStreamWait, then
// lines are dropped without waiting until one goes through again: logging
// never holds up the work it reports. A blocking standard error is written as
// any program writes it: the journal's own pace holds the line back.
void writeLogLine(std::string_view message);
void writeLogLine(LogPriority priority, std::string_view message);

inline constexpr std::chrono::milliseconds kFullStreamWait{100};

// Whether lines carry their priority: standard error was the journal's stream
// when the first line was written. Fixed for the process's life.
bool logsToJournal();

// Lines built back to back on one thread, written with as few write(2) calls
// as the pipe's atomic size allows: each call holds whole lines, at most
// PIPE_BUF bytes, under the logger's lock, so no other thread's line lands
// inside it. Each line keeps the time it was added at. Flush before anything
// that may wait: what sits here is lost if the process dies.
class LogBatch {
 public:
  static constexpr std::size_t kMaxWriteBytes = 4096;  // PIPE_BUF on Linux

  LogBatch() = default;
  ~LogBatch() { flush(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Each line keeps its own priority.
  void add(std::string_view message) { add(LogPriority::kInfo, message); }
  void add(LogPriority priority, std::string_view message);
  template <class... A>
  void addf(std::string_view fmt, const A&... args) {
    add(LogPriority::kInfo, formatText(fmt, args...));
  }
  template <class... A>
  void addf(LogPriority priority, std::string_view fmt, const A&... args) {
    add(priority, formatText(fmt, args...));
  }
  // One write(2) of what is held; nothing when empty.
  void flush();
  // How many write(2) calls the batch has made (for tests and benchmarks).
  std::size_t writes() const { return writes_; }

 private:
  std::string pending_;
  std::size_t writes_ = 0;
};

// Writes the line at err, then ends the process with status 1 at once (no
// clean-up).
[[noreturn]] void writeFatalLine(std::string_view message);

// Builds the stamped line without writing it (exposed for tests): "<N>" first
// when `journal`. A message that would make the line longer than kMaxLineBytes
// (the prefix aside) is cut on a code point and ends in "…(line of N bytes)",
// N being the message's own length.
std::string stampLine(std::string_view message, LogPriority priority = LogPriority::kInfo, bool journal = false);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  writeLogLine(formatText(fmt, args...));
}
template <class... A>
void logf(LogPriority priority, std::string_view fmt, const A&... args) {
  writeLogLine(priority, formatText(fmt, args...));
}
template <class... A>
void logln(const A&... args) {
  writeLogLine(lineText(args...));
}
template <class... A>
void logln(LogPriority priority, const A&... args) {
  writeLogLine(priority, lineText(args...));
}
template <class... A>
void logJoined(const A&... args) {
  writeLogLine(joinedText(args...));
}
template <class... A>
void logJoined(LogPriority priority, const A&... args) {
  writeLogLine(priority, joinedText(args...));
}
template <class... A>
[[noreturn]] void fatalf(std::string_view fmt, const A&... args) {
  writeFatalLine(formatText(fmt, args...));
}
template <class... A>
[[noreturn]] void fatal(const A&... args) {
  writeFatalLine(joinedText(args...));
}

}  // namespace tallybot
