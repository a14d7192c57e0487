// Internals of ChatSim shared by its proxy, HTTPS and gateway code.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cert_authority.h"
#include "chat_sim.h"
#include "wire.h"

namespace chatsim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Error codes instead of exceptions inside the coroutines.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One granted tunnel, from the TLS handshake on.
struct TunnelConn {
  TunnelConn(tcp::socket socket, asio::ssl::context& ctx, std::size_t id, std::string host)
      : stream(std::move(socket), ctx), tunnelId(id), tunnelHost(std::move(host)) {}

  void closeTcp(bool reset = false) {
    boost::system::error_code ec;
    auto& sock = stream.next_layer();
    if (!sock.is_open()) return;
    if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

  TlsStream stream;
  std::string in;  // received and not yet consumed
  std::array<char, 16 * 1024> readBuf;
  std::size_t tunnelId;
  std::string tunnelHost;
};

// Reads until `in` holds at least `n` bytes; false on EOF or error.
asio::awaitable<bool> fillTo(TunnelConn& conn, std::size_t n);
// Reads and discards until the peer closes or the socket is closed.
asio::awaitable<void> drainUntilClosed(tcp::socket& socket);
asio::awaitable<void> drainUntilClosed(TunnelConn& conn);
// Sends TLS close_notify and waits (briefly) for the peer's, then closes TCP:
// a clean end, which a client tells apart from a cut connection.
asio::awaitable<void> shutdownTls(std::shared_ptr<TunnelConn> conn);

class GatewaySession;

struct ChatSim::Impl {
  // ---- state shared with the caller's threads
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Options opts;                 // GUARDED_BY(mu); `log` cleared, kept in logFn
  Records rec;                  // GUARDED_BY(mu)
  std::deque<Reply> script;     // GUARDED_BY(mu)
  Reply defaultReply;           // GUARDED_BY(mu)
  std::vector<std::weak_ptr<GatewaySession>> sessions;  // GUARDED_BY(mu), by gateway index
  std::map<std::string, std::size_t, std::less<>> byUser;  // GUARDED_BY(mu): newest login of each account
  bool stalled = false;         // GUARDED_BY(mu)
  std::function<void(std::string_view)> logFn;  // written before the io thread starts

  Options knobs() const {
    std::lock_guard lock(mu);
    return opts;
  }
  bool isStalled() const {
    std::lock_guard lock(mu);
    return stalled;
  }
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    cv.notify_all();
  }
  void log(const std::string& line) const {
    if (logFn) logFn(line);
  }
  void violation(ViolationArea area, std::optional<std::size_t> connection, std::string what) {
    log(std::string("violation (") + toString(area) + "): " + what);
    update([&](Records& r) { r.violations.push_back({area, connection, std::move(what), Clock::now()}); });
  }
  Tunnel& tunnel(Records& r, std::size_t id) { return r.tunnels[id]; }

  // ---- fixed after construction
  std::string error;
  std::string tmpDir, caFile, otherCaFile;
  std::unique_ptr<CertAuthority> ca, otherCa;
  std::optional<asio::ssl::context> tls;
  std::uint16_t httpPort = 0, socksPort = 0;

  // ---- io; declared last so that it goes first, before what its handlers use
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> httpAcceptor, socksAcceptor;
  std::thread io;
};

// Entry points of the three layers, all run on the io thread.
asio::awaitable<void> runProxyConnection(ChatSim::Impl& impl, tcp::socket socket, TunnelKind kind);
asio::awaitable<void> serveTunnel(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn);
asio::awaitable<void> runGateway(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn, HttpHead head);
// Sets up the server TLS context: certificates chosen per connection.
bool setUpTls(ChatSim::Impl& impl, std::string* error);

}  // namespace chatsim
