// One fuzz target = one function from bytes to nothing that must neither crash
// nor break its stated property. Under libFuzzer (the fuzz preset) the macro
// makes it LLVMFuzzerTestOneInput; in the normal build it registers the
// function by name, so a test replays the kept corpus through the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tallybot::fuzz {

using TargetFn = void (*)(std::string_view data);

struct Target {
  const char* name;
  TargetFn fn;
};

// Replay build only (defined in the replay test).
bool registerTarget(const char* name, TargetFn fn);

// A broken property is a crash with a reason, as libFuzzer and the replay test both see it.
inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
  }
}

// The input cut at NUL bytes into at most `max` fields (the last one keeps any further NULs).
inline std::vector<std::string_view> splitFields(std::string_view data, std::size_t max) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < max) {
    std::size_t nul = data.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  fields.push_back(data);
  return fields;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode table
// 3-7), 0 when there is none. Written from the table on purpose, apart from the
// code under test.
inline std::size_t wellFormedLength(std::string_view s) {
  struct Row {
    unsigned char first_lo, first_hi;
    unsigned char second_lo, second_hi;
    int length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  if (s.empty()) return 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (const Row& r : kRows) {
    if (at(0) < r.first_lo || at(0) > r.first_hi) continue;
    if (r.length == 1) return 1;
    if (s.size() < static_cast<std::size_t>(r.length)) return 0;
    if (at(1) < r.second_lo || at(1) > r.second_hi) return 0;
    for (int i = 2; i < r.length; ++i) {
      if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return static_cast<std::size_t>(r.length);
  }
  return 0;
}

inline bool isWellFormedUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = wellFormedLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace tallybot::fuzz

#ifdef TALLYBOT_LIBFUZZER
#define TALLYBOT_FUZZ_TARGET(name)                                                      \
  static void fuzzOne(std::string_view data);                                           \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) { \
    fuzzOne(std::string_view(reinterpret_cast<const char*>(bytes), size));              \
    return 0;                                                                           \
  }                                                                                     \
  static void fuzzOne(std::string_view data)
#else
#define TALLYBOT_FUZZ_TARGET(name)                                                          \
  static void fuzzOne(std::string_view data);                                               \
  [[maybe_unused]] static const bool kRegistered = ::tallybot::fuzz::registerTarget(#name, &fuzzOne); \
  static void fuzzOne(std::string_view data)
#endif
