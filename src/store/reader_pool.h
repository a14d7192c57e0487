// The store's connections: readers pooled (at most `maxIdle` idle), the
// writer's counted with them (at most `maxOpen` open in all), each of a
// generation of the file. When the file is found moved its generation is
// retired: idle connections close now, the others as they come back, and the
// next ones open the path as it is then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "store/connection.h"

namespace tallybot::store_impl {

class ReaderPool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Connection>>(std::uint64_t generation)>;

  ReaderPool(int maxOpen, int maxIdle, Opener open);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Hands a pooled connection back on destruction.
  class Lease {
   public:
    Lease(ReaderPool* owner, Connection* conn) : owner_(owner), conn_(conn) {}
    Lease(Lease&& o) noexcept : owner_(o.owner_), conn_(std::exchange(o.conn_, nullptr)) {}
    ~Lease();
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }
    // Closes the connection instead of pooling it (it may be in a bad state).
    void discard();

   private:
    ReaderPool* owner_;
    Connection* conn_;
  };

  // A reader's connection; waits without a time limit while all are in use.
  Result<Lease> acquire();

  // Opens the writer's connection in the current generation and counts it.
  Result<std::unique_ptr<Connection>> openWriter();
  void writerClosed();

  std::uint64_t generation() const;
  // Only the first to report a generation counts. False when another did.
  bool retire(std::uint64_t generation);

  int openConnections() const;  // the writer's included
  int idleConnections() const;

 private:
  void release(Connection* conn, bool discard);

  const int maxOpen_;
  const int maxIdle_;
  const Opener open_;
  mutable Mutex mu_;
  CondVar freed_;
  std::vector<Connection*> idle_ GUARDED_BY(mu_);
  int opened_ GUARDED_BY(mu_) = 0;  // the writer's included
  bool writerOpen_ GUARDED_BY(mu_) = false;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace tallybot::store_impl
