// The CONNECT tunnel against a scripted proxy on loopback: what each answer of
// the proxy turns into. Refusals come with an error page (as squid and nginx
// send them), and the status must be read before that page is judged.
#include "net/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace tallybot::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string errorPage(int status, const std::string& reason) {
  std::string body = "<html><head><title>" + std::to_string(status) + " " + reason +
                     "</title></head>\n<body>ERROR: the requested URL could not be retrieved</body></html>\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nServer: squid\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Outcome {
  std::string error;    // empty on success
  std::string request;  // what the proxy read
};

// One tunnel attempt: the proxy reads the request head, writes `answer`, then
// closes (or, with `holdOpen`, waits for the client to close).
Outcome tunnelThrough(const std::string& answer, bool holdOpen, Proxy proxy = {}) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, peer] = co_await acceptor.async_accept(kUseTuple);
        if (aec) co_return;
        co_await asio::async_read_until(peer, asio::dynamic_buffer(out.request), "\r\n\r\n", kUseTuple);
        co_await asio::async_write(peer, asio::buffer(answer), kUseTuple);
        if (!holdOpen) co_return;
        char c;
        co_await peer.async_read_some(asio::buffer(&c, 1), kUseTuple);
      },
      asio::detached);
  tcp::socket client(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.async_connect(acceptor.local_endpoint(), kUseTuple);
        Status s = co_await openTunnel(client, proxy, "gateway.example.com", 443);
        if (!s.ok()) out.error = s.error().text;
        client.close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return out;
}

TEST(HttpConnectTunnel, AnswersTable) {
  const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool holdOpen;
    std::string error;  // empty: the tunnel is open
  };
  const Case cases[] = {
      {"granted", granted, true, ""},
      {"granted by an HTTP/1.0 proxy, with headers", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", true, ""},
      {"another 2xx", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"data after a granted answer", granted + "\x16\x03\x01", true,
       "proxy CONNECT: the proxy sent data after its answer"},
      {"wrong password, with an error page", errorPage(407, "Proxy Authentication Required"), false,
       "proxy CONNECT: 407 Proxy Authentication Required"},
      {"service unreachable, page, connection held", errorPage(503, "Service Unavailable"), true,
       "proxy CONNECT: 503 Service Unavailable"},
      {"forbidden port, with an error page", errorPage(403, "Forbidden"), false, "proxy CONNECT: 403 Forbidden"},
      {"refusal without a body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false,
       "proxy CONNECT: 403 Forbidden"},
      {"no reason phrase", "HTTP/1.1 502\r\n\r\n<html>", false, "proxy CONNECT: 502"},
      {"3xx is no tunnel", "HTTP/1.1 301 Moved\r\nLocation: /\r\n\r\n", false, "proxy CONNECT: 301 Moved"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", true, "proxy CONNECT: malformed answer from the proxy"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "proxy CONNECT: malformed answer from the proxy"},
      {"closed before a whole head", "HTTP/1.1 200 Conn", false,
       "proxy CONNECT: the proxy closed the connection without an answer"},
      {"head over 16 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", true,
       "proxy CONNECT: the proxy's answer header is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = tunnelThrough(c.answer, c.holdOpen);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.request, "CONNECT gateway.example.com:443 HTTP/1.1\r\nHost: gateway.example.com:443\r\n\r\n");
  }
}

TEST(HttpConnectTunnel, CredentialsAsBasicAuthorization) {
  Proxy proxy;
  proxy.username = "bot user";
  proxy.password = "p@ss:w";
  proxy.hasCredentials = true;
  Outcome got = tunnelThrough("HTTP/1.1 200 OK\r\n\r\n", true, proxy);
  EXPECT_EQ(got.error, "");
  // base64("bot user:p@ss:w")
  EXPECT_NE(got.request.find("\r\nProxy-Authorization: Basic Ym90IHVzZXI6cEBzczp3\r\n"), std::string::npos)
      << got.request;
}

}  // namespace
}  // namespace tallybot::net
