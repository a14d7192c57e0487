// The store's tests share this: a data.db in a fresh directory, opened as the
// bot opens it or on a manual clock that a thread turns, and read back through
// a connection of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "clock_turner.h"
#include "is_ok.h"
#include "store/store.h"
#include "temp_dir.h"

namespace tallybot {

class StoreTest : public testing::Test {
 protected:
  std::unique_ptr<Database> open() {
    auto db = InitSQLite(path_);
    EXPECT_THAT(db, test_support::IsOk());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // The production busy timeout on a clock that a thread turns, so a test of
  // another process's lock does not wait for it.
  std::unique_ptr<Database> openWithQuickBusyTimeout() {
    turner_.emplace(clock_);
    auto db = openDatabase(path_, Database::Limits{}, clock_);
    EXPECT_THAT(db, test_support::IsOk());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Reads through a connection of our own, as an operator's sqlite3 shell would.
  std::vector<std::string> query(const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(path_.c_str(), &h);
    std::vector<std::string> rows;
    sqlite3_exec(
        h, sql.c_str(),
        [](void* out, int n, char** vals, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(h);
    return rows;
  }

  ManualClock clock_;
  std::optional<test_support::ClockTurner> turner_;
  test_support::TempDir tmp_{"store"};
  std::filesystem::path dir_ = tmp_.path();
  std::string path_ = (dir_ / "data.db").string();
};

}  // namespace tallybot
