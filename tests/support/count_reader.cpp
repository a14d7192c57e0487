/*
 * Copies the per-chat message counts out of the SQLite file in one pass, then answers lookups and
 * sums from that copy. Open, prepare and step share one result code, so the first failure skips
 * the later stages and becomes the error text.
 */
#include "count_reader.h"

#include <sqlite3.h>

namespace chatsim {

long long Counts::of(const std::string& chatId) const {
  for (const auto& r : rows) {
    if (r.chatId == chatId) return r.count;
  }
  return 0;
}

long long Counts::total() const {
  long long sum = 0;
  for (const auto& r : rows) sum += r.count;
  return sum;
}

Counts readCounts(const std::string& dbPath) {
  Counts out;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    rc = sqlite3_prepare_v2(db, "SELECT group_id, message_count FROM group_message_counts ORDER BY group_id", -1,
                            &st, nullptr);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    // A zero-length value comes back as a null pointer, which std::string must not be given.
    const auto* id = static_cast<const char*>(sqlite3_column_blob(st, 0));
    std::string chat(id != nullptr ? id : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    out.rows.push_back(CountRow{std::move(chat), sqlite3_column_int64(st, 1)});
  }
  // Only SQLITE_DONE proves a full read; after a failure midway, rows keeps what came before it.
  out.ok = rc == SQLITE_DONE;
  if (!out.ok) out.error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

long long readCount(const std::string& dbPath, const std::string& chatId) {
  Counts counts = readCounts(dbPath);
  return counts.ok ? counts.of(chatId) : -1;
}

}  // namespace chatsim
