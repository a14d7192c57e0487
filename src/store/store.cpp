#include "store/store.h"

#include "app/log.h"

namespace tallybot {

Database* db = nullptr;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS group_message_counts (\n"
    "    group_id TEXT PRIMARY KEY,\n"
    "    message_count INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_updated_at ON group_message_counts(updated_at);";

constexpr const char* kUpsert =
    "INSERT INTO group_message_counts (group_id, message_count, updated_at) "
    "VALUES (?, 1, CURRENT_TIMESTAMP) "
    "ON CONFLICT(group_id) DO UPDATE SET "
    "message_count = message_count + 1, updated_at = CURRENT_TIMESTAMP";

constexpr const char* kSelectCount =
    "SELECT message_count FROM group_message_counts WHERE group_id = ?";

}  // namespace

struct Database::Connection {
  sqlite3* handle = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* select = nullptr;

  ~Connection() {
    for (auto* s : {begin, commit, rollback, upsert, select}) sqlite3_finalize(s);
    sqlite3_close_v2(handle);
  }

  Error error(std::string_view prefix, int code) const {
    return Error{std::string(prefix) + ": " + sqliteCause(code, sqlite3_errmsg(handle)), code};
  }

  // Runs a statement without results to its end and resets it.
  int step(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc;
  }
};

std::string sqliteCause(int code, std::string_view message) {
  std::string standard = sqlite3_errstr(code);
  std::string out = standard;
  if (message != standard) out.append(": ").append(message);
  out.append(" (").append(std::to_string(code)).append(")");
  if (code == SQLITE_BUSY) out.append(" (SQLITE_BUSY)");
  return out;
}

bool isLockError(const Error& e) {
  int primary = e.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---- the pool ----------------------------------------------------------------

Database::~Database() {
  std::lock_guard lock(mu_);
  for (auto* c : idle_) delete c;
  idle_.clear();
}

Database::Lease::~Lease() {
  if (conn_ != nullptr) owner_->release(conn_, false);
}

void Database::Lease::discard() {
  if (conn_ != nullptr) owner_->release(std::exchange(conn_, nullptr), true);
}

int Database::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Database::idleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

Result<Database::Lease> Database::acquire() {
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < limits_.maxOpen; });
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return Lease(this, c);
    }
    ++open_;  // reserve the slot; opening happens outside the lock
  }

  auto conn = std::make_unique<Connection>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &conn->handle, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(conn->handle, 1);
    sqlite3_busy_timeout(conn->handle, limits_.busyTimeoutMs);
  }
  auto prepare = [&](const char* sql, sqlite3_stmt** out) {
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(conn->handle, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
  };
  prepare("BEGIN", &conn->begin);
  prepare("COMMIT", &conn->commit);
  prepare("ROLLBACK", &conn->rollback);
  // The table may not exist yet while the schema is being applied.
  if (rc == SQLITE_OK) {
    sqlite3_prepare_v3(conn->handle, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &conn->upsert, nullptr);
    sqlite3_prepare_v3(conn->handle, kSelectCount, -1, SQLITE_PREPARE_PERSISTENT, &conn->select, nullptr);
  }
  if (rc != SQLITE_OK) {
    // No prefix here: each caller adds its own.
    Error e{sqliteCause(rc, conn->handle ? sqlite3_errmsg(conn->handle) : sqlite3_errstr(rc)), rc};
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
    return e;
  }
  return Lease(this, conn.release());
}

void Database::release(Connection* conn, bool discard) {
  {
    std::lock_guard lock(mu_);
    if (!discard && static_cast<int>(idle_.size()) < limits_.maxIdle) {
      idle_.push_back(conn);
      conn = nullptr;
    } else {
      --open_;
    }
    freed_.notify_one();
  }
  delete conn;
}

// ---- operations ---------------------------------------------------------------

Result<std::unique_ptr<Database>> openDatabase(const std::string& path, Database::Limits limits) {
  std::unique_ptr<Database> handle(new (std::nothrow) Database(path, limits));
  if (!handle) return Error{"数据库加载失败: out of memory"};

  {
    auto lease = handle->acquire();
    if (!lease) return Error{"数据库连接测试失败: " + lease.error().text, lease.error().code};
    sqlite3_stmt* ping = nullptr;
    int rc = sqlite3_prepare_v2((*lease)->handle, "SELECT 1", -1, &ping, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(ping);
    sqlite3_finalize(ping);
    if (rc != SQLITE_ROW) {
      Error e = (*lease)->error("数据库连接测试失败", rc);
      lease->discard();
      return e;
    }
  }

  {
    auto lease = handle->acquire();
    if (!lease) return Error{"建表时出现错误: " + lease.error().text, lease.error().code};
    char* message = nullptr;
    int rc = sqlite3_exec((*lease)->handle, kSchema, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      Error e{"建表时出现错误: " + sqliteCause(rc, message ? message : sqlite3_errstr(rc)), rc};
      sqlite3_free(message);
      lease->discard();
      return e;
    }
    // Statements prepared before the table existed are ready now.
    auto& c = **lease;
    if (c.upsert == nullptr) sqlite3_prepare_v3(c.handle, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &c.upsert, nullptr);
    if (c.select == nullptr) sqlite3_prepare_v3(c.handle, kSelectCount, -1, SQLITE_PREPARE_PERSISTENT, &c.select, nullptr);
  }
  return handle;
}

Result<std::unique_ptr<Database>> InitSQLite(const std::string& path) {
  return openDatabase(path, Database::Limits{});
}

Status incrementGroupMessageCount(Database& database, std::string_view groupId) {
  std::lock_guard turn(database.turns());
  auto lease = database.acquire();
  if (!lease) return Error{"开启事务失败: " + lease.error().text, lease.error().code};
  auto& c = **lease;

  int rc = c.step(c.begin);
  if (rc != SQLITE_DONE) return c.error("开启事务失败", rc);

  int changed = 0;
  if (c.upsert == nullptr) {
    rc = sqlite3_prepare_v3(c.handle, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &c.upsert, nullptr);
  }
  if (c.upsert != nullptr) {
    sqlite3_bind_text(c.upsert, 1, groupId.data(), static_cast<int>(groupId.size()), SQLITE_STATIC);
    rc = sqlite3_step(c.upsert);
    changed = sqlite3_changes(c.handle);
    sqlite3_reset(c.upsert);
    sqlite3_clear_bindings(c.upsert);
  }
  if (rc != SQLITE_DONE) {
    Error e = c.error("更新计数失败", rc);
    c.step(c.rollback);
    return e;
  }

  rc = c.step(c.commit);
  if (rc != SQLITE_DONE) {
    Error e = c.error("提交事务失败", rc);
    if (!sqlite3_get_autocommit(c.handle)) c.step(c.rollback);
    return e;
  }

  logf("计数更新影响行数: %d", changed);
  return std::nullopt;
}

Result<std::int64_t> getGroupMessageCount(Database& database, std::string_view groupId) {
  std::lock_guard turn(database.turns());
  auto lease = database.acquire();
  if (!lease) return Error{"查询计数失败: " + lease.error().text, lease.error().code};
  auto& c = **lease;
  int rc = SQLITE_OK;
  if (c.select == nullptr) {
    rc = sqlite3_prepare_v3(c.handle, kSelectCount, -1, SQLITE_PREPARE_PERSISTENT, &c.select, nullptr);
    if (rc != SQLITE_OK) return c.error("查询计数失败", rc);
  }
  sqlite3_bind_text(c.select, 1, groupId.data(), static_cast<int>(groupId.size()), SQLITE_STATIC);
  rc = sqlite3_step(c.select);
  std::int64_t count = 0;
  if (rc == SQLITE_ROW) count = sqlite3_column_int64(c.select, 0);
  Error e;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) e = c.error("查询计数失败", rc);
  sqlite3_reset(c.select);
  sqlite3_clear_bindings(c.select);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return count;
  return e;
}

}  // namespace tallybot
