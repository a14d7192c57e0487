// How the process gives memory back. glibc raises its mmap threshold each time
// a large mapped block is freed, so after one big message later big buffers
// come from the heap and stay there (measured: 369 MiB held after a burst of
// 5-MB pushes). A fixed threshold keeps every large buffer mapped, and
// returned to the system the moment it is freed.
#pragma once

namespace tallybot {

// Call once, before any thread starts.
void returnLargeBuffersToTheSystem();

}  // namespace tallybot
