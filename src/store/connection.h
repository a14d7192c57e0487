// One SQLite connection to data.db and its prepared statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallybot::store_impl {

Error sqliteError(std::string text, int code);

struct ConnectionOptions {
  int maxTextBytes = 0;  // 0 keeps the engine's limit
  int (*busyHandler)(void*, int) = nullptr;
  void* busyArg = nullptr;
};

class Connection {
 public:
  // Opens `path`; a connection of a later generation than the first applies
  // the schema itself: the path may name a new, empty file. The error has no
  // prefix: each caller adds its own.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, std::uint64_t generation,
                                                  const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t generation() const { return generation_; }
  sqlite3* handle() const { return handle_; }
  Error error(std::string_view prefix, int code) const;

  // Each runs its statement to its end and returns the engine's code.
  int begin();
  int commit();
  // SQLITE_DONE when the chat's row was added or raised.
  int upsertOne(std::string_view groupId, int* changed);
  // Before selectCount, outside the turn gate: preparing may read the schema.
  int prepareSelect();
  // SQLITE_ROW or SQLITE_DONE (no row: `*count` stays 0) on success.
  int selectCount(std::string_view groupId, std::int64_t* count, bool waitForLocks);
  // False when the transaction could not be ended: the connection must not be used again.
  bool rollBack();
  // True while no transaction is open (the engine may end one by itself).
  bool autocommit() const;
  // One stat(2) of the path: whether it still names the file this connection reads.
  bool hasMoved() const;

 private:
  Connection(std::uint64_t generation, ConnectionOptions options) : generation_(generation), options_(options) {}
  int step(sqlite3_stmt* stmt);
  // The table may not exist yet while the schema is being applied, so these
  // are prepared when first needed.
  int prepared(sqlite3_stmt*& stmt, const char* sql);

  const std::uint64_t generation_;
  const ConnectionOptions options_;
  sqlite3* handle_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

}  // namespace tallybot::store_impl
