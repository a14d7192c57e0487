/*
 * Compares the device and inode that the given text names with those of an open descriptor, and
 * answers false whenever either side cannot be read.
 */
#include "base/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tallybot {
namespace {

bool parseNumber(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: from_chars stops at the first other character, so "12x" leaves
  // end short, and a number beyond 64 bits sets ec.
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const auto colon = value.find(':');
  std::uint64_t device = 0, inode = 0;
  if (colon == std::string_view::npos || !parseNumber(value.substr(0, colon), device) ||
      !parseNumber(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

}  // namespace tallybot
