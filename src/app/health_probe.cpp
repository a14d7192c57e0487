#include "app/health_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/config.h"

namespace tallybot {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kProbeLimit{5};
constexpr std::size_t kMaxStatusLine = 256;  // only the status line matters

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left before `deadline`, for poll(); 0 once it has passed.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd; false when the deadline passes first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  Fd file(fd);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"read " + path + ": " + std::strerror(errno)};
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

ListenAddress probeTarget(const ListenAddress& listen) {
  ListenAddress target = listen;
  if (listen.v6) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, listen.ip.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a)) target.ip = "::1";
  } else {
    in_addr a{};
    if (::inet_pton(AF_INET, listen.ip.c_str(), &a) == 1 && a.s_addr == htonl(INADDR_ANY)) target.ip = "127.0.0.1";
  }
  return target;
}

Status probeHealth(const ListenAddress& target, std::string_view path) {
  const auto deadline = Clock::now() + kProbeLimit;
  const std::string url = "http://" + target.text() + std::string(path);
  auto failed = [&](std::string_view what) { return Error{"GET " + url + ": " + std::string(what)}; };

  const auto sa = socketAddressOf(target);
  if (!sa) return failed(target.v6 ? "not an IPv6 address" : "not an IPv4 address");
  Fd sock(::socket(sa->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return failed(std::strerror(errno));
  if (::connect(sock.get(), sa->get(), sa->length) != 0) {
    if (errno != EINPROGRESS) return failed(std::strerror(errno));
    if (!waitFor(sock.get(), POLLOUT, deadline)) return failed("no connection within 5 s");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failed(std::strerror(err));
  }

  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + target.text() +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(sock.get(), POLLOUT, deadline)) return failed("no answer within 5 s");
      continue;
    }
    if (n < 0) return failed(std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }

  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < kMaxStatusLine) {
    if (!waitFor(sock.get(), POLLIN, deadline)) return failed("no answer within 5 s");
    char buf[kMaxStatusLine];
    ssize_t n = ::recv(sock.get(), buf, sizeof buf - head.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto lineEnd = head.find("\r\n");
  std::string_view line(head.data(), lineEnd == std::string::npos ? 0 : lineEnd);
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return failed("not an HTTP answer");
  std::string_view status = line.substr(9);
  if (status.substr(0, 3) == "200" && (status.size() == 3 || status[3] == ' ')) return Status{};
  std::string shown;
  for (char c : status) shown += (c >= 0x20 && c < 0x7f) ? c : '?';  // the peer's text, made printable
  return failed(shown);
}

int runHealthProbe(const std::string& configPath, std::string_view path) {
  auto report = [](const std::string& text) {
    std::string line = "tallybot --health: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  };
  auto text = readFile(configPath);
  if (!text.ok()) return report(text.error().text);
  auto config = parseConfig(*text, configPath);
  if (!config.ok()) return report(config.error().text);
  if (!config->Metrics.Listen) return report(configPath + " has no [metrics] listen: nothing to probe");
  auto probed = probeHealth(probeTarget(*config->Metrics.Listen), path);
  if (!probed.ok()) return report(probed.error().text);
  return 0;
}

}  // namespace tallybot
