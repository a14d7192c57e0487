// What data.db holds, read as an operator would: read-only, waiting out a
// writer's lock for a while. Shared by the tests, the benchmarks and the demo.
#pragma once

#include <string>
#include <vector>

namespace chatsim {

struct CountRow {
  std::string chatId;  // exact bytes, as stored
  long long count = 0;
};

struct Counts {
  bool ok = false;
  std::string error;          // why the file could not be read
  std::vector<CountRow> rows;  // ordered by chat id

  long long of(const std::string& chatId) const;  // 0 for a chat without a row
  long long total() const;
};

Counts readCounts(const std::string& dbPath);

// One chat's count: 0 without a row, -1 when data.db cannot be read.
long long readCount(const std::string& dbPath, const std::string& chatId);

}  // namespace chatsim
