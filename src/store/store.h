// The message-count store: one persistent counter per chat in a SQLite file.
//
// A small pool of connections (at most 10 open, 5 idle). Every connection has a
// 5-second busy timeout, and operations on the file take turns inside the
// process in arrival order, so our own writers and readers never fail on each
// other's locks and a stream of increments cannot starve a count read (with the
// rollback journal, each commit's pending lock turns new readers away); only
// another process holding the file can still make an operation fail.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace tallybot {

inline constexpr const char* kDatabasePath = "./data.db";

class Database {
 public:
  struct Limits {
    int maxOpen = 10;
    int maxIdle = 5;
    int busyTimeoutMs = 5000;
  };

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One pooled connection with its prepared statements.
  struct Connection;

  // Hands a connection back to the pool on destruction.
  class Lease {
   public:
    Lease(Database* owner, Connection* conn) : owner_(owner), conn_(conn) {}
    Lease(Lease&& o) noexcept : owner_(o.owner_), conn_(std::exchange(o.conn_, nullptr)) {}
    ~Lease();
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }
    // Closes the connection instead of pooling it (it may be in a bad state).
    void discard();

   private:
    Database* owner_;
    Connection* conn_;
  };

  // Waits without a time limit while all connections are in use.
  Result<Lease> acquire();

  // Operations on the file take this in turn, first come first served.
  class TurnLock {
   public:
    void lock() {
      std::unique_lock l(mu_);
      const std::uint64_t mine = next_++;
      turn_.wait(l, [&] { return serving_ == mine; });
    }
    void unlock() {
      std::lock_guard l(mu_);
      ++serving_;
      turn_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // GUARDED_BY(mu_)
    std::uint64_t serving_ = 0;  // GUARDED_BY(mu_)
  };
  TurnLock& turns() { return turns_; }

  int openConnections() const;
  int idleConnections() const;

 private:
  friend Result<std::unique_ptr<Database>> openDatabase(const std::string&, Limits);
  Database(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}
  void release(Connection* conn, bool discard);

  const std::string path_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Connection*> idle_;  // GUARDED_BY(mu_)
  int open_ = 0;                   // GUARDED_BY(mu_)
  TurnLock turns_;
};

// The process-wide store handle, set once by start-up before the workers start.
extern Database* db;

// Opens (creating when missing) the database at `path`, tests it and applies
// the schema. Error texts: "数据库加载失败: ", "数据库连接测试失败: ", "建表时出现错误: ".
Result<std::unique_ptr<Database>> openDatabase(const std::string& path, Database::Limits limits);
Result<std::unique_ptr<Database>> InitSQLite(const std::string& path = kDatabasePath);

// Adds one to the chat's counter (creating it at 1) in one transaction and logs
// "计数更新影响行数: %d". Error texts: "开启事务失败: ", "更新计数失败: ", "提交事务失败: ".
Status incrementGroupMessageCount(Database& db, std::string_view groupId);

// The chat's count; 0 without a row. Error text: "查询计数失败: ".
Result<std::int64_t> getGroupMessageCount(Database& db, std::string_view groupId);

// The engine's cause text: "<standard text>[: <message>] (<code>)[ (SQLITE_BUSY)]".
std::string sqliteCause(int code, std::string_view message);

// True for a lock held elsewhere (SQLITE_BUSY or SQLITE_LOCKED, any extended form).
bool isLockError(const Error& e);

}  // namespace tallybot
