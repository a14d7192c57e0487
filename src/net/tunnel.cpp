/*
 * Asks a proxy, over a socket that is already connected, for a byte stream to the target, by HTTP
 * CONNECT or by SOCKS5. The SOCKS5 path runs greeting, authentication if the proxy picked it,
 * request and reply, in that order on the one socket. The first step that fails ends the exchange
 * with an Error, and the later ones don't run. Both paths make sure that a granted tunnel starts
 * right after the proxy's answer, with no byte of it left over and none of the target's swallowed.
 */
#include "net/tunnel.h"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <vector>

#include "base/text.h"

namespace tallybot::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Makes a co_await hand back the error code as a tuple element instead of throwing, so that I/O
// failures can be turned into Status values.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Bound on the proxy's answer header; a proxy that talks on is not a proxy.
constexpr std::size_t kMaxConnectAnswer = 16 * 1024;

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL behind them, which lands on the string's own terminator and
  // is not part of the returned length.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "HTTP/1.1 407 Proxy Authentication Required\r\n..." → status 407 and its text.
bool parseStatusLine(std::string_view head, int& status, std::string& text) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (line.substr(0, 5) != "HTTP/") return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  line.remove_prefix(sp + 1);
  if (line.size() < 3) return false;
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + 3, status);
  // from_chars stops without an error at the first non-digit, as in "20x"; the pointer check
  // insists that all three characters were used.
  if (ec != std::errc() || ptr != line.data() + 3) return false;
  line.remove_prefix(3);
  // Turns down a longer number such as "2000". A line that ends right after the code passes, with
  // an empty text.
  if (!line.empty() && line.front() != ' ') return false;
  text = std::string(line);
  return true;
}

asio::awaitable<Status> httpConnect(tcp::socket& socket, const Proxy& proxy, const std::string& target) {
  auto fail = [](std::string why) { return Error{"proxy CONNECT: " + why}; };
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasCredentials) {
    request += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple);
  if (wec) co_return fail(wec.message());

  std::string head;
  auto buffer = asio::dynamic_buffer(head, kMaxConnectAnswer);
  // `n` counts the bytes through the blank line, while `head` also keeps whatever arrived along
  // with them; the size check at the end relies on that difference. If the buffer reaches its
  // limit without a blank line, the read ends with not_found.
  auto [rec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kUseTuple);
  if (rec == asio::error::not_found) co_return fail("the proxy's answer header is too long");
  if (rec == asio::error::eof) co_return fail("the proxy closed the connection without an answer");
  if (rec) co_return fail(rec.message());

  // A refusal comes with its error page: the status first, the body is of no interest.
  int status = 0;
  std::string text;
  if (!parseStatusLine(head, status, text)) co_return fail("malformed answer from the proxy");
  if (status < 200 || status > 299) co_return fail(statusText(status, text));
  // The target speaks only after our TLS hello, so nothing may follow a granted tunnel's header.
  if (head.size() != n) co_return fail("the proxy sent data after its answer");
  co_return Status{};
}

const char* socksReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

Error socksFail(std::string why) { return Error{"socks5: " + why}; }

// async_read either fills its buffer or reports an error, so a proxy that closes halfway through a
// reply also ends up here with eof.
Error socksIoFail(const boost::system::error_code& ec) {
  return socksFail(ec == asio::error::eof ? "the proxy closed the connection" : ec.message());
}

// Offers "no authentication", and user name/password when we have them;
// gives the method the proxy chose.
asio::awaitable<Result<std::uint8_t>> socksGreeting(tcp::socket& socket, const Proxy& proxy) {
  // Version 5, the number of methods, then the methods themselves: 0x00 is no authentication, 0x02
  // user name and password.
  std::vector<std::uint8_t> out{0x05, 0x01, 0x00};
  if (proxy.hasCredentials) out = {0x05, 0x02, 0x00, 0x02};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple); ec) co_return socksIoFail(ec);
  std::array<std::uint8_t, 2> choice{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(choice), kUseTuple); ec) co_return socksIoFail(ec);
  if (choice[0] != 0x05) co_return socksFail("the proxy does not speak SOCKS version 5");
  // 0xFF is the proxy's way of saying that no offered method will do.
  if (choice[1] == 0xFF) {
    co_return socksFail(proxy.hasCredentials ? "the proxy accepted none of our authentication methods"
                                             : "the proxy requires authentication");
  }
  // 0x02 is valid only if it was offered, so a caller that sees it knows that the proxy settings
  // hold credentials.
  if (choice[1] != 0x00 && !(choice[1] == 0x02 && proxy.hasCredentials)) {
    co_return socksFail("the proxy chose an authentication method we did not offer");
  }
  co_return choice[1];
}

// User name and password (RFC 1929); the buffer is wiped after the write.
asio::awaitable<Status> socksAuth(tcp::socket& socket, const Proxy& proxy) {
  // Each length travels in one byte: 256 would be cast to 0, and the proxy would take the text for
  // the next fields. Checked before anything is written.
  if (proxy.username.empty() || proxy.username.size() > 255 || proxy.password.size() > 255) {
    co_return socksFail("the user name must be 1 to 255 bytes and the password at most 255");
  }
  // Sub-negotiation version 1, then each string behind its length: "bob" and "pw" go out as 1, 3,
  // "bob", 2, "pw".
  std::vector<std::uint8_t> out{0x01, static_cast<std::uint8_t>(proxy.username.size())};
  out.insert(out.end(), proxy.username.begin(), proxy.username.end());
  out.push_back(static_cast<std::uint8_t>(proxy.password.size()));
  out.insert(out.end(), proxy.password.begin(), proxy.password.end());
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple);
  std::fill(out.begin(), out.end(), 0);
  if (wec) co_return socksIoFail(wec);
  std::array<std::uint8_t, 2> verdict{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(verdict), kUseTuple); ec) co_return socksIoFail(ec);
  if (verdict[1] != 0x00) co_return socksFail("the proxy refused the user name and password");
  co_return Status{};
}

// The CONNECT request: the host name goes to the proxy; IP literals as addresses.
asio::awaitable<Status> socksConnectRequest(tcp::socket& socket, const std::string& host, std::uint16_t port) {
  // Version 5, command 1 (CONNECT) and a reserved zero; the address type, the address and the port
  // follow.
  std::vector<std::uint8_t> out{0x05, 0x01, 0x00};
  boost::system::error_code parseEc;
  auto ip = asio::ip::make_address(host, parseEc);
  if (!parseEc && ip.is_v4()) {
    out.push_back(0x01);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!parseEc && ip.is_v6()) {
    out.push_back(0x04);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // Only a name needs this check, since its length goes into one byte; the addresses above have
    // fixed sizes of 4 and 16 bytes.
    if (host.empty() || host.size() > 255) co_return socksFail("the target host name must be 1 to 255 bytes");
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // High byte first: port 443 is 0x01BB and goes out as 0x01, 0xBB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple); ec) co_return socksIoFail(ec);
  co_return Status{};
}

// The proxy's verdict, then the bound address and port, which are skipped.
asio::awaitable<Status> socksReply(tcp::socket& socket) {
  // Version, reply code, a reserved byte and the address type. The length of the rest depends on
  // that type, so it can't be read in the same go.
  std::array<std::uint8_t, 4> reply{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(reply), kUseTuple); ec) co_return socksIoFail(ec);
  if (reply[0] != 0x05) co_return socksFail("malformed answer from the proxy");
  if (reply[1] != 0x00) {
    co_return socksFail(std::string("the proxy could not connect: ") + socksReplyText(reply[1]));
  }
  std::size_t rest = 0;
  if (reply[3] == 0x01) {
    rest = 4 + 2;
  } else if (reply[3] == 0x04) {
    rest = 16 + 2;
  } else if (reply[3] == 0x03) {
    std::array<std::uint8_t, 1> len{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(len), kUseTuple); ec) co_return socksIoFail(ec);
    // The name's length plus two port bytes: a length of 9 leaves 11 to read.
    rest = len[0] + 2u;
  } else {
    co_return socksFail("malformed answer from the proxy");
  }
  // The content doesn't matter, but it must be read to its last byte: a remainder would be taken
  // for the start of the target's stream.
  std::vector<std::uint8_t> skip(rest);
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(skip), kUseTuple); ec) co_return socksIoFail(ec);
  co_return Status{};
}

asio::awaitable<Status> socks5Connect(tcp::socket& socket, const Proxy& proxy, const std::string& host,
                                      std::uint16_t port) {
  auto method = co_await socksGreeting(socket, proxy);
  if (!method.ok()) co_return method.error();
  if (*method == 0x02) {
    if (auto err = co_await socksAuth(socket, proxy); !err.ok()) co_return err;
  }
  if (auto err = co_await socksConnectRequest(socket, host, port); !err.ok()) co_return err;
  co_return co_await socksReply(socket);
}

}  // namespace

// The proxy and the host are taken by value, so they live in this coroutine's frame and the
// references passed to the helpers hold across suspensions. The socket is only referenced and must
// outlive the whole operation.
asio::awaitable<Status> openTunnel(tcp::socket& socket, Proxy proxy, std::string targetHost,
                                   std::uint16_t targetPort) {
  if (proxy.kind == Proxy::Kind::Socks5) co_return co_await socks5Connect(socket, proxy, targetHost, targetPort);
  // The joined "host:port" is a temporary, but it lives until the co_await expression ends, which
  // covers httpConnect's use of it by reference.
  co_return co_await httpConnect(socket, proxy, joinHostPort(targetHost, std::to_string(targetPort)));
}

}  // namespace tallybot::net
