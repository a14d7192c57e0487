// The moved-file checks. An operator may delete data.db, rename it or rename a
// backup over it while the bot runs. The engine notices only when it writes a
// page (SQLITE_READONLY_DBMOVED), and a reader would go on reading the old
// file, so a reader asks before each read. Either way the connections of that
// generation are retired, the path is opened again as it is now (created with
// the schema when missing) and the first connection opened there logs it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "store/reader_pool.h"

namespace tallybot::store_impl {

class FileWatch {
 public:
  FileWatch(ReaderPool& pool, std::string path) : pool_(pool), path_(std::move(path)) {}

  // A connection of `generation` found its file moved. Only the first report counts.
  void movedFrom(std::uint64_t generation);
  // Every connection opened reports here; the first after a move logs it.
  void opened(std::uint64_t generation);
  // Times the file was found moved or replaced and opened again.
  std::uint64_t reopens() const { return reopens_.load(std::memory_order_relaxed); }

 private:
  ReaderPool& pool_;
  const std::string path_;
  std::atomic<bool> reopenUnlogged_{false};
  std::atomic<std::uint64_t> reopens_{0};
};

}  // namespace tallybot::store_impl
