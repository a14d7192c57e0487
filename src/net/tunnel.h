// A tunnel through a proxy, opened on a connected socket before TLS starts:
// HTTP CONNECT (Basic proxy authorization when the proxy URL has credentials)
// or SOCKS5 (RFC 1928, user name and password per RFC 1929, the target's host
// name sent to the proxy for it to resolve).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/proxy.h"

namespace tallybot::net {

// On success `socket` carries the byte stream of targetHost:targetPort. Error
// texts name the step that failed ("proxy CONNECT: 407 Proxy Authentication
// Required", "socks5: connection refused by the proxy") and never hold the
// credentials; a CONNECT refusal gives the proxy's status and reason phrase,
// whatever error page follows. No deadline of its own: the caller closes the
// socket to end it.
[[nodiscard]] boost::asio::awaitable<Status> openTunnel(boost::asio::ip::tcp::socket& socket, Proxy proxy,
                                                        std::string targetHost, std::uint16_t targetPort);

}  // namespace tallybot::net
