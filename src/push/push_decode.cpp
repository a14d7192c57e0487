#include "push/push_decode.h"

#include <google/protobuf/descriptor.h>

#include <limits>

#include "WebSocket.pb.h"
#include "wire_check.h"

namespace tallybot {
namespace {

template <class Message>
Status parse(Message& msg, std::string_view payload) {
  wire::silenceLibraryLog();
  std::string why = wire::fault(payload, Message::descriptor());
  if (why.empty() && (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
                      !msg.ParseFromArray(payload.data(), static_cast<int>(payload.size())))) {
    why = "invalid wire-format data";
  }
  if (!why.empty()) return Error{"proto: cannot parse " + Message::descriptor()->full_name() + ": " + why};
  return std::nullopt;
}

}  // namespace

Result<std::string> decodeCommand(std::string_view payload) {
  ::main::WebSocketMessage msg;
  if (auto err = parse(msg, payload)) return *err;
  return msg.info().cmd();
}

Result<PushedChatMessage> decodePushMessage(std::string_view payload) {
  ::main::PushMessage msg;
  if (auto err = parse(msg, payload)) return *err;
  const auto& m = msg.data().msg();
  return PushedChatMessage{m.chat_id(), m.chat_type(), m.sender().chat_type(), m.content().text()};
}

}  // namespace tallybot
