// A hostile crowd on a TCP port, as a pod on the same network could hold it:
// connections that send nothing, and connections that send a request head
// without its end ("GET /livez HTTP/1.1\r\nHost: x\r\n", never the empty
// line). Each slow one is opened again as soon as the server closes it; the
// idle ones too, unless told they come once. For the real binary's test and
// the bench. The caller's descriptor limit must hold them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class HostileCrowd {
 public:
  struct Size {
    int idle = 1000;
    int slow = 40;
    bool idleComeBack = true;  // false: one burst of idle connects that never come back
  };

  HostileCrowd(std::uint16_t port, Size size) : port_(port), size_(size) {
    for (int i = 0; i < size.idle + size.slow; ++i) clients_.push_back({-1, i >= size.idle});
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~HostileCrowd() {
    thread_.request_stop();
    thread_.join();
    for (auto& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  HostileCrowd(const HostileCrowd&) = delete;
  HostileCrowd& operator=(const HostileCrowd&) = delete;

  // Connections opened again after the server closed them.
  long reopened() const { return reopened_.load(); }

 private:
  struct Client {
    int fd;
    bool slow;
    bool sent = false;
    bool gone = false;  // an idle one that does not come back
  };

  // A connect that does not wait for the handshake; -1 when no socket is left.
  int connectNow() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
  }

  void run(std::stop_token stop) {
    static const std::string head = "GET /livez HTTP/1.1\r\nHost: x\r\n";
    std::vector<pollfd> polled(clients_.size());
    bool first = true;
    while (!stop.stop_requested()) {
      for (auto& c : clients_) {
        if (c.fd >= 0 || c.gone) continue;
        c.fd = connectNow();
        c.sent = false;
        if (!first) ++reopened_;
      }
      first = false;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        const auto& c = clients_[i];
        polled[i] = {c.fd, static_cast<short>(POLLIN | (c.slow && !c.sent ? POLLOUT : 0)), 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      char buf[1024];
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        auto& c = clients_[i];
        const short ev = polled[i].revents;
        if (ev & (POLLIN | POLLERR | POLLHUP)) {
          // Answered (408) or closed: this one is done with; it comes again.
          while (::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
          ::close(c.fd);
          c.fd = -1;
          c.gone = !c.slow && !size_.idleComeBack;
        } else if ((ev & POLLOUT) && c.slow && !c.sent) {
          c.sent = ::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        }
      }
    }
  }

  std::uint16_t port_;
  Size size_;
  std::vector<Client> clients_;
  std::atomic<long> reopened_{0};
  std::jthread thread_;
};

}  // namespace e2e
