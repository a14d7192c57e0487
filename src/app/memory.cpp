#include "app/memory.h"

#include <malloc.h>

namespace tallybot {

void returnLargeBuffersToTheSystem() {
  // Setting either value turns glibc's dynamic adjustment off; these are its
  // own starting values.
  constexpr int kMmapThreshold = 128 * 1024;
  constexpr int kTrimThreshold = 128 * 1024;
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace tallybot
