/*
 * Turns a close code and reason into one line of text, and builds the complete bytes of a masked
 * client close frame. The two functions are independent and keep no state; the caller does the
 * sending.
 */
#include "gateway/close_frame.h"

#include <openssl/rand.h>

#include <random>

namespace tallybot::gateway {
namespace {

const char* closeCodeName(unsigned code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake";
    // A code without a name shows as its number alone, as in "websocket: close 4000".
    default: return nullptr;
  }
}

}  // namespace

std::string closeFrameText(unsigned code, std::string_view reason) {
  if (code == 0) code = 1005;
  std::string out = "websocket: close " + std::to_string(code);
  if (const char* name = closeCodeName(code)) out.append(" (").append(name).append(")");
  if (!reason.empty()) out.append(": ").append(reason);
  return out;
}

std::string maskedCloseFrame(std::optional<std::uint16_t> code) {
  unsigned char key[4];
  if (RAND_bytes(key, sizeof key) != 1) {
    std::random_device rd;
    for (auto& k : key) k = static_cast<unsigned char>(rd());
  }
  std::string payload;
  if (code) {
    // The code goes high byte first: 1000 is 0x03E8, so 0x03 then 0xE8.
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
  }
  std::string frame;
  frame.push_back(static_cast<char>(0x88));                           // FIN, close
  // The payload is 0 or 2 bytes, so its length fits beside the mask bit: 0x80 or 0x82.
  frame.push_back(static_cast<char>(0x80 | payload.size()));          // masked
  frame.append(reinterpret_cast<const char*>(key), sizeof key);
  // The header and key stay unmasked, as the receiver needs the key to undo this XOR.
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return frame;
}

}  // namespace tallybot::gateway
