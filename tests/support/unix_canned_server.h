// A unix-socket HTTP server on a thread that answers every request with one
// canned answer, written as it is (nothing at all when it is empty: the
// connection is held open), and keeps the request heads it read.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class UnixCannedServer {
 public:
  // `path` as bind(2) takes it: relative to the working directory, or absolute.
  // Without `readRequest` it answers and closes with the request unread.
  UnixCannedServer(const std::string& path, std::string answer, bool readRequest = true)
      : path_(path), answer_(std::move(answer)), readRequest_(readRequest) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ok_ = fd_ >= 0 && path.size() < sizeof sa.sun_path;
    if (!ok_) return;
    std::memcpy(sa.sun_path, path.data(), path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~UnixCannedServer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  UnixCannedServer(const UnixCannedServer&) = delete;
  UnixCannedServer& operator=(const UnixCannedServer&) = delete;

  bool ok() const { return ok_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(std::stop_token stop) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      // Until the request is in, so that it lies unread at the close.
      if (!readRequest_) {
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 2000);
      }
      while (readRequest_ && head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      if (answer_.empty()) {
        held.push_back(c);
        continue;
      }
      for (std::size_t sent = 0; sent < answer_.size();) {
        ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  std::string path_;
  std::string answer_;
  bool readRequest_;
  int fd_ = -1;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // GUARDED_BY(mu_)
  std::jthread thread_;
};

}  // namespace test_support
