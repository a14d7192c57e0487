/*
 * Turns the first report of a moved file into a retired generation, a counted reopen and a flag
 * that a later generation's open clears when it logs.
 */
#include "store/file_watch.h"

#include "base/log.h"

namespace tallybot::store_impl {

void FileWatch::movedFrom(std::uint64_t generation) {
  if (!pool_.retire(generation)) return;
  reopens_.fetch_add(1, std::memory_order_relaxed);
  reopenUnlogged_.store(true);
}

void FileWatch::opened(std::uint64_t generation) {
  if (generation > 0 && reopenUnlogged_.exchange(false)) {
    logJoined(LogPriority::kWarning, "数据库文件已被移动或替换，已重新打开: ", path_);
  }
}

}  // namespace tallybot::store_impl
