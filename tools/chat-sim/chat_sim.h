// chat-sim: a stand-in for the hosted chat service, on loopback.
//
// It runs an HTTP CONNECT proxy and a SOCKS5 proxy that accept a tunnel to any
// host on port 443 and terminate it in-process with TLS (a private CA made at
// start, one leaf certificate per requested name). Behind the TLS sits one
// HTTP/1.1 server:
//   GET /ws with an upgrade          -> the push gateway (RFC 6455, server side)
//   any request to /v1/msg/send-message (query ignored) -> the send API
//   anything else                    -> 404
// Everything a client sends is recorded with its time; protocol faults of the
// client are recorded as violations instead of being tolerated silently.
//
// It shares no protocol code with the bot: its own proxy, HTTP and WebSocket
// code, so a fault in the bot's is not mirrored here.
//
// Threads: one io thread owned by the object, ended by the destructor. Every
// public member function is thread-safe. Pushes are queued to the io thread and
// written in the order of the calls.
//
//   chatsim::ChatSim sim;                       // ASSERT_TRUE(sim.ok()) << sim.error();
//   ... start the bot with HTTPS_PROXY=sim.httpProxyUrl(), SSL_CERT_FILE=sim.caFile()
//   ASSERT_TRUE(sim.waitForConnection(1, 10s));
//   ASSERT_TRUE(sim.waitForMessages(1, 10s));   // the login frame
//   sim.pushChatMessage({.chatId = "c1", .chatType = 2, .text = "ping"});
//   ASSERT_TRUE(sim.waitForRequests(1, 10s));
//   EXPECT_EQ(sim.records().requests[0].send->text, "pong");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chatsim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Settings

struct Credentials {
  std::string user{};
  std::string password{};
  bool operator==(const Credentials&) const = default;
};

// Which certificate the TLS side presents.
enum class CertMode {
  kValid,      // a leaf for the requested name (SNI, else the tunnel's host), signed by caFile()
  kWrongName,  // a leaf for "wrong-name.chat-sim.invalid", signed by caFile()
  kOtherCa,    // a leaf for the requested name, signed by a second CA that nobody trusts
};

// Where a connection is left hanging (the client never gets an answer; the
// connection stays open until the client gives up or the object is destroyed).
enum class HandshakeStall {
  kNone,
  kTunnel,   // the proxy reads the CONNECT / SOCKS5 request and never answers
  kTls,      // the tunnel is granted, the TLS ClientHello is never answered
  kUpgrade,  // TLS completes, the WebSocket upgrade request is never answered
             // (only GET /ws stalls; the send API keeps answering)
};

// What the gateway does once the client's close frame has arrived.
enum class AfterClientClose {
  kClose,        // answers with its own close (see autoCloseReply) and sends no more data
  kKeepPushing,  // never closes; pushes a chat message every keepPushingEvery
  kKeepPinging,  // never closes; pings every keepPingingEvery
};

// Fixed at construction, but for the few in OptionChange; each is read when a
// connection reaches its step.
struct Options {
  // Proxy credentials. When set, the proxy demands them (CONNECT: Basic
  // Proxy-Authorization, else 407; SOCKS5: the user/password method only).
  // When unset, no credentials are needed, and any that are offered are
  // recorded and accepted.
  std::optional<Credentials> connectCredentials{};
  std::optional<Credentials> socksCredentials{};

  bool refuseTunnels = false;  // CONNECT: 403; SOCKS5: reply 0x02 (not allowed)
  // CONNECT refusals (400, 403, 405, 407, 431) carry an HTML error page with
  // its Content-Length, as squid's do, instead of an empty body.
  bool refusalPages = false;
  // Granted tunnels (both proxies) go on to 127.0.0.1 on this port instead of
  // ending in-process: a real server behind the stand-in's proxy (nginx in a
  // test). The records then end at the tunnel.
  std::optional<std::uint16_t> forwardTunnelsTo{};
  int upgradeStatus = 101;     // another value answers GET /ws with it and closes
  Millis upgradeDelay{0};      // wait this long before answering GET /ws
  bool wrongAcceptKey = false; // 101 with a Sec-WebSocket-Accept for another key
  CertMode certMode = CertMode::kValid;
  HandshakeStall handshakeStall = HandshakeStall::kNone;
  bool autoPong = true;        // answer the client's pings with a pong
  bool autoCloseReply = true;  // answer the client's close frame with a close frame
  AfterClientClose afterClientClose = AfterClientClose::kClose;
  Millis keepPushingEvery{2000};  // the pushes: chat "after-close", chat type 2, counted
  Millis keepPingingEvery{4000};
  // Cut a granted tunnel (close TCP) once it has carried no data either way
  // for this long, as a proxy or load balancer with an idle timeout does.
  std::optional<Millis> tunnelIdleTimeout{};

  // Human-readable lines about what happens (tunnels, upgrades, messages,
  // requests), called on the io thread. Read once, at construction.
  std::function<void(std::string_view)> log{};
};

// The few Options a test turns while the sim runs, to make the service
// misbehave midway and recover (ChatSim::change). The rest stay as
// constructed. Unset fields keep their value.
struct OptionChange {
  std::optional<bool> refuseTunnels{};
  std::optional<int> upgradeStatus{};
  std::optional<Millis> upgradeDelay{};
  std::optional<HandshakeStall> handshakeStall{};
  std::optional<bool> autoPong{};
};

// How the send API's answer marks the end of its body.
enum class BodyFraming {
  kLength,   // Content-Length
  kChunked,  // Transfer-Encoding: chunked
  kClose,    // neither: the body ends where chat-sim closes the connection
};

// One scripted answer of the send API.
struct Reply {
  int status = 200;
  std::string reason{};                  // empty: the standard phrase for the status
  std::optional<std::string> body{};     // unset: a SendMessageResp whose status.Code is 1
  std::vector<std::pair<std::string, std::string>> headers{};  // extra headers, sent as given
  bool contentType = true;             // send "Content-Type: application/x-protobuf"
  std::string location{};                // sent as Location when not empty
  Millis delay{0};                     // wait this long before writing the head
  // Cut the body (kLength only): the head still declares the whole length, only the first
  // cutAfter bytes are written, then the connection is held open for holdFor
  // (unset: until the client closes it or the object is destroyed) and closed.
  std::optional<std::size_t> cutAfter{};
  std::optional<Millis> holdFor{};
  bool closeConnection = false;        // "Connection: close", then close after the answer
  BodyFraming framing = BodyFraming::kLength;
  // When set, the body is this many bytes of filler, made as it is written
  // (never held whole), instead of `body`. Writing stops when the client
  // closes the connection.
  std::optional<std::uint64_t> fillerBytes{};

  static Reply accept();                                        // 200, Code 1
  static Reply refuse(std::uint64_t code, std::string msg);    // 200, Code/Msg as given
  static Reply httpStatus(int status, std::string body = {});   // status with a raw body
  static Reply redirect(int status, std::string location);      // status + Location, empty body
  static Reply huge(std::uint64_t bytes, BodyFraming framing);  // 200 with `bytes` of filler
};

// ---------------------------------------------------------------------------
// Records

struct Header {
  std::string name{};   // original case
  std::string value{};  // surrounding white space removed
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header with this name (case-insensitive).
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);
// How many headers have this name (case-insensitive).
std::size_t countHeader(const Headers& headers, std::string_view name);

enum class TunnelKind { kConnect, kSocks5 };

// One proxied TCP connection (granted or not). Tunnel ids count from 0 over
// both proxies in order of arrival; a request's `connection` is its tunnel id.
struct Tunnel {
  std::size_t id = 0;
  TunnelKind kind = TunnelKind::kConnect;
  std::string host;         // target host as sent (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string addressType{};  // SOCKS5: "domain", "ipv4" or "ipv6"; CONNECT: "authority"
  std::optional<Credentials> credentials{};  // what the client offered, if anything
  Headers connectHeaders{};   // CONNECT: the request's headers
  bool granted = false;
  std::string refusal{};      // why not granted
  std::string sni;          // server name of the ClientHello ("" when none)
  std::string hostHeader{};   // Host header of the first HTTP request in the tunnel
  bool tlsEstablished = false;
  std::string tlsError{};     // the TLS handshake's failure, as OpenSSL words it
  bool idleCut = false;       // cut by tunnelIdleTimeout
  Clock::time_point time{};
};

// Fields of a SendMessageSend request body.
struct SendMessageFields {
  std::string msgId{};
  std::string chatId{};
  std::uint64_t chatType = 0;
  bool hasData = false;
  std::string text{};
  std::string buttons{};
  std::vector<std::string> mentionedId{};
  std::string postId{}, postTitle{}, postContent{}, postType{};
  std::uint64_t contentType = 0;
};

// One HTTP request inside a tunnel, other than an accepted WebSocket upgrade
// (a refused upgrade is recorded here, with the status it got).
struct Request {
  std::size_t index = 0;       // order of arrival, from 0
  std::size_t connection = 0;  // tunnel id
  std::string method{};
  std::string target{};          // as sent, query included
  std::string path{};            // target without the query
  std::string version{};         // "HTTP/1.1"
  Headers headers{};
  std::string body{};
  int replyStatus = 0;         // what chat-sim answered (0 while not yet answered)
  std::optional<SendMessageFields> send{};  // the body decoded, when it decodes
  std::string decodeError;     // why the body did not decode (send API path only)
  Clock::time_point time{};      // when the whole request had arrived

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// One accepted WebSocket upgrade. Gateway connection indexes count from 0.
struct GatewayConnection {
  std::size_t index = 0;
  std::size_t tunnel = 0;
  std::string target{};   // request target of the upgrade
  Headers headers{};      // the upgrade request's headers, in order, original case
  Clock::time_point openedAt{};
  bool open = true;
  std::optional<Clock::time_point> closedAt{};
  std::string endReason{};  // e.g. "client closed TCP", "dropped by chat-sim", "close handshake done"
  // Data messages (text or binary, fragments joined) handed to the socket so far.
  std::size_t messagesWritten = 0;
  // The account that logged in: the "userId" of the connection's first data
  // message (its login frame); empty before it, or when it names none.
  std::string userId{};
  // messagesWritten when the client's close frame arrived; data queued after
  // that point is never written, as a real gateway stops sending.
  std::optional<std::size_t> messagesBeforeClientClose{};
};

enum class EventKind { kText, kBinary, kPing, kPong, kClose };
const char* toString(EventKind kind);

// One message or control frame from the client.
struct Event {
  std::size_t connection = 0;  // gateway connection index
  EventKind kind = EventKind::kText;
  std::string payload;         // whole message (fragments joined); close: the raw payload
  std::optional<std::uint16_t> closeCode{};  // close frames with a payload
  std::string closeReason{};
  std::size_t frames = 1;      // how many frames carried it
  Clock::time_point time{};      // when its last frame had arrived
};

enum class ViolationArea { kProxy, kHttp, kHandshake, kFrame };
const char* toString(ViolationArea area);

// A protocol fault of the client, e.g. "unmasked client frame".
struct Violation {
  ViolationArea area = ViolationArea::kFrame;
  std::optional<std::size_t> connection{};  // frame: gateway index; proxy, http, handshake: tunnel id
  std::string what{};
  Clock::time_point time{};
};

struct Records {
  std::vector<Tunnel> tunnels{};
  std::vector<Request> requests{};
  std::vector<GatewayConnection> gatewayConnections{};
  std::vector<Event> events{};
  std::vector<Violation> violations{};
  std::size_t messageCount = 0;  // events of kind kText or kBinary
};

// ---------------------------------------------------------------------------
// Building frames

// A pushed chat message (a PushMessage with info.cmd "push_message").
struct PushSpec {
  std::string chatId{};
  std::uint64_t chatType = 0;
  std::uint64_t senderChatType = 0;
  std::string text{};
  std::string senderId{};
  std::string senderName{};
  std::string msgId{};        // empty: a fresh one
  std::string seq{};          // empty: a fresh one
  std::string cmd = "push_message";
  std::uint64_t contentType = 1;
  std::uint64_t timestamp = 0;
  std::uint64_t msgSeq = 0;
};
std::string encodePushMessage(const PushSpec& spec);

// A SendMessageResp with status {Code, Msg}.
std::string encodeSendMessageResp(std::uint64_t code, std::string_view msg = {});
// Decodes a SendMessageSend body; the error text when it does not decode.
std::optional<SendMessageFields> decodeSendMessageSend(std::string_view body, std::string* error = nullptr);

// The gateway's rejection of the account: a binary message of these 12 bytes.
inline constexpr std::string_view kRejectionMarker = "\xE6\x95\xB0\xE6\x8D\xAE\xE4\xB8\x8D\xE5\x90\x88";

enum class Opcode : std::uint8_t {
  kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA,
};

// One server-to-client frame, for pushFrames. Encoded with the shortest length
// form and no mask unless asked.
struct Frame {
  Opcode opcode = Opcode::kBinary;
  std::string payload{};
  bool fin = true;
  bool rsv1 = false;
  bool mask = false;  // a server must not mask: set it to test the client's check
  std::uint8_t rawOpcode = 0xFF;  // when not 0xFF, written instead of `opcode` (reserved opcodes)
};
std::string encodeFrame(const Frame& frame);

// ---------------------------------------------------------------------------

class ChatSim {
 public:
  // Makes the CA, opens both listeners on 127.0.0.1 (ephemeral ports) and
  // starts the io thread. Check ok() before use.
  explicit ChatSim(Options options = {});
  ~ChatSim();  // closes every connection, ends the thread, removes the CA dir
  ChatSim(const ChatSim&) = delete;
  ChatSim& operator=(const ChatSim&) = delete;

  bool ok() const;
  const std::string& error() const;

  // "http://127.0.0.1:PORT", with "user:pass@" (percent-encoded) when the
  // CONNECT proxy demands credentials.
  std::string httpProxyUrl() const;
  // "socks5://127.0.0.1:PORT", with "user:pass@" when the SOCKS5 proxy demands them.
  std::string socks5ProxyUrl() const;
  std::uint16_t httpProxyPort() const;
  std::uint16_t socks5ProxyPort() const;
  std::string caFile() const;       // PEM of the private CA, in a temp dir owned by this object
  std::string otherCaFile() const;  // PEM of the second (untrusted) CA

  // Turns the knobs of OptionChange; each applies to connections that reach
  // its step afterwards.
  void change(const OptionChange& change);

  // ---- gateway
  // `connection` picks a gateway connection by index; unset: the newest open
  // one. The push functions return false when that connection is not open
  // (nothing is queued then).
  bool waitForConnection(std::size_t count, Millis timeout) const;  // >= count upgrades accepted
  std::optional<std::size_t> currentConnection() const;
  // Many accounts at once: the newest open connection that logged in as
  // `userId` (see GatewayConnection::userId), and how many accounts have an
  // open, logged-in connection.
  std::optional<std::size_t> connectionOf(std::string_view userId) const;
  std::size_t accountsLoggedIn() const;
  bool pushBinary(std::string bytes, std::optional<std::size_t> connection = {});
  bool pushText(std::string text, std::optional<std::size_t> connection = {});
  bool pushChatMessage(const PushSpec& spec, std::optional<std::size_t> connection = {});
  // One message in several frames; with `pingBetween`, a ping carrying it
  // goes out after the first fragment.
  bool pushFragmented(Opcode opcode, std::vector<std::string> fragments,
                      std::optional<std::string> pingBetween = {},
                      std::optional<std::size_t> connection = {});
  bool pushFrames(std::vector<Frame> frames, std::optional<std::size_t> connection = {});
  bool pushRaw(std::string bytes, std::optional<std::size_t> connection = {});  // bytes as they are
  bool ping(std::string payload = {}, std::optional<std::size_t> connection = {});
  // A link that trickles: a binary frame of `frameSize` bytes whose header
  // goes out at once and whose payload follows `step` bytes every `every`.
  // Nothing else is written on the connection meanwhile (a pong waits).
  bool trickle(std::size_t frameSize, Millis every, std::size_t step = 1,
               std::optional<std::size_t> connection = {});
  // Sends a close frame (no code: an empty close frame), then waits up to 5 s
  // for the client's close before closing TCP.
  bool close(std::optional<std::uint16_t> code, std::string reason = {},
             std::optional<std::size_t> connection = {});
  // Closes TCP at once, without a close frame; `reset` sends an RST instead of a FIN.
  bool dropConnection(std::optional<std::size_t> connection = {}, bool reset = false);
  // While stalled, the gateway reads nothing from any connection (new ones
  // included), so the client's writes pile up in the socket buffers.
  void stall(bool on);
  bool waitForDisconnect(std::size_t connection, Millis timeout) const;

  // ---- send API
  void scriptReply(Reply reply);   // FIFO, one per send API request
  void setDefaultReply(Reply reply);
  std::size_t pendingReplies() const;
  void clearScript();
  bool waitForRequests(std::size_t count, Millis timeout) const;  // >= count requests recorded

  // ---- records
  Records records() const;  // a copy, taken at once

  // Waits until `pred` holds. It runs under the records' lock: it must not
  // call back into this object.
  bool waitFor(const std::function<bool(const Records&)>& pred, Millis timeout) const;
  bool waitForEvents(std::size_t count, Millis timeout) const;    // any kind
  bool waitForMessages(std::size_t count, Millis timeout) const;  // text + binary
  bool waitForTunnels(std::size_t count, Millis timeout) const;
  bool waitForViolations(std::size_t count, Millis timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_{};
};

}  // namespace chatsim
