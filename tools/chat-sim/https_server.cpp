// The TLS end of every tunnel and the HTTP/1.1 server behind it: the send
// API, the hand-off to the gateway, 404 for the rest.
#include <algorithm>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sim_state.h"

namespace chatsim {

namespace {

// Carries one tunnel from its TLS handshake to its last request. serveTunnel completes the
// handshake, in which chooseCertificate picks the leaf, then loops: readRequest takes one request
// out of conn.in, the path decides who answers, and the next round starts if the connection may go
// on. Bytes read past the end of a request stay in conn.in, so whoever consumes some must erase
// exactly those. setUpTls has to run before serveTunnel, as it creates the context and reserves
// the ex_data slot.
constexpr std::size_t kMaxHead = 64 * 1024;
// Applies to a declared Content-Length and to the running sum of chunks alike.
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;
constexpr std::string_view kSendPath = "/v1/msg/send-message";
constexpr std::string_view kWrongName = "wrong-name.chat-sim.invalid";

int g_exIndex = -1;  // SSL ex_data slot holding the TunnelConn being served

struct CertChoice {
  ChatSim::Impl* impl;
  TunnelConn* conn;
};

// Runs inside the handshake, after the ClientHello: the certificate depends
// on the requested name and on the knob.
int chooseCertificate(SSL* ssl, void* arg) {
  auto* impl = static_cast<ChatSim::Impl*>(arg);
  auto* conn = static_cast<TunnelConn*>(SSL_get_ex_data(ssl, g_exIndex));
  // Returning 0 makes OpenSSL abort the handshake, which serveTunnel then sees as hsError.
  if (conn == nullptr) return 0;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Without SNI the certificate is made for the host the tunnel was opened to, while the record
  // keeps an empty name.
  std::string name = sni != nullptr ? sni : conn->tunnelHost;
  impl->update([&](Records& r) { r.tunnels[conn->tunnelId].sni = sni != nullptr ? sni : ""; });
  CertMode mode = impl->knobs().certMode;
  // kOtherCa gives the right name signed by another authority; kWrongName keeps the authority and
  // changes the name.
  CertAuthority& ca = mode == CertMode::kOtherCa ? *impl->otherCa : *impl->ca;
  if (mode == CertMode::kWrongName) name = kWrongName;
  X509* leaf = ca.leaf(name);
  if (leaf == nullptr) return 0;
  if (SSL_use_certificate(ssl, leaf) != 1 || SSL_use_PrivateKey(ssl, ca.leafKey()) != 1) return 0;
  return 1;
}

// Empties OpenSSL's per-thread error queue, since a leftover entry could be taken for the failure
// of a later TLS call on this thread.
std::string sslErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  ERR_clear_error();
  return text;
}

// Takes the data by reference, so it must live until the write is done; the callers co_await at
// once, which keeps even a temporary string alive.
asio::awaitable<bool> writeAll(TunnelConn& conn, const std::string& data) {
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(data), kNoThrow);
  co_return !ec;
}

struct Incoming {
  HttpHead head;
  std::string body;
};

// kBad means an error answer was already attempted, kClosed that the client went away; serveTunnel
// stops on both.
enum class ReadOutcome { kOk, kClosed, kBad };

// Reads one request. A bad one is answered with 400 (and recorded) here.
asio::awaitable<std::pair<ReadOutcome, Incoming>> readRequest(ChatSim::Impl& impl, TunnelConn& conn) {
  Incoming req;
  std::size_t end;
  for (;;) {
    end = conn.in.find("\r\n\r\n");
    if (end != std::string::npos) break;
    // Tested only while no blank line has been found, so it bounds how far an unfinished head may
    // grow.
    if (conn.in.size() > kMaxHead) {
      impl.violation(ViolationArea::kHttp, conn.tunnelId, "request head over 64 KiB");
      co_await writeAll(conn, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return std::pair{ReadOutcome::kBad, std::move(req)};
    }
    // Asking for one byte more than is buffered means waiting for the next read, however much it
    // brings.
    if (!co_await fillTo(conn, conn.in.size() + 1)) {
      // An empty buffer is a client that hung up between requests, which is normal.
      if (!conn.in.empty())
        impl.violation(ViolationArea::kHttp, conn.tunnelId, "connection ended inside a request head");
      co_return std::pair{ReadOutcome::kClosed, std::move(req)};
    }
  }
  std::string why;
  auto head = parseHttpHead(std::string_view(conn.in).substr(0, end), &why);
  // Done after parsing, which works on a view into this buffer. The 4 is the CRLFCRLF, so the body
  // now starts at offset 0.
  conn.in.erase(0, end + 4);
  auto bad = [&](std::string what) -> asio::awaitable<std::pair<ReadOutcome, Incoming>> {
    impl.violation(ViolationArea::kHttp, conn.tunnelId, what);
    co_await writeAll(conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return std::pair{ReadOutcome::kBad, Incoming{}};
  };
  if (!head) co_return co_await bad("bad request: " + why);
  req.head = std::move(*head);

  auto te = findHeader(req.head.headers, "Transfer-Encoding");
  std::size_t lengths = countHeader(req.head.headers, "Content-Length");
  // The two could disagree about where the body ends, so neither is preferred.
  if (te && lengths > 0) co_return co_await bad("both Transfer-Encoding and Content-Length");
  if (lengths > 1) co_return co_await bad("Content-Length given " + std::to_string(lengths) + " times");
  bool chunked = te && hasToken(*te, "chunked");
  if (te && !chunked) co_return co_await bad("unsupported Transfer-Encoding: " + *te);

  std::size_t length = 0;
  if (lengths == 1) {
    std::string v = *findHeader(req.head.headers, "Content-Length");
    // Digits only, so a sign or a space is refused, and 12 of them cannot overflow the 64 bits of
    // stoull.
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
      co_return co_await bad("bad Content-Length: " + printable(v));
    length = std::stoull(v);
    if (length > kMaxBody) co_return co_await bad("body over 256 MiB");
  }
  // Such a client may hold the body back until told to go on, so both ends would wait for each
  // other without this.
  if (auto expect = findHeader(req.head.headers, "Expect"); expect && equalsNoCase(*expect, "100-continue") &&
                                                            (chunked || length > 0)) {
    if (!co_await writeAll(conn, "HTTP/1.1 100 Continue\r\n\r\n")) co_return std::pair{ReadOutcome::kClosed, std::move(req)};
  }

  if (!chunked) {
    // With no Content-Length the length is 0 and fillTo returns at once, which gives an empty
    // body.
    if (!co_await fillTo(conn, length)) {
      impl.violation(ViolationArea::kHttp, conn.tunnelId, "connection ended inside a request body");
      co_return std::pair{ReadOutcome::kClosed, std::move(req)};
    }
    req.body = conn.in.substr(0, length);
    conn.in.erase(0, length);
    co_return std::pair{ReadOutcome::kOk, std::move(req)};
  }
  for (;;) {
    std::size_t eol;
    while ((eol = conn.in.find("\r\n")) == std::string::npos) {
      if (!co_await fillTo(conn, conn.in.size() + 1)) co_return std::pair{ReadOutcome::kClosed, std::move(req)};
    }
    // Cuts off a chunk extension: "1a;x=1" gives "1a", 26 bytes. Without a semicolon find returns
    // npos, the largest value, and min picks eol.
    std::string sizeText = conn.in.substr(0, std::min(eol, conn.in.find(';')));
    // Eight hex digits are at most 4294967295, which the conversion below takes without overflow.
    if (sizeText.empty() || sizeText.size() > 8 || sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      co_return co_await bad("bad chunk size: " + printable(sizeText));
    std::size_t size = std::stoull(sizeText, nullptr, 16);
    conn.in.erase(0, eol + 2);
    if (size == 0) {
      // Trailers, then the blank line.
      for (;;) {
        while ((eol = conn.in.find("\r\n")) == std::string::npos) {
          if (!co_await fillTo(conn, conn.in.size() + 1)) co_return std::pair{ReadOutcome::kClosed, std::move(req)};
        }
        conn.in.erase(0, eol + 2);
        // eol is still the position found before the erase; 0 means the line was empty, which ends
        // the trailers and the request.
        if (eol == 0) co_return std::pair{ReadOutcome::kOk, std::move(req)};
      }
    }
    // Checked before the chunk's data is awaited, so an oversized chunk is refused on its size
    // line alone.
    if (req.body.size() + size > kMaxBody) co_return co_await bad("body over 256 MiB");
    if (!co_await fillTo(conn, size + 2)) co_return std::pair{ReadOutcome::kClosed, std::move(req)};
    req.body.append(conn.in, 0, size);
    if (conn.in.compare(size, 2, "\r\n") != 0) co_return co_await bad("chunk not followed by CRLF");
    conn.in.erase(0, size + 2);
  }
}

std::size_t recordRequest(ChatSim::Impl& impl, const TunnelConn& conn, const Incoming& req, int status,
                          bool sendApi) {
  Request r;
  r.connection = conn.tunnelId;
  r.method = req.head.method;
  r.target = req.head.target;
  r.path = pathOf(req.head.target);
  r.version = req.head.version;
  r.headers = req.head.headers;
  r.body = req.body;
  r.replyStatus = status;
  r.time = Clock::now();
  if (sendApi && r.method == "POST") r.send = decodeSendMessageSend(r.body, &r.decodeError);
  impl.log("request " + r.method + " " + r.target + " (" + std::to_string(r.body.size()) + " bytes) -> " +
           std::to_string(status));
  std::size_t index = 0;
  // The index is taken in the same update that appends, so it is the entry's position in
  // rec.requests.
  impl.update([&](Records& rec) {
    index = r.index = rec.requests.size();
    rec.requests.push_back(std::move(r));
  });
  return index;
}

// Waits `d` unless the connection goes first; false when it went.
asio::awaitable<void> sleepFor(TunnelConn& conn, Millis d) {
  asio::steady_timer timer(conn.stream.get_executor(), d);
  co_await timer.async_wait(kNoThrow);
}

// Hexadecimal without a prefix, as chunked framing wants: 262144 gives "40000" and a CRLF.
std::string chunkSizeLine(std::size_t n) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", n);
  return line;
}

// The head, then the body in the reply's framing; filler is made a piece at
// a time. False when the client went away.
asio::awaitable<bool> writeBody(TunnelConn& conn, const Reply& reply, std::string head, const std::string& body) {
  const bool chunked = reply.framing == BodyFraming::kChunked;
  if (!reply.fillerBytes) {
    std::string out = std::move(head);
    // An empty body gets no chunk of its own, because a chunk of size 0 is the end marker written
    // below.
    if (chunked && !body.empty()) out += chunkSizeLine(body.size()) + body + "\r\n";
    if (!chunked) out += body;
    if (chunked) out += "0\r\n\r\n";
    co_return co_await writeAll(conn, out);
  }
  if (!co_await writeAll(conn, head)) co_return false;
  const std::string filler(256 * 1024, 'x');
  // 600000 filler bytes go out as 262144, 262144 and 75712, so memory use does not grow with the
  // total.
  for (std::uint64_t left = *reply.fillerBytes; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
    std::string piece = chunked ? chunkSizeLine(n) + filler.substr(0, n) + "\r\n" : filler.substr(0, n);
    if (!co_await writeAll(conn, piece)) co_return false;
    left -= n;
  }
  if (!chunked) co_return true;
  co_return co_await writeAll(conn, "0\r\n\r\n");
}

// One send API answer. False when the connection is to be closed.
asio::awaitable<bool> answerSendApi(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn, const Incoming& req) {
  Reply reply;
  {
    // The block releases the lock before the first co_await; suspended with the mutex held, this
    // coroutine would block whoever needs it next.
    std::lock_guard lock(impl.mu);
    if (!impl.script.empty()) {
      reply = std::move(impl.script.front());
      impl.script.pop_front();
    } else {
      reply = impl.defaultReply;
    }
  }
  // Recorded before the delay and the writing, so the request is on record by the time the client
  // has its answer.
  recordRequest(impl, *conn, req, reply.status, true);
  if (reply.delay.count() > 0) co_await sleepFor(*conn, reply.delay);

  // Filler wins over a body, and a reply with neither gets an encoded answer with code 1. A body
  // set to an empty string stays empty.
  std::string body = reply.fillerBytes ? std::string() : reply.body ? *reply.body : encodeSendMessageResp(1);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
  if (reply.contentType) head += "Content-Type: application/x-protobuf\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.framing == BodyFraming::kLength) {
    head += "Content-Length: " + std::to_string(reply.fillerBytes ? *reply.fillerBytes : body.size()) + "\r\n";
  } else if (reply.framing == BodyFraming::kChunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  bool clientCloses = req.head.version == "HTTP/1.0" ||
                      (findHeader(req.head.headers, "Connection") &&
                       hasToken(*findHeader(req.head.headers, "Connection"), "close"));
  // With kClose the head states no length, so only the closing marks the end of the body.
  bool closeAfter = reply.closeConnection || clientCloses || reply.framing == BodyFraming::kClose;
  if (closeAfter) head += "Connection: close\r\n";
  head += "\r\n";

  // Content-Length still promises the whole: with a 100-byte body and cutAfter 40 the client gets
  // 40 bytes and waits for 60 more. A cut at or past the end has no effect, nor has one on filler,
  // whose body is empty here.
  if (reply.cutAfter && *reply.cutAfter < body.size() && reply.framing == BodyFraming::kLength) {
    if (!co_await writeAll(*conn, head + body.substr(0, *reply.cutAfter))) co_return false;
    if (reply.holdFor) {
      auto timer = std::make_shared<asio::steady_timer>(conn->stream.get_executor(), *reply.holdFor);
      // The handler holds conn and timer, so both live until it has run. A cancelled wait arrives
      // with ec set and leaves the connection alone.
      timer->async_wait([conn, timer](boost::system::error_code ec) {
        if (!ec) conn->closeTcp();
      });
      co_await drainUntilClosed(*conn);
      timer->cancel();
    } else {
      co_await drainUntilClosed(*conn);
    }
    conn->closeTcp();
    co_return false;
  }
  if (!co_await writeBody(*conn, reply, std::move(head), body)) co_return false;
  if (closeAfter) co_await shutdownTls(conn);
  co_return !closeAfter;
}

}  // namespace

// Returns at once if n bytes are buffered already, and may read more than n. On false, whatever
// did arrive is still in conn.in.
asio::awaitable<bool> fillTo(TunnelConn& conn, std::size_t n) {
  while (conn.in.size() < n) {
    auto [ec, got] = co_await conn.stream.async_read_some(asio::buffer(conn.readBuf), kNoThrow);
    if (ec) co_return false;
    conn.in.append(conn.readBuf.data(), got);
  }
  co_return true;
}

asio::awaitable<void> drainUntilClosed(TunnelConn& conn) {
  // No co_await in a loop condition: GCC 12 miscompiles it.
  for (;;) {
    // Emptied each round, so a client that keeps sending cannot make the buffer grow.
    conn.in.clear();
    bool more = co_await fillTo(conn, 1);
    if (!more) break;
  }
}

// async_shutdown sends close_notify and then waits for the peer's, which may never come; closing
// TCP after a second ends that wait.
asio::awaitable<void> shutdownTls(std::shared_ptr<TunnelConn> conn) {
  auto timer = std::make_shared<asio::steady_timer>(conn->stream.get_executor(), Millis(1000));
  timer->async_wait([conn, timer](boost::system::error_code ec) {
    if (!ec) conn->closeTcp();
  });
  co_await conn->stream.async_shutdown(kNoThrow);
  timer->cancel();
  conn->closeTcp();
}

bool setUpTls(ChatSim::Impl& impl, std::string* error) {
  // Slots belong to the whole process, so a second ChatSim reuses the one reserved for the first.
  if (g_exIndex < 0) g_exIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  impl.tls.emplace(asio::ssl::context::tls_server);
  auto& ctx = *impl.tls;
  SSL_CTX* raw = ctx.native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // No certificate is loaded here, as each handshake gets its own through the callback. The
  // callback keeps &impl, so impl must outlive the context.
  SSL_CTX_set_cert_cb(raw, chooseCertificate, &impl);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  if (error) error->clear();
  return true;
}

asio::awaitable<void> serveTunnel(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn) {
  // Must come before the handshake, because chooseCertificate finds the connection through this
  // slot.
  SSL_set_ex_data(conn->stream.native_handle(), g_exIndex, conn.get());
  auto [hsError] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hsError) {
    std::string text = sslErrorText(hsError);
    impl.log("tunnel " + std::to_string(conn->tunnelId) + ": TLS handshake failed: " + text);
    impl.update([&](Records& r) { r.tunnels[conn->tunnelId].tlsError = text; });
    conn->closeTcp();
    co_return;
  }
  impl.update([&](Records& r) { r.tunnels[conn->tunnelId].tlsEstablished = true; });

  bool first = true;
  for (;;) {
    auto [outcome, req] = co_await readRequest(impl, *conn);
    if (outcome != ReadOutcome::kOk) break;
    if (first) {
      first = false;
      std::string host = findHeader(req.head.headers, "Host").value_or("");
      impl.update([&](Records& r) { r.tunnels[conn->tunnelId].hostHeader = host; });
    }
    // Noted only; the request is still answered.
    if (countHeader(req.head.headers, "Host") != 1)
      impl.violation(ViolationArea::kHttp, conn->tunnelId,
                     "request with " + std::to_string(countHeader(req.head.headers, "Host")) + " Host headers");
    std::string path = pathOf(req.head.target);
    if (path == "/ws") {
      auto upgrade = findHeader(req.head.headers, "Upgrade");
      if (upgrade && hasToken(*upgrade, "websocket")) {
        // The connection is the gateway's from here on, so this returns past the closeTcp below.
        co_await runGateway(impl, conn, std::move(req.head));
        co_return;
      }
      recordRequest(impl, *conn, req, 426, false);
      if (!co_await writeAll(*conn, "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n"))
        break;
    } else if (path == kSendPath) {
      if (!co_await answerSendApi(impl, conn, req)) break;
    } else {
      recordRequest(impl, *conn, req, 404, false);
      if (!co_await writeAll(*conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) break;
    }
  }
  // A clean TLS close where the peer is still there; errors do not matter.
  conn->closeTcp();
}

}  // namespace chatsim
