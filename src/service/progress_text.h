// The start-up progress text on standard output. On a terminal it stays on
// the line without a line end, as asked; under systemd, standard output and
// standard error share one journal stream, so the journal would glue the
// first log line to it. There it gets a line end.
#pragma once

namespace tallybot {

// Whether `fd` is the stream systemd names in JOURNAL_STREAM ("DEVICE:INODE",
// both decimal): its device and inode are those of fstat(fd). A missing or
// malformed value is no journal.
bool isJournalStream(int fd, const char* journalStream);

// Writes "正在尝试连接..." to `fd`, with a line end when `fd` is the journal
// (JOURNAL_STREAM of the process's environment).
void writeConnectingProgress(int fd);

}  // namespace tallybot
