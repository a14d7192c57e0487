// The HTTP listener for GET /metrics, /healthz (also as /readyz) and /livez. It must never slow the
// bot: one thread of its own that touches nothing of the bot but the two
// route functions, a fixed number of connections, a deadline per request and
// a cap on the request head. There is no authentication: it belongs on
// loopback or behind a firewall.
//
// HTTP/1.1 with one request per connection: the answer says
// "Connection: close". Other paths get 404, other methods 405.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/listen_address.h"
#include "metrics/health.h"

namespace tallybot::metrics {

struct ServerLimits {
  std::size_t maxConnections = 8;                  // more wait in the kernel's backlog
  std::chrono::milliseconds requestLimit{5000};  // from accept to the answer's last byte
  std::size_t maxHeadBytes = 8192;                // a longer request head gets 431
};

// A bound, listening TCP socket, closed on destruction. Bound at start-up,
// before anything else can fail, and served once the bot is wired.
class Listener {
 public:
  // The error text is the cause: "bind 127.0.0.1:9464: Address already in use".
  static Result<Listener> open(const ListenAddress& address);

  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), wake_(std::exchange(o.wake_, -1)) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  std::uint16_t port() const;  // the bound port (the kernel's choice for port 0)

 private:
  friend class Server;
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
  // An eventfd: the server's signal to end. Made here, with the socket, so
  // that its failure is a start-up error and not a server that cannot stop.
  int wake_ = -1;
};

struct Routes {
  std::function<std::string()> metrics;  // the exposition text
  std::function<HealthVerdict()> health;  // readiness: /healthz, also as /readyz
  std::function<HealthVerdict()> live;    // liveness: /livez
};

class Server {
 public:
  // Starts serving on its own thread. The routes run on that thread.
  Server(Listener listener, Routes routes, ServerLimits limits = {});
  // Stops accepting, closes every connection and ends the thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  struct Connection;
  void run(std::stop_token stop);

  Listener listener_;
  Routes routes_;
  ServerLimits limits_;
  std::jthread thread_;  // last: starts when everything above is ready
};

// The answer to one request head (request line and headers, without the
// empty line): status line, headers and body, ready to write.
std::string answer(std::string_view head, const Routes& routes);

}  // namespace tallybot::metrics
