// The two proxies: HTTP CONNECT and SOCKS5. Both end in serveTunnel, which
// terminates the tunnel in-process instead of connecting anywhere.
#include <arpa/inet.h>

#include "sim_state.h"
#include "tcp_traffic.h"

namespace chatsim {

namespace {

// Takes a client's proxy connection from its first byte to a granted tunnel. runProxyConnection
// appends a Tunnel record and passes the socket to runConnect or runSocks5, which negotiate,
// record what the client asked for, and either refuse or go on to startTunnel. The id passed along
// is the record's index in r.tunnels, so records must not be removed or reordered while
// connections run. The socket is moved down the chain by value, so a coroutine that returns early
// closes the connection by destroying it.
constexpr std::size_t kMaxConnectHead = 16 * 1024;

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// Takes the string by value, so it lives in the coroutine frame until the write is done. The reply
// lambda in runSocks5 returns this awaitable after its temporary string is gone, so a reference
// would dangle there.
asio::awaitable<bool> writeAll(tcp::socket& socket, std::string data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kNoThrow);
  co_return !ec;
}

// Gives nullopt when the connection ends before n bytes. Lengths of 0 occur in SOCKS5 fields and
// give an empty string without touching the socket.
asio::awaitable<std::optional<std::string>> readExactly(tcp::socket& socket, std::size_t n) {
  std::string buf(n, '\0');
  if (n == 0) co_return buf;
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(buf), kNoThrow);
  if (ec) co_return std::nullopt;
  co_return buf;
}

// Built outside the coroutines: GCC 12 fails on an initializer list inside co_await.
std::string twoBytes(char a, char b) { return std::string(1, a) + b; }

// Kept out of the coroutines: GCC 12 mishandles arrays in coroutine frames.
std::string addressText(int family, const std::string& raw) {
  char text[INET6_ADDRSTRLEN] = {};
  // Reads 4 bytes of raw for AF_INET and 16 for AF_INET6, so the caller must have read exactly
  // that many.
  inet_ntop(family, raw.data(), text, sizeof text);
  return text;
}

// The port is mandatory: "host:443" gives "host" and 443, and "[::1]:443" gives "::1" without the
// brackets and 443.
std::optional<Target> parseAuthority(std::string_view authority) {
  Target t;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
      return std::nullopt;
    t.host = authority.substr(1, close - 1);
    portText = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    t.host = authority.substr(0, colon);
    // Catches an IPv6 address without brackets: "::1:443" arrives here as host "::1", where the
    // last colon could just as well belong to the address.
    if (t.host.find(':') != std::string::npos) return std::nullopt;
    portText = authority.substr(colon + 1);
  }
  // Five digits at most keep port below 100000 in the loop, so it cannot wrap before the range
  // check.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  t.port = static_cast<std::uint16_t>(port);
  return t;
}

// A CONNECT refusal: with `page`, the error page a real proxy sends along.
std::string refusalAnswer(int status, const std::string& extraHeaders, bool page) {
  // extraHeaders is pasted in as it is, so each line in it must bring its own CRLF.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" + extraHeaders;
  std::string body;
  if (page) {
    std::string title = std::to_string(status) + " " + reasonPhrase(status);
    body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
           "</h1><p>chat-sim could not open the tunnel.</p></body></html>\n";
    head += "Content-Type: text/html;charset=utf-8\r\n";
  }
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Copies one direction until it ends, then passes the end on.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Shuts down sending only, as the opposite direction may still have data to carry.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forwardTunnel(ChatSim::Impl& impl, tcp::socket socket, std::size_t id, std::uint16_t port) {
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  auto server = std::make_shared<tcp::socket>(client->get_executor());
  tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await server->async_connect(to, kNoThrow);
  impl.log("tunnel " + std::to_string(id) + ": forwarded to 127.0.0.1:" + std::to_string(port) +
           (ec ? " failed: " + ec.message() : ""));
  // The client has already been told that the tunnel stands, so a failed connect shows up for it
  // as a closed connection.
  if (ec) co_return;
  // One pump for each direction. This coroutine waits for client to server only; the detached one
  // keeps both sockets alive through its shared pointers until it ends too.
  asio::co_spawn(client->get_executor(), pump(server, client), asio::detached);
  co_await pump(client, server);
}

// Closes the tunnel's TCP connection once it has carried no data either way
// for `timeout`; ends with the connection.
asio::awaitable<void> cutWhenIdle(ChatSim::Impl& impl, std::weak_ptr<TunnelConn> weak, Millis timeout) {
  asio::steady_timer tick(impl.ioc);
  // A tenth of the timeout, kept within 1 to 100 ms: 300 ms is checked every 30 ms, 5000 ms every
  // 100 ms, and 5 ms, whose tenth rounds down to 0, every 1 ms. The cut can therefore come about
  // one period late.
  const Millis period = std::min(Millis(100), std::max(Millis(1), timeout / 10));
  std::optional<std::uint64_t> seen;
  auto quietSince = Clock::now();
  for (;;) {
    tick.expires_after(period);
    co_await tick.async_wait(kNoThrow);
    // Locked for one round at a time, so the watcher does not keep a finished connection alive
    // while it sleeps.
    auto conn = weak.lock();
    if (!conn || !conn->stream.next_layer().is_open()) co_return;
    auto traffic = tcpTraffic(conn->stream.next_layer().native_handle());
    if (!traffic) co_return;
    // seen starts out empty, so the first round takes this branch and starts the clock.
    if (traffic != seen) {
      seen = traffic;
      quietSince = Clock::now();
    } else if (Clock::now() - quietSince >= timeout) {
      impl.log("tunnel " + std::to_string(conn->tunnelId) + ": idle for " + std::to_string(timeout.count()) +
               " ms, cut");
      impl.update([&](Records& r) { r.tunnels[conn->tunnelId].idleCut = true; });
      conn->closeTcp();
      co_return;
    }
  }
}

// The tunnel was granted: TLS from here on, unless the knob leaves the
// ClientHello unanswered or sends the tunnel on.
asio::awaitable<void> startTunnel(ChatSim::Impl& impl, tcp::socket socket, std::size_t id, std::string host) {
  Options knobs = impl.knobs();
  // Tested first, so forwarding wins over the TLS stall, and a forwarded tunnel gets no idle
  // watcher.
  if (knobs.forwardTunnelsTo) {
    co_await forwardTunnel(impl, std::move(socket), id, *knobs.forwardTunnelsTo);
    co_return;
  }
  if (knobs.handshakeStall == HandshakeStall::kTls) {
    impl.log("tunnel " + std::to_string(id) + ": stalling the TLS handshake");
    // Reads and discards, so the client sees an open connection that does not answer, until it
    // gives up.
    co_await drainUntilClosed(socket);
    co_return;
  }
  auto conn = std::make_shared<TunnelConn>(std::move(socket), *impl.tls, id, std::move(host));
  if (knobs.tunnelIdleTimeout) {
    asio::co_spawn(impl.ioc, cutWhenIdle(impl, conn, *knobs.tunnelIdleTimeout), asio::detached);
  }
  co_await serveTunnel(impl, std::move(conn));
}

asio::awaitable<void> runConnect(ChatSim::Impl& impl, tcp::socket socket, std::size_t id) {
  // Byte by byte: what follows the head belongs to the TLS layer.
  std::string head;
  for (;;) {
    char c;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), kNoThrow);
    if (ec) co_return;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    if (head.size() > kMaxConnectHead) {
      impl.violation(ViolationArea::kProxy, id, "CONNECT head over 16 KiB");
      co_await writeAll(socket, refusalAnswer(431, {}, impl.knobs().refusalPages));
      co_return;
    }
  }
  head.resize(head.size() - 4);
  std::string why;
  auto parsed = parseHttpHead(head, &why);
  // Records the refusal before answering, so it is on record when the client sees the answer.
  // Callers return right after it.
  auto refuse = [&](int status, std::string reason, std::string extra = {}) -> asio::awaitable<void> {
    impl.log("tunnel " + std::to_string(id) + ": refused (" + reason + ")");
    impl.update([&](Records& r) { r.tunnels[id].refusal = reason; });
    co_await writeAll(socket, refusalAnswer(status, extra, impl.knobs().refusalPages));
  };
  if (!parsed) {
    impl.violation(ViolationArea::kProxy, id, "bad CONNECT request: " + why);
    co_await refuse(400, why);
    co_return;
  }
  impl.update([&](Records& r) { r.tunnels[id].connectHeaders = parsed->headers; });
  if (parsed->method != "CONNECT") {
    impl.violation(ViolationArea::kProxy, id, "proxy request is not CONNECT: " + parsed->method + " " + parsed->target);
    co_await refuse(405, "method " + parsed->method);
    co_return;
  }
  auto target = parseAuthority(parsed->target);
  if (!target) {
    impl.violation(ViolationArea::kProxy, id, "CONNECT target is not host:port: " + printable(parsed->target));
    co_await refuse(400, "bad target");
    co_return;
  }
  // Recorded only; the tunnel can still be granted.
  if (!findHeader(parsed->headers, "Host"))
    impl.violation(ViolationArea::kProxy, id, "CONNECT without a Host header");

  std::optional<Credentials> offered;
  if (auto auth = findHeader(parsed->headers, "Proxy-Authorization")) {
    std::string_view v = *auth;
    if (v.size() > 6 && equalsNoCase(v.substr(0, 6), "Basic ")) {
      if (auto decoded = base64Decode(v.substr(6)); decoded && decoded->find(':') != std::string::npos) {
        // Splits at the first colon, since a Basic user name cannot contain one: "bot:a:b" is user
        // "bot" with password "a:b".
        auto colon = decoded->find(':');
        offered = Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
      }
    }
    // From here on this counts as no credentials at all, which ends in a 407 if the knob asks for
    // some.
    if (!offered) impl.violation(ViolationArea::kProxy, id, "unreadable Proxy-Authorization: " + printable(v));
  }
  // Filled in before the checks below, so that the record of a refused tunnel shows its target and
  // credentials too.
  impl.update([&](Records& r) {
    auto& t = r.tunnels[id];
    t.host = target->host;
    t.port = target->port;
    t.addressType = "authority";
    t.credentials = offered;
  });
  impl.log("tunnel " + std::to_string(id) + ": CONNECT " + parsed->target);

  Options knobs = impl.knobs();
  // The order decides which refusal is given when several apply: credentials, then the
  // refuseTunnels knob, then the port.
  if (knobs.connectCredentials && (!offered || !(*offered == *knobs.connectCredentials))) {
    co_await refuse(407, offered ? "wrong credentials" : "no credentials",
                    "Proxy-Authenticate: Basic realm=\"chat-sim\"\r\n");
    co_return;
  }
  if (knobs.refuseTunnels) {
    co_await refuse(403, "tunnels refused");
    co_return;
  }
  if (target->port != 443) {
    co_await refuse(403, "port " + std::to_string(target->port));
    co_return;
  }
  if (knobs.handshakeStall == HandshakeStall::kTunnel) {
    impl.log("tunnel " + std::to_string(id) + ": stalling the CONNECT answer");
    co_await drainUntilClosed(socket);
    co_return;
  }
  // Marked before the write, so it is set by the time the client reads the answer.
  impl.update([&](Records& r) { r.tunnels[id].granted = true; });
  if (!co_await writeAll(socket, "HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
  co_await startTunnel(impl, std::move(socket), id, target->host);
}

asio::awaitable<void> runSocks5(ChatSim::Impl& impl, tcp::socket socket, std::size_t id) {
  // Only logs and records, unlike refuse in runConnect; the bytes to answer with differ by stage
  // and are sent separately.
  auto refused = [&](std::string reason) {
    impl.log("tunnel " + std::to_string(id) + ": refused (" + reason + ")");
    impl.update([&](Records& r) { r.tunnels[id].refusal = std::move(reason); });
  };
  auto greeting = co_await readExactly(socket, 2);
  if (!greeting) co_return;
  if ((*greeting)[0] != 5) {
    impl.violation(ViolationArea::kProxy, id, "SOCKS version " + std::to_string(static_cast<unsigned char>((*greeting)[0])));
    refused("not SOCKS5");
    co_return;
  }
  // The second byte counts the methods that follow. Without the cast a count over 127 could be
  // negative as a char and become a huge size.
  auto methods = co_await readExactly(socket, static_cast<unsigned char>((*greeting)[1]));
  if (!methods) co_return;
  if (methods->empty()) impl.violation(ViolationArea::kProxy, id, "SOCKS5 greeting offers no method");
  // Method 0 is no authentication, method 2 is user name and password.
  bool noAuth = methods->find('\x00') != std::string::npos;
  bool userPass = methods->find('\x02') != std::string::npos;

  Options knobs = impl.knobs();
  char method;
  // With credentials configured only method 2 will do. Otherwise no authentication is preferred,
  // and method 2 is taken from a client that offers nothing else usable. 0xFF tells the client
  // that none fits.
  if (knobs.socksCredentials) method = userPass ? 2 : '\xFF';
  else method = noAuth ? 0 : (userPass ? 2 : '\xFF');
  if (!co_await writeAll(socket, twoBytes(5, method))) co_return;
  if (method == '\xFF') {
    refused("no acceptable authentication method");
    co_return;
  }

  if (method == 2) {
    auto ver = co_await readExactly(socket, 2);
    if (!ver) co_return;
    if ((*ver)[0] != 1)
      impl.violation(ViolationArea::kProxy, id, "SOCKS5 auth version " + std::to_string(static_cast<unsigned char>((*ver)[0])));
    auto user = co_await readExactly(socket, static_cast<unsigned char>((*ver)[1]));
    if (!user) co_return;
    auto plen = co_await readExactly(socket, 1);
    if (!plen) co_return;
    auto pass = co_await readExactly(socket, static_cast<unsigned char>((*plen)[0]));
    if (!pass) co_return;
    Credentials offered{*user, *pass};
    impl.update([&](Records& r) { r.tunnels[id].credentials = offered; });
    // With no credentials configured, whatever was offered is accepted, and is on record all the
    // same.
    bool good = !knobs.socksCredentials || offered == *knobs.socksCredentials;
    if (!co_await writeAll(socket, twoBytes(1, good ? 0 : 1))) co_return;
    if (!good) {
      refused("wrong credentials");
      co_return;
    }
  }

  auto req = co_await readExactly(socket, 4);
  if (!req) co_return;
  // Ten bytes: version, result code, reserved, address type 1 for IPv4, then four address and two
  // port bytes, all zero, as no outgoing connection is made.
  auto reply = [&](char code) { return writeAll(socket, std::string{'\x05', code, '\x00', '\x01', 0, 0, 0, 0, 0, 0}); };
  if ((*req)[0] != 5) impl.violation(ViolationArea::kProxy, id, "SOCKS5 request with version " + std::to_string(static_cast<unsigned char>((*req)[0])));
  if ((*req)[2] != 0) impl.violation(ViolationArea::kProxy, id, "SOCKS5 request with a non-zero reserved byte");
  Target target;
  std::string addressType;
  // Each address type has its own length, which must be read exactly for the port behind it to
  // line up.
  switch ((*req)[3]) {
    case 1: {
      auto a = co_await readExactly(socket, 4);
      if (!a) co_return;
      target.host = addressText(AF_INET, *a);
      addressType = "ipv4";
      break;
    }
    case 3: {
      auto len = co_await readExactly(socket, 1);
      if (!len) co_return;
      auto name = co_await readExactly(socket, static_cast<unsigned char>((*len)[0]));
      if (!name) co_return;
      if (name->empty()) impl.violation(ViolationArea::kProxy, id, "SOCKS5 empty domain name");
      target.host = *name;
      addressType = "domain";
      break;
    }
    case 4: {
      auto a = co_await readExactly(socket, 16);
      if (!a) co_return;
      target.host = addressText(AF_INET6, *a);
      addressType = "ipv6";
      break;
    }
    default:
      // The length of an unknown type cannot be told, so the port is out of reach and no target
      // gets recorded.
      impl.violation(ViolationArea::kProxy, id, "SOCKS5 address type " + std::to_string(static_cast<unsigned char>((*req)[3])));
      refused("address type not supported");
      co_await reply('\x08');
      co_return;
  }
  auto port = co_await readExactly(socket, 2);
  if (!port) co_return;
  // High byte first: 0x01 0xBB gives 256 + 187 = 443. The casts keep bytes over 127 from being
  // sign-extended.
  target.port = static_cast<std::uint16_t>((static_cast<unsigned char>((*port)[0]) << 8) | static_cast<unsigned char>((*port)[1]));
  impl.update([&](Records& r) {
    auto& t = r.tunnels[id];
    t.host = target.host;
    t.port = target.port;
    t.addressType = addressType;
  });
  impl.log("tunnel " + std::to_string(id) + ": SOCKS5 " + addressType + " " + target.host + ":" + std::to_string(target.port));

  // Tested only after the address and port have been read, so the record shows the target of a
  // refused command too.
  if ((*req)[1] != 1) {
    refused("command " + std::to_string(static_cast<unsigned char>((*req)[1])));
    co_await reply('\x07');
    co_return;
  }
  // Copied anew, so a knob changed since the greeting counts here; the credentials were checked
  // against the earlier copy.
  knobs = impl.knobs();
  if (knobs.refuseTunnels || target.port != 443) {
    refused(knobs.refuseTunnels ? "tunnels refused" : "port " + std::to_string(target.port));
    co_await reply('\x02');
    co_return;
  }
  if (knobs.handshakeStall == HandshakeStall::kTunnel) {
    impl.log("tunnel " + std::to_string(id) + ": stalling the SOCKS5 answer");
    co_await drainUntilClosed(socket);
    co_return;
  }
  impl.update([&](Records& r) { r.tunnels[id].granted = true; });
  if (!co_await reply('\x00')) co_return;
  co_await startTunnel(impl, std::move(socket), id, target.host);
}

}  // namespace

asio::awaitable<void> drainUntilClosed(tcp::socket& socket) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    // The end of the stream arrives as an error too, so this covers a normal hang-up as well as a
    // broken connection.
    if (ec) co_return;
  }
}

asio::awaitable<void> runProxyConnection(ChatSim::Impl& impl, tcp::socket socket, TunnelKind kind) {
  std::size_t id = 0;
  impl.update([&](Records& r) {
    id = r.tunnels.size();
    Tunnel t;
    t.id = id;
    t.kind = kind;
    t.time = Clock::now();
    r.tunnels.push_back(std::move(t));
  });
  boost::system::error_code ec;
  // The error goes into ec and is ignored, as the connection works without the option; it only
  // spares small writes from being held back.
  socket.set_option(tcp::no_delay(true), ec);
  if (kind == TunnelKind::kConnect) co_await runConnect(impl, std::move(socket), id);
  else co_await runSocks5(impl, std::move(socket), id);
}

}  // namespace chatsim
