/*
 * Runs SQLite transactions and the per-chat count statements on one connection, handing back the
 * engine's raw codes. Opening yields either a connection whose three transaction statements are
 * ready or an error. The upsert is compiled on its first use, but the select must have been
 * compiled by `prepareSelect` before `selectCount` runs. Statements are reset after each run, so
 * they can be used again.
 */
#include "store/connection.h"

#include <sqlite3.h>

#include "store/schema.h"
#include "store/store.h"

namespace tallybot::store_impl {

Error sqliteError(std::string text, int code) { return Error{std::move(text), ErrorCode::sqlite(code)}; }

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, std::uint64_t generation,
                                                     const ConnectionOptions& options) {
  // Owned from here on, so the destructor also closes the handle a failed open can leave behind.
  std::unique_ptr<Connection> conn(new Connection(generation, options));
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &conn->handle_, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(conn->handle_, 1);
    sqlite3_busy_handler(conn->handle_, options.busyHandler, options.busyArg);
    if (options.maxTextBytes > 0) sqlite3_limit(conn->handle_, SQLITE_LIMIT_LENGTH, options.maxTextBytes);
  }
  if (rc == SQLITE_OK && generation > 0) {
    rc = sqlite3_exec(conn->handle_, store_schema::kCreate, nullptr, nullptr, nullptr);
  }
  // All three share `rc`: after a failure the later calls do nothing, so the code and message
  // reported below belong to the first one.
  auto prepare = [&](const char* sql, sqlite3_stmt** out) {
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(conn->handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
  };
  prepare("BEGIN", &conn->begin_);
  prepare("COMMIT", &conn->commit_);
  prepare("ROLLBACK", &conn->rollback_);
  if (rc != SQLITE_OK) {
    return sqliteError(sqliteCause(rc, conn->handle_ ? sqlite3_errmsg(conn->handle_) : sqlite3_errstr(rc)), rc);
  }
  return conn;
}

Connection::~Connection() {
  // Statements never prepared are null, which finalize ignores. Any left unfinalized would keep
  // the closed connection alive.
  for (auto* s : {begin_, commit_, rollback_, upsert_, select_}) sqlite3_finalize(s);
  sqlite3_close_v2(handle_);
}

Error Connection::error(std::string_view prefix, int code) const {
  return sqliteError(std::string(prefix) + ": " + sqliteCause(code, sqlite3_errmsg(handle_)), code);
}

int Connection::step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc;
}

int Connection::prepared(sqlite3_stmt*& stmt, const char* sql) {
  if (stmt != nullptr) return SQLITE_OK;
  return sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
}

int Connection::begin() { return step(begin_); }
int Connection::commit() { return step(commit_); }

int Connection::upsertOne(std::string_view groupId, int* changed) {
  int rc = prepared(upsert_, store_schema::kUpsert);
  if (rc != SQLITE_OK) return rc;
  // A text the engine refuses to bind would leave the parameter NULL.
  rc = sqlite3_bind_text(upsert_, 1, groupId.data(), static_cast<int>(groupId.size()), SQLITE_STATIC);
  // The binding points into the caller's text without copying it, so it is cleared before
  // returning.
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(upsert_);
    *changed = sqlite3_changes(handle_);
    sqlite3_reset(upsert_);
  }
  sqlite3_clear_bindings(upsert_);
  return rc;
}

int Connection::prepareSelect() { return prepared(select_, store_schema::kSelectCount); }

int Connection::selectCount(std::string_view groupId, std::int64_t* count, bool waitForLocks) {
  int rc = sqlite3_bind_text(select_, 1, groupId.data(), static_cast<int>(groupId.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) {
    // The busy handler belongs to the whole connection: without one a lock gives SQLITE_BUSY at
    // once, and unless it is put back, later statements would not wait either.
    if (!waitForLocks) sqlite3_busy_handler(handle_, nullptr, nullptr);
    rc = sqlite3_step(select_);
    if (rc == SQLITE_ROW) *count = sqlite3_column_int64(select_, 0);
    // After SQLITE_ROW the statement is still active; the reset ends its read.
    sqlite3_reset(select_);
    if (!waitForLocks) sqlite3_busy_handler(handle_, options_.busyHandler, options_.busyArg);
  }
  sqlite3_clear_bindings(select_);
  return rc;
}

bool Connection::rollBack() {
  // The engine may have rolled back by itself, and ROLLBACK would then fail. Success is judged by
  // autocommit, not by the statement's code.
  if (sqlite3_get_autocommit(handle_)) return true;
  step(rollback_);
  return sqlite3_get_autocommit(handle_) != 0;
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(handle_) != 0; }

bool Connection::hasMoved() const {
  int moved = 0;
  // A failed query counts as not moved.
  return sqlite3_file_control(handle_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

}  // namespace tallybot::store_impl
