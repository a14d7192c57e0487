// The start-up progress text on standard output. On a terminal it stays on
// the line without a line end, as asked; under systemd, standard output and
// standard error share one journal stream, so the journal would glue the
// first log line to it. There it gets a line end.
#pragma once

#include "base/journal_stream.h"

namespace tallybot {

// Writes "正在尝试连接..." to `fd`, with a line end when `fd` is the journal
// (JOURNAL_STREAM of the process's environment).
void writeConnectingProgress(int fd);

}  // namespace tallybot
