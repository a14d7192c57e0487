// The standard process series every Prometheus client exports (process_*),
// read from the process's own /proc/self entries: a unit with ProcSubset=pid
// sees those and nothing of the system's.
#pragma once

#include <chrono>

#include "metrics/registry.h"

namespace tallybot::metrics {

// `startedAt` is the wall clock at the process's start: the boot time that
// /proc/self/stat counts from is hidden in such a unit.
void addProcessMetrics(Registry& registry, std::chrono::system_clock::time_point startedAt);

}  // namespace tallybot::metrics
