#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include "metrics/exposition.h"

namespace tallybot::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// The longest accept() waits after running out of descriptors, so that a
// listener that stays readable does not spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

std::string response(int status, std::string_view contentType, std::string_view body,
                     std::string_view extraHeader = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  out.append("Content-Type: ").append(contentType).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Connection: close\r\n");
  out.append(extraHeader);
  out.append("\r\n").append(body);
  return out;
}

std::string plain(int status, std::string_view line, std::string_view extraHeader = {}) {
  return response(status, "text/plain; charset=utf-8", std::string(line) + "\n", extraHeader);
}

// Where the request head ends (just past its empty line), or npos.
std::size_t headEnd(std::string_view in, std::size_t searchFrom) {
  for (std::size_t i = searchFrom; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    if (i >= 1 && in[i - 1] == '\n') return i + 1;
    if (i >= 2 && in[i - 1] == '\r' && in[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string answer(std::string_view head, const Routes& routes) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return plain(400, "bad request");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || version.substr(0, 7) != "HTTP/1.") return plain(400, "bad request");

  std::string_view path = target.substr(0, target.find('?'));
  const bool ready = path == "/healthz" || path == "/readyz";
  if (path != "/metrics" && !ready && path != "/livez") return plain(404, "not found");
  if (method != "GET") return plain(405, "method not allowed", "Allow: GET\r\n");
  if (path == "/metrics") return response(200, kExpositionContentType, routes.metrics());
  const auto& judge = ready ? routes.health : routes.live;
  if (!judge) return plain(404, "not found");
  HealthVerdict v = judge();
  return plain(v.ok ? 200 : 503, v.reason);
}

// ---- Listener

Result<Listener> Listener::open(const ListenAddress& address) {
  auto fail = [&](const char* what, int err) {
    return Error{std::string(what) + " " + address.text() + ": " + errnoText(err)};
  };
  const auto socketAddress = socketAddressOf(address);
  if (!socketAddress) return fail("bind", EINVAL);
  int fd = ::socket(socketAddress->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  Listener listener(fd);
  const int on = 1;
  // A restart must not fail on the last run's connections in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // "[::]" means IPv6 only: it binds what it is told.
  if (address.v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, socketAddress->get(), socketAddress->length) != 0) return fail("bind", errno);
  if (::listen(fd, 64) != 0) return fail("listen", errno);
  listener.wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener.wake_ < 0) return Error{"eventfd: " + errnoText(errno)};
  return listener;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

std::uint16_t Listener::port() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// ---- Server

struct Server::Connection {
  enum class State { Reading, Writing, Draining };

  explicit Connection(int socket, Clock::time_point deadline) : fd(socket), deadline(deadline) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  Clock::time_point deadline;
  State state = State::Reading;
  std::string in;
  std::string out;
  std::size_t sent = 0;

  // Writes what the socket takes now; false when the connection is done with.
  bool flush() {
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    // Read on until the client closes, so that unread request bytes do not
    // turn our close into a reset that destroys the answer in flight.
    ::shutdown(fd, SHUT_WR);
    state = State::Draining;
    return true;
  }

  void respond(std::string text) {
    out = std::move(text);
    sent = 0;
    state = State::Writing;
  }
};

Server::Server(Listener listener, Routes routes, ServerLimits limits)
    : listener_(std::move(listener)), routes_(std::move(routes)), limits_(limits) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Server::~Server() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(listener_.wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Server::run(std::stop_token stop) {
  std::list<Connection> conns;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  Clock::time_point acceptAfter{};
  char buf[4096];

  while (!stop.stop_requested()) {
    auto now = Clock::now();
    const bool accepting = conns.size() < limits_.maxConnections && now >= acceptAfter;
    fds.clear();
    polled.clear();
    fds.push_back({listener_.wake_, POLLIN, 0});
    fds.push_back({accepting ? listener_.fd_ : -1, POLLIN, 0});
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptAfter;
    for (auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.state == Connection::State::Writing ? POLLOUT : POLLIN), 0});
      polled.push_back(&c);
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0 || stop.stop_requested()) break;

    std::vector<Connection*> done;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      if (fds[i + 2].revents == 0) continue;
      if (c.state == Connection::State::Writing) {
        if (!c.flush()) done.push_back(&c);
        continue;
      }
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {  // the client closed (or reset) its side
        done.push_back(&c);
        continue;
      }
      if (c.state == Connection::State::Draining) continue;  // discarded
      const std::size_t searchFrom = c.in.size() >= 2 ? c.in.size() - 2 : 0;
      c.in.append(buf, static_cast<std::size_t>(n));
      auto end = headEnd(c.in, searchFrom);
      if (end != std::string::npos && end <= limits_.maxHeadBytes) {
        c.respond(answer(std::string_view(c.in).substr(0, end), routes_));
      } else if (c.in.size() > limits_.maxHeadBytes) {
        c.respond(plain(431, "request head too large"));
      } else {
        continue;
      }
      c.in.clear();
      if (!c.flush()) done.push_back(&c);
    }

    now = Clock::now();
    for (auto& c : conns) {
      if (now < c.deadline || std::find(done.begin(), done.end(), &c) != done.end()) continue;
      if (c.state == Connection::State::Reading) {
        c.respond(plain(408, "request timeout"));
        c.flush();  // what the socket takes at once; the connection ends regardless
      }
      done.push_back(&c);
    }
    conns.remove_if([&](const Connection& c) { return std::find(done.begin(), done.end(), &c) != done.end(); });

    while (fds[1].revents != 0 && conns.size() < limits_.maxConnections) {
      int fd = ::accept4(listener_.fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        conns.emplace_back(fd, Clock::now() + limits_.requestLimit);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptAfter = Clock::now() + kAcceptPause;
      }
      break;  // EAGAIN: the backlog is empty; anything else: the client is gone already
    }
  }
}

}  // namespace tallybot::metrics
