#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "metrics/exposition.h"

namespace tallybot::metrics {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
using boost::system::error_code;

namespace {

// How long accepting pauses when the process has run out of descriptors and
// no connection of ours is left to close, so that a listener that stays
// readable does not spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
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

// A one-line body; a line end inside it would make two.
std::string plain(int status, std::string_view line, std::string_view extraHeader = {}) {
  std::string body(line);
  std::replace_if(body.begin(), body.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return response(status, "text/plain; charset=utf-8", body + "\n", extraHeader);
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
  if (path == "/reload" && routes.reload) {
    if (method != "POST") return plain(405, "method not allowed", "Allow: POST\r\n");
    if (routes.serving) {
      HealthVerdict v = routes.serving();
      if (!v.ok) return plain(503, v.reason);
    }
    Status done = routes.reload();
    return done.ok() ? plain(200, "ok") : plain(500, done.error().text);
  }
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

struct Listener::State {
  // Made with the socket, so that running out of descriptors for the event
  // loop is a start-up error and not a server that cannot serve.
  asio::io_context io{1};
  asio::basic_socket_acceptor<Protocol> acceptor{io};
  std::uint16_t port = 0;
  // A unix socket's file, removed at the end if it is still ours.
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  ~State() {
    error_code ignored;
    acceptor.close(ignored);
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  // The loop for the bound, listening `fd`, which it takes over (closed here on failure).
  static Result<std::unique_ptr<State>> adopt(int fd, const Protocol& protocol) {
    try {
      auto state = std::make_unique<State>();
      state->acceptor.assign(protocol, fd);
      return state;
    } catch (const boost::system::system_error& e) {
      ::close(fd);
      return Error{"event loop: " + e.code().message()};
    }
  }
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&& o) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const { return state_ ? state_->port : 0; }

Result<Listener> Listener::open(const ListenAddress& address) {
  auto fail = [&](const char* what, int err) {
    return Error{std::string(what) + " " + address.text() + ": " + errnoText(err)};
  };
  const auto socketAddress = socketAddressOf(address);
  if (!socketAddress) return fail("bind", EINVAL);
  int fd = ::socket(socketAddress->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  auto failClosing = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    return fail(what, err);
  };
  const int on = 1;
  // A restart must not fail on the last run's connections in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // "[::]" means IPv6 only: it binds what it is told.
  if (address.v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, socketAddress->get(), socketAddress->length) != 0) return failClosing("bind");
  // A burst of connections waits here for the loop rather than in SYN retries.
  if (::listen(fd, SOMAXCONN) != 0) return failClosing("listen");

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  std::uint16_t port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  auto state = State::adopt(fd, Protocol(socketAddress->family(), IPPROTO_TCP));
  if (!state.ok()) return state.error();
  state.value()->port = port;
  return Listener(std::move(state).value());
}

Result<Listener> Listener::openLocal(const std::string& name) {
  auto fail = [&](const char* what, int err) { return Error{std::string(what) + " " + name + ": " + errnoText(err)}; };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof sa.sun_path) return fail("bind", ENAMETOOLONG);
  std::memcpy(sa.sun_path, name.data(), name.size());

  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(name.c_str()) != 0) {
    return fail("remove", errno);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  auto failClosing = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    return fail(what, err);
  };
  // The file takes the socket's mode (less the umask) when bind makes it, so
  // it is never wider than 0600, not even for a moment.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return failClosing("chmod");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return failClosing("bind");
  const bool bound = ::lstat(name.c_str(), &st) == 0;
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    if (bound) ::unlink(name.c_str());
    ::close(fd);
    return fail("listen", err);
  }
  auto state = State::adopt(fd, Protocol(AF_UNIX, 0));
  if (!state.ok()) {
    if (bound) ::unlink(name.c_str());
    return state.error();
  }
  if (bound) {
    state.value()->path = name;
    state.value()->dev = st.st_dev;
    state.value()->ino = st.st_ino;
  }
  return Listener(std::move(state).value());
}

// ---- Server

// The event loop: the connections in the order they were accepted (those
// done with their request moved to the front), one thread running handlers.
struct Server::Loop {
  struct Connection;
  using Connections = std::list<std::shared_ptr<Connection>>;

  Loop(Listener l, Routes r, ServerLimits lim)
      : listener(std::move(l)), io(listener.state_->io), acceptor(listener.state_->acceptor),
        routes(std::move(r)), limits(lim), pause(io) {}

  void run();
  void accept();
  void onAccept(const error_code& ec, Protocol::socket socket);
  void closeOldest();

  Listener listener;
  asio::io_context& io;
  asio::basic_socket_acceptor<Protocol>& acceptor;
  Routes routes;
  ServerLimits limits;
  asio::steady_timer pause;
  Connections open;
  char scratch[4096];  // every read lands here first: an idle connection holds no buffer
  std::atomic<std::uint64_t> turns{0};
  std::atomic<std::uint64_t> displaced{0};
  std::atomic<std::size_t> connections{0};  // open.size(), for other threads
  std::jthread thread;  // last: starts when everything above is ready
};

struct Server::Loop::Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { kHead, kWriting, kDraining };

  Connection(Loop& loop, Protocol::socket s) : loop(loop), socket(std::move(s)), deadline(loop.io) {}

  void start() {
    error_code ignored;
    socket.non_blocking(true, ignored);
    arm(loop.limits.headLimit);
    awaitBytes();
  }

  // A deadline for the phase now running; a later one replaces it.
  void arm(std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    deadline.async_wait([self = shared_from_this(), armed = ++armings](const error_code& ec) {
      if (!ec && armed == self->armings) self->onDeadline();
    });
  }

  void awaitBytes() {
    socket.async_wait(Protocol::socket::wait_read,
                      [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(const error_code& ec) {
    if (!isOpen) return;
    if (ec) return close();
    // The head is read no further than its cap, so a client cannot make it grow.
    std::size_t room = sizeof loop.scratch;
    if (phase == Phase::kHead) room = std::min(room, loop.limits.maxHeadBytes + 1 - in.size());
    error_code readError;
    const std::size_t n = socket.read_some(asio::buffer(loop.scratch, room), readError);
    if (readError == asio::error::would_block) return awaitBytes();
    if (readError) return close();  // the client closed (or reset) its side
    if (phase == Phase::kDraining) return awaitBytes();  // discarded
    in.append(loop.scratch, n);
    onHeadBytes();
  }

  void onHeadBytes() {
    if (!parser) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(loop.limits.maxHeadBytes));
      parser->body_limit(boost::none);  // the body is never read: a large one is not the head's fault
    }
    for (;;) {
      error_code ec;
      const std::size_t used = parser->put(asio::buffer(in.data() + parsed, in.size() - parsed), ec);
      parsed += used;
      // Beast's limit leaves the request line out; the cap is on the whole head.
      if (ec == http::error::header_limit || parsed > loop.limits.maxHeadBytes) {
        return respond(plain(431, "request head too large"));
      }
      if (ec && ec != http::error::need_more) return respond(plain(400, "bad request"));
      if (parser->is_header_done()) return respond(answer(std::string_view(in).substr(0, parsed), loop.routes));
      if (used == 0) break;
    }
    if (in.size() > loop.limits.maxHeadBytes) return respond(plain(431, "request head too large"));
    awaitBytes();
  }

  void respond(std::string text) {
    phase = Phase::kWriting;
    in = std::string();
    parser.reset();
    out = std::move(text);
    arm(loop.limits.writeLimit);
    asio::async_write(socket, asio::buffer(out),
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const error_code& ec) {
    if (!isOpen) return;
    if (ec) return close();
    out = std::string();
    // Read on until the client closes, within the write's deadline, so that
    // unread request bytes do not turn our close into a reset that destroys
    // the answer in flight. Done with its request, it is the first to make room.
    error_code ignored;
    socket.shutdown(Protocol::socket::shutdown_send, ignored);
    phase = Phase::kDraining;
    loop.open.splice(loop.open.begin(), loop.open, at);
    awaitBytes();
  }

  void onDeadline() {
    if (!isOpen) return;
    if (phase == Phase::kHead && !in.empty()) {
      // To a client that began a request; what the socket takes at once, the
      // connection ends regardless. One that sent nothing is closed without a word.
      const std::string text = plain(408, "request timeout");
      error_code ignored;
      socket.send(asio::buffer(text), 0, ignored);
    }
    close();
  }

  void close() {
    if (!isOpen) return;
    isOpen = false;
    error_code ignored;
    socket.close(ignored);
    deadline.cancel();
    loop.open.erase(at);  // handlers still queued keep this alive until they have run
    loop.connections.store(loop.open.size(), std::memory_order_relaxed);
  }

  Loop& loop;
  Protocol::socket socket;
  asio::steady_timer deadline;
  std::uint64_t armings = 0;
  Phase phase = Phase::kHead;
  std::string in;       // the request so far: its head only
  std::size_t parsed = 0;  // of `in`, what the parser has taken
  std::optional<http::request_parser<http::empty_body>> parser;
  std::string out;
  Connections::iterator at;
  bool isOpen = true;
};

void Server::Loop::run() {
  while (io.run_one()) turns.fetch_add(1, std::memory_order_relaxed);
  // Stopped: every connection closes now, on this thread.
  while (!open.empty()) open.front()->close();
}

void Server::Loop::accept() {
  acceptor.async_accept([this](const error_code& ec, Protocol::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Loop::closeOldest() {
  open.front()->close();
  displaced.fetch_add(1, std::memory_order_relaxed);
}

void Server::Loop::onAccept(const error_code& ec, Protocol::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec.value() == ENFILE) {
    // Our own connections go first; with none left, wait a little.
    if (!open.empty()) {
      closeOldest();
      return accept();
    }
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](const error_code& e) {
      if (!e) accept();
    });
    return;
  }
  if (!ec) {
    if (open.size() >= limits.maxConnections) closeOldest();
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    c->at = open.insert(open.end(), c);
    connections.store(open.size(), std::memory_order_relaxed);
    c->start();
  }
  accept();  // any other error: that client is gone already
}

Server::Server(Listener listener, Routes routes, ServerLimits limits)
    : loop_(std::make_unique<Loop>(std::move(listener), std::move(routes), limits)) {
  // Here, not on the loop's thread: an idle server's thread then allocates
  // nothing, and glibc makes it no heap of its own until a client comes.
  loop_->accept();
  loop_->thread = std::jthread([loop = loop_.get()] { loop->run(); });
}

Server::~Server() {
  loop_->io.stop();
  loop_->thread.join();
}

std::uint64_t Server::turns() const { return loop_->turns.load(std::memory_order_relaxed); }
std::uint64_t Server::displaced() const { return loop_->displaced.load(std::memory_order_relaxed); }
std::size_t Server::connections() const { return loop_->connections.load(std::memory_order_relaxed); }

}  // namespace tallybot::metrics
