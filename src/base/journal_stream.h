// Whether a descriptor is the journal's stream: systemd names the stream it
// connects standard output and standard error to in JOURNAL_STREAM.
#pragma once

namespace tallybot {

// Whether `fd` is the stream systemd names in JOURNAL_STREAM ("DEVICE:INODE",
// both decimal): its device and inode are those of fstat(fd). A missing or
// malformed value is no journal.
bool isJournalStream(int fd, const char* journalStream);

}  // namespace tallybot
