// What escaping every operand costs the logger's busiest lines: a count line
// with an ordinary chat id, with a Chinese one, and with one full of escapes.
#include <benchmark/benchmark.h>

#include <string>

#include "base/escape.h"
#include "base/log.h"

namespace {

void countLine(benchmark::State& state, std::string chatId) {
  for (auto _ : state) {
    std::string line = tallybot::formatText("群聊消息计数+1, group_id=%s", chatId);
    benchmark::DoNotOptimize(line);
  }
}

// The same line built without escaping, for comparison.
void countLineRaw(benchmark::State& state) {
  std::string chatId = "c8f3a1d2e4b5";
  for (auto _ : state) {
    std::string line = "群聊消息计数+1, group_id=";
    line.append(chatId);
    benchmark::DoNotOptimize(line);
  }
}

void escapeLong(benchmark::State& state, std::string unit) {
  std::string text;
  while (text.size() < 4096) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(tallybot::escapeUntrusted(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(countLineRaw);
BENCHMARK_CAPTURE(countLine, ascii_id, std::string("c8f3a1d2e4b5"));
BENCHMARK_CAPTURE(countLine, chinese_id, std::string("技术交流群"));
BENCHMARK_CAPTURE(countLine, hostile_id, std::string("x\n\x1b[31m\xff\xe2\x80\xa8"));
BENCHMARK_CAPTURE(escapeLong, ascii_4k, std::string("abcdefgh"));
BENCHMARK_CAPTURE(escapeLong, chinese_4k, std::string("群聊消息"));

BENCHMARK_MAIN();
