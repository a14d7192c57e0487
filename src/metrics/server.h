// The HTTP listener for GET /metrics, /healthz (also as /readyz) and /livez,
// on a TCP port or on a unix socket (the probe socket, which adds POST
// /reload). No client may slow the bot or starve another client: one thread
// of its own that touches nothing of the bot but the route functions, driven
// by events (Asio) so an idle or slow client costs a descriptor and a timer
// and no turn of the loop, a deadline for each request's head and for writing
// its answer, and a cap on the connections at once where a newcomer displaces
// the oldest instead of waiting behind it. Beast's parser reads the request
// head, up to a cap. There is no authentication: the port belongs on loopback
// or behind a firewall; the socket is its owner's alone (mode 0600).
//
// HTTP/1.1 with one request per connection: the answer says
// "Connection: close". Other paths get 404, other methods 405.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/listen_address.h"
#include "metrics/health.h"

namespace tallybot::metrics {

struct ServerLimits {
  std::size_t maxConnections = 1024;            // a newcomer beyond them closes the oldest
  std::chrono::milliseconds headLimit{2000};    // from accept to the request head's end
  std::chrono::milliseconds writeLimit{5000};   // for writing the answer
  std::size_t maxHeadBytes = 8192;              // a longer request head gets 431
};

// A bound, listening socket and the event loop that will serve it, closed on
// destruction. Bound at start-up, before anything else can fail, and served
// once the bot is wired.
class Listener {
 public:
  // The error text is the cause: "bind 127.0.0.1:9464: Address already in use".
  static Result<Listener> open(const ListenAddress& address);

  // A unix stream socket bound by the relative `name` in the working
  // directory, so the length of the directory's path never matters; mode
  // 0600 from the moment it exists. A socket file of that name is removed
  // first: call this only while holding the directory's lock, so that it can
  // only be one a killed process left. Anything else of that name stays and
  // the bind fails: "bind tallybot.sock: Address already in use". The file is
  // removed again when the listener ends, if it is still the one bound here.
  static Result<Listener> openLocal(const std::string& name);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  std::uint16_t port() const;  // the bound port (the kernel's choice for port 0); 0 for a unix socket

 private:
  friend class Server;
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Routes {
  std::function<std::string()> metrics;  // the exposition text
  std::function<HealthVerdict()> health;  // readiness: /healthz, also as /readyz
  std::function<HealthVerdict()> live;    // liveness: /livez
  // POST /reload: 200 "ok" when done, 500 with the error's text when not.
  // Null: 404 (the metrics port has none).
  std::function<Status()> reload;
  // Whether the bot serves: until it does, and again once it stops, /reload
  // answers 503 with the reason. Null: always.
  std::function<HealthVerdict()> serving;
};

class Server {
 public:
  // Starts serving on its own thread. The routes run on that thread.
  Server(Listener listener, Routes routes, ServerLimits limits = {});
  // Stops accepting, closes every connection and ends the thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the loop has done so far: handlers run (its work, which stands
  // still while clients only wait) and connections closed to make room for
  // newcomers. For tests.
  std::uint64_t turns() const;
  std::uint64_t displaced() const;
  std::size_t connections() const;  // open now

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// The answer to one request head (request line and headers, without the
// empty line): status line, headers and body, ready to write.
std::string answer(std::string_view head, const Routes& routes);

}  // namespace tallybot::metrics
