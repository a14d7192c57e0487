// Hand-built protobuf wire bytes, so tests do not depend on the encoder they check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

inline std::string varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
inline std::string tag(int number, int wireType) {
  return varint((static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(wireType));
}
inline std::string bytes(int number, std::string_view data) {
  return tag(number, 2) + varint(data.size()) + std::string(data);
}
inline std::string varintField(int number, std::uint64_t v) { return tag(number, 0) + varint(v); }

// A PushMessage with the fields the bot reads.
inline std::string push(std::string_view cmd, std::string_view chatId, std::uint64_t chatType,
                        std::uint64_t senderType, std::string_view text) {
  std::string sender = varintField(2, senderType);
  std::string content = bytes(1, text);
  std::string msg = bytes(2, sender) + bytes(4, chatId) + varintField(5, chatType) + bytes(6, content);
  std::string data = bytes(2, msg);
  std::string info = bytes(1, "seq-1") + bytes(2, cmd);
  return bytes(1, info) + bytes(2, data);
}

}  // namespace wire
