/*
 * Runs a simulated chat service inside the process, reached through an HTTP CONNECT proxy and a
 * SOCKS5 proxy on loopback, and lets a test steer and observe it. One thread runs the io_context,
 * and with it the accept loops and the work on sessions; the public methods run on the caller's
 * thread. Actions on a gateway session are posted to that io_context, while options, scripted
 * replies and records are shared under one mutex. The waiting methods block on a condition
 * variable until the records satisfy a predicate. Construction either ends by starting the thread
 * or leaves an error text.
 */
#include "chat_sim.h"

#include <fstream>
#include <filesystem>

#include <stdlib.h>

#include "gateway_session.h"
#include "sim_state.h"

namespace chatsim {

namespace {

// Serves one listening port until its acceptor is closed or the wait is cancelled. Each accepted
// socket gets a coroutine of its own, so a slow client does not hold up the next accept, and an
// exception that escapes a connection ends that connection alone.
asio::awaitable<void> acceptLoop(ChatSim::Impl& impl, tcp::acceptor& acceptor, TunnelKind kind) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), Millis(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), runProxyConnection(impl, std::move(socket), kind),
                   [](std::exception_ptr) {});
  }
}

// Port 0 lets the kernel choose a free port, so several simulators can run side by side; the
// number returned is the one really bound. Each step runs only if the one before it succeeded, so
// the message names the first failure.
std::optional<std::uint16_t> listen(ChatSim::Impl& impl, std::optional<tcp::acceptor>& acceptor, std::string* error) {
  boost::system::error_code ec;
  acceptor.emplace(impl.ioc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "listen on 127.0.0.1 failed: " + ec.message();
    return std::nullopt;
  }
  return acceptor->local_endpoint().port();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string proxyUrl(const char* scheme, std::uint16_t port, const std::optional<Credentials>& creds) {
  std::string url = std::string(scheme) + "://";
  // Encoded so that a ':' or '@' inside a user name or password is not read as a URL delimiter.
  if (creds) url += percentEncode(creds->user) + ":" + percentEncode(creds->password) + "@";
  return url + "127.0.0.1:" + std::to_string(port);
}

// The session behind a gateway index, or the newest open one.
std::shared_ptr<GatewaySession> findSession(ChatSim::Impl& impl, std::optional<std::size_t> index) {
  // The same index addresses sessions and rec.gatewayConnections, so both are read under one lock.
  // The weak pointer may have expired already, and then the result is null even though the record
  // still says open.
  std::lock_guard lock(impl.mu);
  if (index) {
    if (*index >= impl.sessions.size() || !impl.rec.gatewayConnections[*index].open) return nullptr;
    return impl.sessions[*index].lock();
  }
  // The test comes before the decrement, which keeps the unsigned index from wrapping: two
  // sessions are visited as 1, then 0, and an empty list is not entered.
  for (std::size_t i = impl.sessions.size(); i-- > 0;) {
    if (impl.rec.gatewayConnections[i].open) return impl.sessions[i].lock();
  }
  return nullptr;
}

// True means that the action was queued, not that it has run or that bytes went out. The callback
// holds a shared pointer, so the session outlives the wait in the queue, though its connection may
// close meanwhile. Running it on the io_context spares callers from touching a session on their
// own thread.
template <class F>
bool onSession(ChatSim::Impl& impl, std::optional<std::size_t> index, F&& f) {
  auto session = findSession(impl, index);
  if (!session) return false;
  asio::post(impl.ioc, [session, f = std::forward<F>(f)]() mutable { f(*session); });
  return true;
}

}  // namespace

// An early return leaves the thread unstarted, which makes ok() false; the caller must check that
// before using the object.
ChatSim::ChatSim(Options options) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.logFn = std::move(options.log);
  options.log = nullptr;
  impl.opts = std::move(options);

  const char* tmp = getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/chat-sim-XXXXXX";
  // mkdtemp replaces the X characters in place, so after success the template holds the real
  // directory name.
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    impl.error = "cannot make a temp dir from " + dirTemplate;
    return;
  }
  impl.tmpDir = dirTemplate;
  impl.ca = CertAuthority::create("chat-sim CA", &impl.error);
  if (impl.ca) impl.otherCa = CertAuthority::create("chat-sim other CA", &impl.error);
  if (!impl.ca || !impl.otherCa) return;
  impl.caFile = impl.tmpDir + "/ca.pem";
  impl.otherCaFile = impl.tmpDir + "/other-ca.pem";
  if (!writeFile(impl.caFile, impl.ca->certPem()) || !writeFile(impl.otherCaFile, impl.otherCa->certPem())) {
    impl.error = "cannot write the CA file in " + impl.tmpDir;
    return;
  }
  if (!setUpTls(impl, &impl.error)) return;
  auto httpPort = listen(impl, impl.httpAcceptor, &impl.error);
  // The second listen is skipped when the first failed, so its outcome cannot overwrite the first
  // error.
  auto socksPort = httpPort ? listen(impl, impl.socksAcceptor, &impl.error) : std::nullopt;
  if (!httpPort || !socksPort) return;
  impl.httpPort = *httpPort;
  impl.socksPort = *socksPort;

  asio::co_spawn(impl.ioc, acceptLoop(impl, *impl.httpAcceptor, TunnelKind::kConnect), [](std::exception_ptr) {});
  asio::co_spawn(impl.ioc, acceptLoop(impl, *impl.socksAcceptor, TunnelKind::kSocks5), [](std::exception_ptr) {});
  // Started last: until here nothing else touches impl, and the accept loops spawned above first
  // run once this thread enters run().
  impl.io = std::thread([&impl] {
    for (;;) {
      try {
        // An exception leaves run() without stopping the io_context, so the loop may call it again
        // and go on with the remaining handlers. A normal return means it was stopped or ran out
        // of work.
        impl.ioc.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not take the service down.
        impl.log(std::string("io thread caught: ") + e.what());
      }
    }
  });
}

ChatSim::~ChatSim() {
  Impl& impl = *impl_;
  // stop() makes run() return without waiting for queued handlers. The join must follow before
  // anything is torn down, because the thread uses impl by reference.
  impl.ioc.stop();
  if (impl.io.joinable()) impl.io.join();
  // What is still queued (sockets, coroutine frames) goes with the io_context
  // in ~Impl, before the TLS context and the CAs that it uses.
  if (!impl.tmpDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl.tmpDir, ec);
  }
}

// Both halves are needed: the error text covers failed setup, and a joinable thread shows that the
// constructor reached its end.
bool ChatSim::ok() const { return impl_->error.empty() && impl_->io.joinable(); }
const std::string& ChatSim::error() const { return impl_->error; }

std::string ChatSim::httpProxyUrl() const { return proxyUrl("http", impl_->httpPort, impl_->knobs().connectCredentials); }
std::string ChatSim::socks5ProxyUrl() const { return proxyUrl("socks5", impl_->socksPort, impl_->knobs().socksCredentials); }
std::uint16_t ChatSim::httpProxyPort() const { return impl_->httpPort; }
std::uint16_t ChatSim::socks5ProxyPort() const { return impl_->socksPort; }
std::string ChatSim::caFile() const { return impl_->caFile; }
std::string ChatSim::otherCaFile() const { return impl_->otherCaFile; }

// Only fields that carry a value are overwritten; a change that sets just autoPong leaves the
// other four as they were. One lock covers them all, so a reader holding it cannot see half a
// change.
void ChatSim::change(const OptionChange& change) {
  auto turn = [](auto& field, const auto& value) {
    if (value) field = *value;
  };
  std::lock_guard lock(impl_->mu);
  Options& o = impl_->opts;
  turn(o.refuseTunnels, change.refuseTunnels);
  turn(o.upgradeStatus, change.upgradeStatus);
  turn(o.upgradeDelay, change.upgradeDelay);
  turn(o.handshakeStall, change.handshakeStall);
  turn(o.autoPong, change.autoPong);
}

// ---- gateway

bool ChatSim::waitForConnection(std::size_t count, Millis timeout) const {
  // Closed connections keep their record, so this counts connections seen so far: one that closed
  // and its successor together satisfy a count of 2.
  return waitFor([count](const Records& r) { return r.gatewayConnections.size() >= count; }, timeout);
}

std::optional<std::size_t> ChatSim::currentConnection() const {
  std::lock_guard lock(impl_->mu);
  for (std::size_t i = impl_->rec.gatewayConnections.size(); i-- > 0;)
    if (impl_->rec.gatewayConnections[i].open) return i;
  return std::nullopt;
}

std::optional<std::size_t> ChatSim::connectionOf(std::string_view userId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->byUser.find(userId);
  // byUser may still point at a connection that has closed, so the open flag decides.
  if (it == impl_->byUser.end() || !impl_->rec.gatewayConnections[it->second].open) return std::nullopt;
  return it->second;
}

std::size_t ChatSim::accountsLoggedIn() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [user, index] : impl_->byUser) n += impl_->rec.gatewayConnections[index].open ? 1 : 0;
  return n;
}

bool ChatSim::pushBinary(std::string bytes, std::optional<std::size_t> connection) {
  return pushFrames({Frame{Opcode::kBinary, std::move(bytes)}}, connection);
}

bool ChatSim::pushText(std::string text, std::optional<std::size_t> connection) {
  return pushFrames({Frame{Opcode::kText, std::move(text)}}, connection);
}

bool ChatSim::pushChatMessage(const PushSpec& spec, std::optional<std::size_t> connection) {
  return pushBinary(encodePushMessage(spec), connection);
}

// Splits one message over several frames: the first carries the opcode, the others are
// continuations, and only the last has fin set. Three fragments with a ping become opcode, ping,
// continuation, final continuation. WebSocket allows a control frame between fragments. With a
// single fragment there is no gap, and the ping is left out.
bool ChatSim::pushFragmented(Opcode opcode, std::vector<std::string> fragments, std::optional<std::string> pingBetween,
                             std::optional<std::size_t> connection) {
  std::vector<Frame> frames;
  // No fragments at all still yields one empty, final frame.
  if (fragments.empty()) fragments.emplace_back();
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    frames.push_back(Frame{i == 0 ? opcode : Opcode::kContinuation, std::move(fragments[i]), i + 1 == fragments.size()});
    if (i == 0 && pingBetween && fragments.size() > 1) frames.push_back(Frame{Opcode::kPing, *pingBetween});
  }
  return pushFrames(std::move(frames), connection);
}

// Encodes all frames into one buffer and hands it to the session in a single send, so nothing else
// gets queued between them. A message is counted at its final data frame: three fragments with a
// ping between them give messages 1 and data true, a lone ping gives 0 and false. A frame with a
// raw opcode counts as data but not as a message.
bool ChatSim::pushFrames(std::vector<Frame> frames, std::optional<std::size_t> connection) {
  std::string bytes;
  std::size_t messages = 0;
  bool data = false;
  for (const auto& f : frames) {
    bytes += encodeFrame(f);
    bool isData = f.rawOpcode != 0xFF || f.opcode == Opcode::kText || f.opcode == Opcode::kBinary ||
                  f.opcode == Opcode::kContinuation;
    data = data || isData;
    if (isData && f.fin && f.rawOpcode == 0xFF) ++messages;
  }
  return onSession(*impl_, connection, [bytes = std::move(bytes), messages, data](GatewaySession& s) mutable {
    s.send(std::move(bytes), false, messages, data);
  });
}

// The bytes go out without frame encoding, so malformed frames can be sent; they count as data but
// add no messages.
bool ChatSim::pushRaw(std::string bytes, std::optional<std::size_t> connection) {
  return onSession(*impl_, connection, [bytes = std::move(bytes)](GatewaySession& s) mutable {
    s.send(std::move(bytes), false, 0, true);
  });
}

bool ChatSim::ping(std::string payload, std::optional<std::size_t> connection) {
  return pushFrames({Frame{Opcode::kPing, std::move(payload)}}, connection);
}

bool ChatSim::trickle(std::size_t frameSize, Millis every, std::size_t step, std::optional<std::size_t> connection) {
  return onSession(*impl_, connection, [frameSize, every, step](GatewaySession& s) {
    s.trickle(frameSize, every, step == 0 ? 1 : step);
  });
}

bool ChatSim::close(std::optional<std::uint16_t> code, std::string reason, std::optional<std::size_t> connection) {
  std::string payload;
  // The code goes first, high byte leading, as WebSocket requires: 1000 is 0x03E8 and becomes 03
  // E8. Without a code the payload stays empty and the reason is dropped, since a reason cannot
  // stand alone.
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload += reason;
  }
  std::string bytes = encodeFrame({Opcode::kClose, std::move(payload)});
  return onSession(*impl_, connection, [bytes = std::move(bytes)](GatewaySession& s) mutable { s.send(std::move(bytes), true); });
}

bool ChatSim::dropConnection(std::optional<std::size_t> connection, bool reset) {
  return onSession(*impl_, connection, [reset](GatewaySession& s) {
    s.drop(reset, reset ? "reset by chat-sim" : "dropped by chat-sim");
  });
}

void ChatSim::stall(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stalled = on;
}

bool ChatSim::waitForDisconnect(std::size_t connection, Millis timeout) const {
  return waitFor([connection](const Records& r) {
    // An index not yet recorded does not count as disconnected; the wait goes on until that
    // connection has appeared and closed, or time runs out.
    return connection < r.gatewayConnections.size() && !r.gatewayConnections[connection].open;
  }, timeout);
}

// ---- send API

void ChatSim::scriptReply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void ChatSim::setDefaultReply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaultReply = std::move(reply);
}

std::size_t ChatSim::pendingReplies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->script.size();
}

void ChatSim::clearScript() {
  std::lock_guard lock(impl_->mu);
  impl_->script.clear();
}

bool ChatSim::waitForRequests(std::size_t count, Millis timeout) const {
  return waitFor([count](const Records& r) { return r.requests.size() >= count; }, timeout);
}

// ---- records

Records ChatSim::records() const {
  // Returns a full copy, which the caller can examine without the lock while the simulator keeps
  // recording.
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

// The predicate runs with the mutex held, so it must be quick and must not call methods such as
// records() that take the same lock. It is tested before the first wait and once more at the
// timeout, and its last answer is the result. Code that alters the records has to notify cv, or a
// waiter may sleep until its timeout.
bool ChatSim::waitFor(const std::function<bool(const Records&)>& pred, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->rec); });
}

bool ChatSim::waitForEvents(std::size_t count, Millis timeout) const {
  return waitFor([count](const Records& r) { return r.events.size() >= count; }, timeout);
}
bool ChatSim::waitForMessages(std::size_t count, Millis timeout) const {
  return waitFor([count](const Records& r) { return r.messageCount >= count; }, timeout);
}
bool ChatSim::waitForTunnels(std::size_t count, Millis timeout) const {
  return waitFor([count](const Records& r) { return r.tunnels.size() >= count; }, timeout);
}
bool ChatSim::waitForViolations(std::size_t count, Millis timeout) const {
  return waitFor([count](const Records& r) { return r.violations.size() >= count; }, timeout);
}

}  // namespace chatsim
