// Runs the reloads that SIGHUP asks for, on a thread of its own: the signal's
// watcher goes back to waiting at once, and a stop never waits behind a
// reload. The thread starts with the first request.
#pragma once

#include <functional>
#include <thread>

#include "base/mutex.h"

namespace tallybot {

class Reloader {
 public:
  explicit Reloader(std::function<void()> reload) : reload_(std::move(reload)) {}
  // Waits for a reload under way; one only asked for is dropped.
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Returns at once. Requests that arrive during a reload make one more
  // reload after it, not one each: it reads the file as it is then.
  void ask();

 private:
  void run();

  std::function<void()> reload_;
  Mutex mu_;
  CondVar wake_;
  bool asked_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace tallybot
