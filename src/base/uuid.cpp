/*
 * Draws 16 bytes from the kernel, stamps the version and variant bits into them and prints them as
 * hex digits. Both public functions take this one path, differ only in the hyphens and keep no
 * state between calls.
 */
#include "base/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tallybot {
namespace {

std::array<std::uint8_t, 16> randomBytes() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // A call may return fewer bytes than asked for or be interrupted by a signal, so each round
    // resumes at b[got] until all 16 are filled.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const char* why = std::strerror(errno);
      const char prefix[] = "tallybot: the system's random source failed: ";
      (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
      (void)!::write(STDERR_FILENO, why, std::strlen(why));
      (void)!::write(STDERR_FILENO, "\n", 1);
      std::_Exit(2);
    }
    got += static_cast<std::size_t>(n);
  }
  // Only the marker bits change: 0xff becomes 0x4f here and 0xbf in the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  return b;
}

std::string format(bool hyphens) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto b = randomBytes();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string newUuid() { return format(true); }
std::string newUuidHex() { return format(false); }

}  // namespace tallybot
