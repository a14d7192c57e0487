// What this process writes to fd 2 (the logger's stream) while a capture lives.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe for the stderr capture failed";
      return;
    }
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(readFd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrCapture() { stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Gives fd 2 back and returns everything written to it meanwhile.
  std::string stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(readFd_);
    }
    return text();
  }

  // What has arrived so far; the capture goes on.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string text_;
};

// What `fn` writes to fd 2.
template <class Fn>
std::string captureStderr(Fn fn) {
  StderrCapture capture;
  fn();
  return capture.stop();
}

}  // namespace test_support
