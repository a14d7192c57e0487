/*
 * Lends connections out and takes them back, with one mutex over the idle list, the open count and
 * the current generation. acquire() reuses an idle connection or reserves a slot and opens one;
 * release(), reached through the lease, pools it or closes it. While the pool is in use, opening
 * and closing run outside the mutex, so slow file work does not stall other threads.
 */
#include "store/reader_pool.h"

#include <algorithm>

namespace tallybot::store_impl {

ReaderPool::ReaderPool(int maxOpen, int maxIdle, Opener open)
    : maxOpen_(maxOpen), maxIdle_(maxIdle), open_(std::move(open)) {}

// Leases must be gone by now, since each points back to this pool.
ReaderPool::~ReaderPool() {
  MutexLock lock(mu_);
  for (auto* c : idle_) delete c;
  idle_.clear();
}

ReaderPool::Lease::~Lease() {
  if (conn_ != nullptr) owner_->release(conn_, false);
}

void ReaderPool::Lease::discard() {
  if (conn_ != nullptr) owner_->release(std::exchange(conn_, nullptr), true);
}

int ReaderPool::openConnections() const {
  MutexLock lock(mu_);
  return opened_;
}

int ReaderPool::idleConnections() const {
  MutexLock lock(mu_);
  return static_cast<int>(idle_.size());
}

std::uint64_t ReaderPool::generation() const {
  MutexLock lock(mu_);
  return generation_;
}

bool ReaderPool::retire(std::uint64_t generation) {
  std::vector<Connection*> stale;
  {
    MutexLock lock(mu_);
    if (generation != generation_) return false;
    ++generation_;
    stale.swap(idle_);
    // Connections on loan stay counted until release() sees their old generation.
    opened_ -= static_cast<int>(stale.size());
    freed_.notifyAll();
  }
  // Closed here; connections in use are closed when they come back.
  for (auto* c : stale) delete c;
  return true;
}

Result<ReaderPool::Lease> ReaderPool::acquire() {
  // One of the open connections is the writer's.
  const int readers = std::max(1, maxOpen_ - 1);
  std::uint64_t generation = 0;
  {
    // With maxOpen 10, readers get at most 9 slots even while no writer is open.
    MutexLock lock(mu_);
    while (idle_.empty() && opened_ - (writerOpen_ ? 1 : 0) >= readers) freed_.wait(lock);
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return Lease(this, c);
    }
    ++opened_;  // reserve the slot; opening happens outside the lock
    generation = generation_;
  }
  auto conn = open_(generation);
  if (!conn.ok()) {
    // The reserved slot goes back, or each failed open would shrink the pool for good.
    MutexLock lock(mu_);
    --opened_;
    freed_.notifyOne();
    return conn.error();
  }
  return Lease(this, std::move(conn).value().release());
}

void ReaderPool::release(Connection* conn, bool discard) {
  {
    MutexLock lock(mu_);
    if (!discard && conn->generation() == generation_ && static_cast<int>(idle_.size()) < maxIdle_) {
      idle_.push_back(conn);
      conn = nullptr;
    } else {
      --opened_;
    }
    freed_.notifyOne();
  }
  delete conn;
}

Result<std::unique_ptr<Connection>> ReaderPool::openWriter() {
  // generation() takes the mutex itself, so this runs before mu_ is locked.
  auto opened = open_(generation());
  if (!opened.ok()) return opened;
  MutexLock lock(mu_);
  writerOpen_ = true;
  ++opened_;
  return opened;
}

void ReaderPool::writerClosed() {
  MutexLock lock(mu_);
  writerOpen_ = false;
  --opened_;
  freed_.notifyOne();
}

}  // namespace tallybot::store_impl
