/*
 * Turns a frame's bytes into the few values the bot acts on, parsing them as one of two protobuf
 * messages and naming the message type in the Error when that fails.
 */
#include "push/push_decode.h"

#include "WebSocket.pb.h"
#include "wire_check.h"

namespace tallybot {
namespace {

template <class Message>
Status parse(Message& msg, std::string_view payload) {
  Status s = wire::parse(msg, payload);
  if (!s.ok()) return Error{"proto: cannot parse " + Message::descriptor()->full_name() + ": " + s.error().text};
  return Status{};
}

}  // namespace

Result<std::string> decodeCommand(std::string_view payload) {
  ::main::WebSocketMessage msg;
  if (auto err = parse(msg, payload); !err.ok()) return err.error();
  return msg.info().cmd();
}

Result<PushedChatMessage> decodePushMessage(std::string_view payload) {
  ::main::PushMessage msg;
  if (auto err = parse(msg, payload); !err.ok()) return err.error();
  // Moved out: a text may be hundreds of megabytes.
  auto& m = *msg.mutable_data()->mutable_msg();
  // The mutable_ accessors create a sub-message that is absent, so the moves take an empty string
  // from `msg` itself.
  return PushedChatMessage{std::move(*m.mutable_chat_id()), m.chat_type(), m.sender().chat_type(),
                           std::move(*m.mutable_content()->mutable_text())};
}

}  // namespace tallybot
