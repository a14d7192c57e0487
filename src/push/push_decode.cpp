#include "push/push_decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "WebSocket.pb.h"

namespace tallybot {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// libprotobuf accepts a 10-byte varint whose last byte carries bits past 64;
// such a payload is malformed and must fail. This walk follows the schema so
// that every varint the parser would read (tags, lengths, values, also inside
// declared sub-messages and skipped groups) is checked.
class VarintCheck {
 public:
  explicit VarintCheck(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool message(const Descriptor* type) { return fields(type, end_, -1); }

 private:
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      auto b = static_cast<std::uint8_t>(*p_++);
      if (i == 9 && b > 1) return false;  // past 64 bits
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;  // past ten bytes
  }

  // Walks fields until `limit`, or until the end-group of `group` when >= 0.
  bool fields(const Descriptor* type, const char* limit, int group) {
    while (p_ < limit) {
      std::uint64_t tag = 0;
      if (!varint(tag)) return false;
      auto number = static_cast<int>(tag >> 3);
      int wire = static_cast<int>(tag & 7);
      switch (wire) {
        case 0: {
          std::uint64_t ignored;
          if (!varint(ignored)) return false;
          break;
        }
        case 1:
          if (limit - p_ < 8) return false;
          p_ += 8;
          break;
        case 5:
          if (limit - p_ < 4) return false;
          p_ += 4;
          break;
        case 2: {
          std::uint64_t len = 0;
          if (!varint(len) || len > static_cast<std::uint64_t>(limit - p_)) return false;
          const char* sub = p_ + len;
          const FieldDescriptor* f = type ? type->FindFieldByNumber(number) : nullptr;
          if (f != nullptr && f->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (!fields(f->message_type(), sub, -1) || p_ != sub) return false;
          }
          p_ = sub;
          break;
        }
        case 3:
          if (!fields(nullptr, limit, number)) return false;
          break;
        case 4:
          return number == group;
        default:
          return false;
      }
    }
    return group < 0 && p_ == limit;
  }

  const char* p_;
  const char* end_;
};

template <class Message>
Status parse(Message& msg, std::string_view payload) {
  silenceProtobufLogging();
  if (!VarintCheck(payload).message(Message::descriptor()) ||
      !msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Error{"proto: cannot parse invalid wire-format data as " + Message::descriptor()->full_name()};
  }
  return std::nullopt;
}

}  // namespace

void silenceProtobufLogging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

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
