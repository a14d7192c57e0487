/*
 * Plays the server end of one WebSocket connection: judges the HTTP upgrade, answers it, then
 * parses client frames, records them as events and notes protocol violations. runGateway registers
 * a session, queues the 101 reply and awaits run(), which starts the write loop and stays in the
 * read loop. Outgoing bytes pass through the out_ queue, and cancelling wake_ tells the write loop
 * that something was added. The close flags link the two loops, so whichever sees the second half
 * of the close handshake ends the session. finish() is the common end point: it sets finished_,
 * which the coroutines test to stop.
 */
#include "gateway_session.h"

#include <openssl/sha.h>

namespace chatsim {

namespace {

// Compared with the declared length before the payload is awaited, so a huge length ends the
// connection instead of filling the input buffer.
constexpr std::uint64_t kMaxFrame = 256ull * 1024 * 1024;
constexpr Millis kCloseWait{5000};
constexpr Millis kStallPoll{10};
// A threshold, not a cap: it is tested before a frame is appended. A 200 KiB batch still takes on
// a 100 KiB frame and goes out as 300 KiB.
constexpr std::size_t kWriteBatch = 256 * 1024;

// Whether a close code may appear in a frame. 1004, 1005, 1006 and 1015 are left out on purpose:
// the WebSocket standard reserves them, and 1005, 1006 and 1015 only describe a close locally.
// 3000 to 4999 are open to libraries and applications.
bool validCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

// The code goes first in network byte order, so 1000 (0x03E8) becomes the bytes 03 E8. Without a
// code the payload is empty and the reason is dropped, because the format has no place for a
// reason alone.
std::string closePayload(std::optional<std::uint16_t> code, const std::string& reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload += reason;
  }
  return payload;
}

// Checks the upgrade request the way a strict server does; the reasons for
// refusing it, plus faults that are recorded but tolerated.
struct HandshakeCheck {
  // One entry here is enough for runGateway to refuse the upgrade with 400. Both lists are
  // reported as handshake violations.
  std::vector<std::string> fatal;
  std::vector<std::string> tolerated;
};

// Collects every fault instead of stopping at the first, so one bad request yields the whole list.
// runGateway dereferences the key header later and relies on a missing key being fatal here.
HandshakeCheck checkUpgrade(const HttpHead& head) {
  HandshakeCheck c;
  if (head.method != "GET") c.fatal.push_back("upgrade with method " + head.method);
  if (head.version != "HTTP/1.1") c.fatal.push_back("upgrade over " + head.version);
  if (countHeader(head.headers, "Host") != 1) c.fatal.push_back("upgrade without exactly one Host header");
  auto connection = findHeader(head.headers, "Connection");
  if (!connection || !hasToken(*connection, "upgrade")) c.fatal.push_back("Connection header lacks \"Upgrade\"");
  auto version = findHeader(head.headers, "Sec-WebSocket-Version");
  if (!version || *version != "13") c.fatal.push_back("Sec-WebSocket-Version is not 13");
  auto key = findHeader(head.headers, "Sec-WebSocket-Key");
  if (!key) {
    c.fatal.push_back("no Sec-WebSocket-Key");
  } else {
    auto raw = base64Decode(*key);
    if (!raw || raw->size() != 16) c.fatal.push_back("Sec-WebSocket-Key is not 16 bytes in base64: " + printable(*key));
  }
  if (countHeader(head.headers, "Sec-WebSocket-Key") > 1) c.fatal.push_back("Sec-WebSocket-Key given twice");
  // The 101 reply names neither a subprotocol nor an extension, so an offer of either is noted and
  // stays without effect. That is why readLoop treats set RSV bits as a violation.
  for (const char* name : {"Origin", "Cookie", "Authorization", "Token", "Sec-WebSocket-Protocol",
                           "Sec-WebSocket-Extensions"}) {
    if (auto v = findHeader(head.headers, name)) c.tolerated.push_back(std::string("upgrade carries ") + name + ": " + printable(*v));
  }
  return c;
}

// The string value of "name" in a flat JSON object, unescaped only for \" and
// \\ (the login frame's ids are plain); empty when missing.
std::string jsonStringField(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\"";
  // Looks only at the first occurrence of the quoted name; if no colon and string follow it, the
  // result is empty. For {"userId": "a\"b"} the search for userId returns a"b.
  auto at = json.find(key);
  if (at == std::string_view::npos) return {};
  at = json.find_first_not_of(" \t\r\n", at + key.size());
  if (at == std::string_view::npos || json[at] != ':') return {};
  at = json.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || json[at] != '"') return {};
  std::string out;
  for (++at; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\' && at + 1 < json.size()) ++at;
    out.push_back(json[at]);
  }
  // Running off the end means the closing quote is missing, so the partial text is discarded.
  return at < json.size() ? out : std::string{};
}

}  // namespace

GatewaySession::GatewaySession(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn, std::size_t index)
    : impl_(impl),
      conn_(std::move(conn)),
      index_(index),
      wake_(conn_->stream.get_executor()),
      closeTimer_(conn_->stream.get_executor()) {}

// Ends with the read loop. The write loop is detached and holds its own reference to the session,
// so it can finish after this returns.
asio::awaitable<void> GatewaySession::run() {
  auto self = shared_from_this();
  asio::co_spawn(conn_->stream.get_executor(), writeLoop(), asio::detached);
  co_await readLoop();
}

// Queues bytes for the write loop; on an ended or closing session they are silently discarded.
// `messages` is what the batch adds to messagesWritten_, and `data` marks frames that the client's
// close may remove from the queue. closeQueued_ is set on queueing, not on writing, so nothing can
// slip in behind the close frame.
void GatewaySession::send(std::string bytes, bool isClose, std::size_t messages, bool data) {
  if (finished_ || closeQueued_) return;  // nothing may follow our close frame
  // A gateway sends no data after the client's close, unless told to keep pushing.
  if (data && closeReceived_ && !dataAfterClientClose_) return;
  if (isClose) closeQueued_ = true;
  out_.push_back({std::move(bytes), isClose, messages, data});
  wake_.cancel();
}

// The caller's choice of reset must be applied first, because finish() closes the connection with
// the default argument.
void GatewaySession::drop(bool reset, const std::string& why) {
  if (finished_) return;
  conn_->closeTcp(reset);
  finish(why);
}

// Queues one binary frame whose header goes out at once and whose payload follows in pieces. The
// frame's size minus the payload's is the header length: 1000 payload bytes behind a 4-byte header
// start trickling at offset 4. A step of 0 would make writeLoop treat it as an ordinary frame.
void GatewaySession::trickle(std::size_t frameSize, Millis every, std::size_t step) {
  if (finished_ || closeQueued_) return;
  std::string frame = encodeFrame({Opcode::kBinary, std::string(frameSize, 't')});
  Outgoing out{std::move(frame), false, 1, true};
  out.trickleFrom = out.bytes.size() - frameSize;
  out.trickleStep = step;
  out.trickleEvery = every;
  out_.push_back(std::move(out));
  wake_.cancel();
}

// Only the first call counts, so the recorded reason is the one that really ended the session.
// finished_ is set before anything is cancelled, so that coroutines resumed by the cancellation
// see it and leave.
void GatewaySession::finish(const std::string& why, bool graceful) {
  if (finished_) return;
  finished_ = true;
  if (graceful) {
    boost::system::error_code ec;
    conn_->stream.next_layer().cancel(ec);  // the pending read gives way to the shutdown
    asio::co_spawn(conn_->stream.get_executor(), shutdownTls(conn_), asio::detached);
  } else {
    conn_->closeTcp();
  }
  // The idle write loop waits without a deadline; without this cancel it would stay suspended and
  // keep the session alive.
  wake_.cancel();
  closeTimer_.cancel();
  impl_.log("gateway " + std::to_string(index_) + ": ended (" + why + ")");
  impl_.update([&](Records& r) {
    auto& g = r.gatewayConnections[index_];
    g.open = false;
    g.closedAt = Clock::now();
    g.endReason = why;
  });
}

void GatewaySession::violation(std::string what) { impl_.violation(ViolationArea::kFrame, index_, std::move(what)); }

void GatewaySession::record(EventKind kind, std::string payload, std::size_t frames,
                            std::optional<std::uint16_t> code, std::string reason) {
  // Formatting a large payload costs time, so it is skipped when nobody listens to the log.
  if (impl_.logFn) {
    std::string line = "gateway " + std::to_string(index_) + ": " + toString(kind) + " " + printable(payload);
    impl_.log(line);
  }
  impl_.update([&](Records& r) {
    Event e;
    e.connection = index_;
    e.kind = kind;
    e.payload = std::move(payload);
    e.frames = frames;
    e.closeCode = code;
    e.closeReason = std::move(reason);
    e.time = Clock::now();
    // The first data message of a connection is taken as its login. loginSeen_ is set even when no
    // userId is found, so later messages are not searched. A newer connection with the same userId
    // takes over the byUser entry.
    if (kind == EventKind::kText || kind == EventKind::kBinary) {
      ++r.messageCount;
      if (!loginSeen_) {
        loginSeen_ = true;
        auto& g = r.gatewayConnections[index_];
        g.userId = jsonStringField(e.payload, "userId");
        if (!g.userId.empty()) impl_.byUser[g.userId] = index_;
      }
    }
    r.events.push_back(std::move(e));
  });
}

// Session bytes are written from this one coroutine because two composed writes on the same stream
// must not overlap.
asio::awaitable<void> GatewaySession::writeLoop() {
  auto self = shared_from_this();
  while (!finished_) {
    if (out_.empty()) {
      // The timer serves as a signal: it never expires by itself, and send(), trickle() or
      // finish() cancel it to resume the loop.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kNoThrow);
      continue;
    }
    // Frames queued meanwhile go out in one write: a push flood costs a few
    // large TLS records, not one per frame. A close frame ends the batch.
    Outgoing next = std::move(out_.front());
    out_.pop_front();
    if (next.trickleStep > 0) {
      if (!co_await writeTrickle(next)) break;
      continue;
    }
    // Two pushes and a close queued together become one write with messages = 2 and isClose =
    // true. A trickled frame is left in the queue, since it needs its own paced writes.
    while (!next.isClose && !out_.empty() && out_.front().trickleStep == 0 && next.bytes.size() < kWriteBatch) {
      next.bytes += out_.front().bytes;
      next.isClose = out_.front().isClose;
      next.messages += out_.front().messages;
      out_.pop_front();
    }
    // Counted as written once handed to the socket: the client will get them.
    if (next.messages > 0) {
      messagesWritten_ += next.messages;
      impl_.update([&](Records& r) { r.gatewayConnections[index_].messagesWritten = messagesWritten_; });
    }
    auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(next.bytes), kNoThrow);
    // Tested before the error: when finish() closed the socket under a pending write, the failure
    // is a consequence and not the reason to report.
    if (finished_) break;
    if (ec) {
      finish("write failed: " + ec.message());
      break;
    }
    // If the client's close came first, ours completes the handshake. Otherwise the client gets
    // kCloseWait to answer.
    if (next.isClose) {
      closeSent_ = true;
      if (closeReceived_) {
        finish("close handshake done", true);
        break;
      }
      closeTimer_.expires_after(kCloseWait);
      closeTimer_.async_wait([self](boost::system::error_code e) {
        // An error means that finish() cancelled the timer, so only a real expiry ends the
        // session.
        if (!e) self->finish("client did not answer the close frame");
      });
    }
  }
}

// False when the connection ended meanwhile.
asio::awaitable<bool> GatewaySession::writeTrickle(const Outgoing& out) {
  // With 1004 bytes, trickleFrom 4 and step 300, the writes end at 4, 304, 604, 904 and 1004, with
  // a pause between writes but none after the last. The message is counted only once complete, so
  // a client close arriving halfway does not include it.
  asio::steady_timer pause(conn_->stream.get_executor());
  std::size_t at = 0, upTo = out.trickleFrom;
  while (at < out.bytes.size()) {
    auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(out.bytes.data() + at, upTo - at), kNoThrow);
    if (finished_) co_return false;
    if (ec) {
      finish("write failed: " + ec.message());
      co_return false;
    }
    at = upTo;
    if (at == out.bytes.size()) break;
    upTo = std::min(out.bytes.size(), at + out.trickleStep);
    pause.expires_after(out.trickleEvery);
    co_await pause.async_wait(kNoThrow);
    if (finished_) co_return false;
  }
  messagesWritten_ += out.messages;
  impl_.update([&](Records& r) { r.gatewayConnections[index_].messagesWritten = messagesWritten_; });
  co_return true;
}

// Runs from the client's close until the session ends. Pushes are sent as data and pass send()
// only because dataAfterClientClose_ was set before this was spawned; pings are not data and need
// no such leave.
asio::awaitable<void> GatewaySession::keepTalking(AfterClientClose mode, Millis every) {
  auto self = shared_from_this();
  asio::steady_timer pause(conn_->stream.get_executor());
  for (std::size_t n = 1; !finished_; ++n) {
    pause.expires_after(every);
    co_await pause.async_wait(kNoThrow);
    if (finished_) break;
    if (mode == AfterClientClose::kKeepPushing) {
      std::string push = encodePushMessage(
          {.chatId = "after-close", .chatType = 2, .senderChatType = 1, .text = "after close " + std::to_string(n)});
      send(encodeFrame({Opcode::kBinary, std::move(push)}), false, 1, true);
    } else {
      send(encodeFrame({Opcode::kPing, "still here " + std::to_string(n)}));
    }
  }
}

// Parses one frame per round, asking fillTo for more bytes as the header reveals its size: 2, then
// 4 or 10, then the whole frame. Violations that leave the length usable are recorded and reading
// goes on; an unusable or excessive length drops the connection.
asio::awaitable<void> GatewaySession::readLoop() {
  auto self = shared_from_this();
  TunnelConn& c = *conn_;
  for (;;) {
    // A stall stops reading at a frame boundary: the kernel buffers fill up
    // and the client's writes block.
    while (impl_.isStalled() && !finished_) {
      asio::steady_timer poll(c.stream.get_executor(), kStallPoll);
      co_await poll.async_wait(kNoThrow);
    }
    if (finished_) co_return;
    if (!co_await fillTo(c, 2)) break;
    auto b0 = static_cast<std::uint8_t>(c.in[0]);
    auto b1 = static_cast<std::uint8_t>(c.in[1]);
    bool fin = b0 & 0x80;
    std::uint8_t rsv = b0 & 0x70;
    std::uint8_t opcode = b0 & 0x0F;
    bool masked = b1 & 0x80;
    std::uint64_t len = b1 & 0x7F;
    std::size_t headLen = 2;
    if (len == 126) {
      if (!co_await fillTo(c, 4)) break;
      len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(c.in[2])) << 8) | static_cast<std::uint8_t>(c.in[3]);
      headLen = 4;
      if (len < 126) violation("16-bit length " + std::to_string(len) + " not in the shortest form");
    } else if (len == 127) {
      if (!co_await fillTo(c, 10)) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(c.in[i]);
      headLen = 10;
      if (len >> 63) {
        violation("64-bit length with the most significant bit set");
        drop(false, "protocol violation");
        co_return;
      }
      if (len <= 0xFFFF) violation("64-bit length " + std::to_string(len) + " not in the shortest form");
    }
    if (rsv != 0) violation("RSV bits set without a negotiated extension");
    if (!masked) violation("unmasked client frame");
    bool control = opcode >= 8;
    if (control && !fin) violation("fragmented control frame");
    if (control && len > 125) violation("control frame payload of " + std::to_string(len) + " bytes");
    if (len > kMaxFrame) {
      violation("frame of " + std::to_string(len) + " bytes, over chat-sim's limit");
      drop(false, "frame too large");
      co_return;
    }
    // A masked frame with 300 payload bytes takes 4 + 4 + 300 = 308 bytes. The limit check above
    // has to come first, as it keeps the cast and this sum in range.
    std::size_t total = headLen + (masked ? 4 : 0) + static_cast<std::size_t>(len);
    if (!co_await fillTo(c, total)) break;
    // A frame that came in with a read already under way waits too: nothing
    // is taken in while stalled.
    while (impl_.isStalled() && !finished_) {
      asio::steady_timer poll(c.stream.get_executor(), kStallPoll);
      co_await poll.async_wait(kNoThrow);
    }
    if (finished_) co_return;
    std::string payload = c.in.substr(headLen + (masked ? 4 : 0), static_cast<std::size_t>(len));
    if (masked) {
      // The key points into c.in, so the frame may be erased only after unmasking.
      const char* key = c.in.data() + headLen;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    // Removes just this frame; bytes of the next one may already be buffered behind it.
    c.in.erase(0, total);
    if (!onFrame(fin, opcode, std::move(payload))) co_return;
  }
  if (inMessage_) violation("connection ended inside a fragmented message");
  finish(closeReceived_ ? "client closed TCP after the close frame" : "client closed TCP");
}

// Returns false only when the close handshake is complete and reading must stop. Control frames
// leave message_ alone, so they may arrive between the fragments of a message.
bool GatewaySession::onFrame(bool fin, std::uint8_t opcode, std::string payload) {
  if (closeReceived_) violation(std::string("frame with opcode ") + std::to_string(opcode) + " after the close frame");
  switch (opcode) {
    case 0x0:
      if (!inMessage_) {
        violation("continuation frame without a message in progress");
        return true;
      }
      message_ += payload;
      ++messageFrames_;
      if (fin) finishMessage();
      return true;
    case 0x1:
    case 0x2:
      // The unfinished message is abandoned without an event, and the new frame starts afresh.
      if (inMessage_) {
        violation("new data frame inside a fragmented message");
        inMessage_ = false;
      }
      inMessage_ = true;
      messageOpcode_ = opcode;
      message_ = std::move(payload);
      messageFrames_ = 1;
      if (fin) finishMessage();
      return true;
    case 0x8: {
      std::optional<std::uint16_t> code;
      std::string reason;
      if (payload.size() == 1) violation("close frame with a 1-byte payload");
      if (payload.size() >= 2) {
        // Network byte order again: 03 E8 gives 1000. A shorter payload leaves the code unset.
        code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
        reason = payload.substr(2);
        if (!validCloseCode(*code)) violation("close code " + std::to_string(*code) + " is not allowed on the wire");
        if (!validUtf8(reason)) violation("close reason is not valid UTF-8");
      }
      // A repeated close is still recorded as an event, but it neither changes the message
      // snapshot nor triggers another reply.
      bool first = !closeReceived_;
      closeReceived_ = true;
      const Options knobs = impl_.knobs();
      const bool closes = knobs.afterClientClose == AfterClientClose::kClose;
      if (first) {
        // What is still queued is never written; what was handed to the socket is.
        if (closes) std::erase_if(out_, [](const Outgoing& o) { return o.data; });
        impl_.update([&](Records& r) {
          r.gatewayConnections[index_].messagesBeforeClientClose = messagesWritten_;
        });
      }
      record(EventKind::kClose, payload, 1, code, reason);
      if (!first) return true;
      // Our close is already written, so this one completes the handshake. If ours is still queued
      // or being written, the write loop finishes the session instead, as it now finds
      // closeReceived_ set.
      if (closeSent_) {
        finish("close handshake done", true);
        return false;
      }
      if (!closes) {
        dataAfterClientClose_ = knobs.afterClientClose == AfterClientClose::kKeepPushing;
        asio::co_spawn(conn_->stream.get_executor(),
                       keepTalking(knobs.afterClientClose, dataAfterClientClose_ ? knobs.keepPushingEvery
                                                                                 : knobs.keepPingingEvery),
                       asio::detached);
        return true;
      }
      // The reply repeats the client's code without its reason. With autoCloseReply off, nothing
      // is sent here and the session stays open.
      if (knobs.autoCloseReply && !closeQueued_) send(encodeFrame({Opcode::kClose, closePayload(code, {})}), true);
      return true;
    }
    case 0x9:
      record(EventKind::kPing, payload, 1);
      if (impl_.knobs().autoPong && !closeQueued_) send(encodeFrame({Opcode::kPong, payload}));
      return true;
    case 0xA:
      record(EventKind::kPong, std::move(payload), 1);
      return true;
    default:
      violation("reserved opcode " + std::to_string(opcode));
      return true;
  }
}

// The type comes from the first frame, since continuations carry opcode 0. UTF-8 is checked on the
// joined text because a character may be split between two fragments.
void GatewaySession::finishMessage() {
  inMessage_ = false;
  bool text = messageOpcode_ == 0x1;
  if (text && !validUtf8(message_)) violation("text message is not valid UTF-8");
  record(text ? EventKind::kText : EventKind::kBinary, std::move(message_), messageFrames_);
  message_.clear();
}

namespace {
// Apart from runGateway: GCC 12 warns wrongly about a timer awaited there.
asio::awaitable<void> sleepOn(TunnelConn& conn, Millis duration) {
  asio::steady_timer timer(conn.stream.get_executor(), duration);
  co_await timer.async_wait(kNoThrow);
}
}  // namespace

// Handles an upgrade request from delay or stall through refusal to a running session. The options
// are copied once at the start, so changes made during the delay do not affect this handshake.
asio::awaitable<void> runGateway(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn, HttpHead head) {
  Options knobs = impl.knobs();
  auto write = [&](std::string data) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(data), kNoThrow);
    co_return !ec;
  };
  // A refused upgrade is recorded as an ordinary request, with its index taken inside the update
  // so that it matches its position in the list.
  auto refuseWith = [&](int status) -> asio::awaitable<void> {
    Request r;
    r.connection = conn->tunnelId;
    r.method = head.method;
    r.target = head.target;
    r.path = pathOf(head.target);
    r.version = head.version;
    r.headers = head.headers;
    r.replyStatus = status;
    r.time = Clock::now();
    impl.update([&](Records& rec) {
      r.index = rec.requests.size();
      rec.requests.push_back(std::move(r));
    });
    impl.log("gateway upgrade refused with " + std::to_string(status));
    co_await write("HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    conn->closeTcp();
  };

  if (knobs.upgradeDelay.count() > 0) co_await sleepOn(*conn, knobs.upgradeDelay);
  if (knobs.handshakeStall == HandshakeStall::kUpgrade) {
    impl.log("gateway: stalling the upgrade");
    co_await drainUntilClosed(*conn);
    co_return;
  }
  HandshakeCheck check = checkUpgrade(head);
  // No gateway connection exists yet, so handshake violations carry the tunnel's id instead of a
  // gateway index.
  for (auto& what : check.fatal) impl.violation(ViolationArea::kHandshake, conn->tunnelId, what);
  for (auto& what : check.tolerated) impl.violation(ViolationArea::kHandshake, conn->tunnelId, what);
  if (!check.fatal.empty()) {
    co_await refuseWith(400);
    co_return;
  }
  if (knobs.upgradeStatus != 101) {
    co_await refuseWith(knobs.upgradeStatus);
    co_return;
  }

  std::string key = *findHeader(head.headers, "Sec-WebSocket-Key");
  // Hashing an altered key gives a well-formed but wrong accept value, which a client that
  // verifies it must reject.
  std::string accept = webSocketAccept(knobs.wrongAcceptKey ? key + "x" : key);
  std::size_t index = 0;
  std::shared_ptr<GatewaySession> session;
  {
    // The index is read and both lists are extended under one lock, so another connection cannot
    // take the same position in between.
    std::lock_guard lock(impl.mu);
    index = impl.rec.gatewayConnections.size();
    GatewayConnection g;
    g.index = index;
    g.tunnel = conn->tunnelId;
    g.target = head.target;
    g.headers = head.headers;
    g.openedAt = Clock::now();
    impl.rec.gatewayConnections.push_back(std::move(g));
    session = std::make_shared<GatewaySession>(impl, conn, index);
    impl.sessions.push_back(session);
  }
  impl.cv.notify_all();
  impl.log("gateway " + std::to_string(index) + ": upgraded on tunnel " + std::to_string(conn->tunnelId));
  // Written through the session so that pushes queued meanwhile follow it.
  session->send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
  co_await session->run();
}

}  // namespace chatsim
