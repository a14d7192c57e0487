// Waits for a condition that an event makes true. Real time bounds only a
// broken test: the event comes first.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + timeout; !pred();
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

}  // namespace test_support
