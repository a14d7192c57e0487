/*
 * Writes the start-up text with a single write, after the stream's kind has decided whether the
 * line end is included.
 */
#include "service/progress_text.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tallybot {

void writeConnectingProgress(int fd) {
  static constexpr std::string_view kText = "正在尝试连接...\n";
  const bool journal = isJournalStream(fd, std::getenv("JOURNAL_STREAM"));
  const auto bytes = journal ? kText : kText.substr(0, kText.size() - 1);
  (void)!::write(fd, bytes.data(), bytes.size());
}

}  // namespace tallybot
