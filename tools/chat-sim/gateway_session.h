// One WebSocket connection of the push gateway, server side: its own frame
// reader that checks what the client sends, and a queue of frames to write.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "sim_state.h"

namespace chatsim {

class GatewaySession : public std::enable_shared_from_this<GatewaySession> {
 public:
  GatewaySession(ChatSim::Impl& impl, std::shared_ptr<TunnelConn> conn, std::size_t index);

  // Reads and writes until the connection ends.
  asio::awaitable<void> run();

  // Io thread only. `messages`: how many whole data messages `bytes` ends
  // (for the count of what was written); `data`: whether `bytes` carries data
  // frames, which are no longer written once the client's close has arrived.
  void send(std::string bytes, bool isClose = false, std::size_t messages = 0, bool data = false);
  void drop(bool reset, const std::string& why);
  void trickle(std::size_t frameSize, Millis every, std::size_t step);

 private:
  struct Outgoing {
    std::string bytes;
    bool isClose = false;
    std::size_t messages = 0;
    bool data = false;
    // A trickle: `bytes` is a whole frame of which the first `trickleFrom`
    // bytes go out at once, the rest `trickleStep` bytes every `trickleEvery`.
    std::size_t trickleFrom = 0;
    std::size_t trickleStep = 0;
    Millis trickleEvery{0};
  };

  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<bool> writeTrickle(const Outgoing& out);
  // After the client's close, in the modes that never close: pushes or pings.
  asio::awaitable<void> keepTalking(AfterClientClose mode, Millis every);
  // Handles one complete frame; false when the connection must end.
  bool onFrame(bool fin, std::uint8_t opcode, std::string payload);
  void finishMessage();
  void record(EventKind kind, std::string payload, std::size_t frames, std::optional<std::uint16_t> code = {},
              std::string reason = {});
  void violation(std::string what);
  // Ends the connection: after a close handshake with a TLS close_notify,
  // otherwise by closing TCP.
  void finish(const std::string& why, bool graceful = false);

  ChatSim::Impl& impl_;
  std::shared_ptr<TunnelConn> conn_;
  std::size_t index_;
  std::deque<Outgoing> out_;
  asio::steady_timer wake_;        // wakes the writer when out_ gets something
  asio::steady_timer closeTimer_;  // our close frame waits this long for the client's
  std::size_t messagesWritten_ = 0;  // data messages handed to the socket
  bool closeSent_ = false;
  bool closeQueued_ = false;
  bool closeReceived_ = false;
  bool dataAfterClientClose_ = false;  // kKeepPushing
  bool finished_ = false;
  bool loginSeen_ = false;  // the first data message has been recorded
  // The fragmented message being assembled.
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
  std::string message_;
  std::size_t messageFrames_ = 0;
};

}  // namespace chatsim
