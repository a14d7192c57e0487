// For tests that turn a ManualClock under an io_context's timers: lets the
// io_context's thread run what is due at the clock's current time, and what
// that queued in turn. A timer due now, three times over: each one makes Asio
// run every due timer, and the handlers those queued run before the next.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/asio_clock.h"

namespace tallybot {

// False when the thread did not turn within `realLimit`. `over`: the thread
// may end meanwhile (a stop), and then nothing more runs; true once it holds.
inline bool settleIo(boost::asio::io_context& io, const std::function<bool()>& over = {},
                     std::chrono::milliseconds realLimit = std::chrono::seconds(10)) {
  for (int round = 0; round < 3; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto fired = done->get_future();
    boost::asio::post(io, [&io, done] {
      auto timer = std::make_shared<ClockTimer>(io, AsioClock::now());
      timer->async_wait([timer, done](const boost::system::error_code&) { done->set_value(); });
    });
    const auto end = std::chrono::steady_clock::now() + realLimit;
    for (;;) {
      if (fired.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
      if (over && over()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
    }
  }
  return true;
}

}  // namespace tallybot
