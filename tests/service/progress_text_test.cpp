// The progress text ends its line only when standard output is the journal.
#include "service/progress_text.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tallybot {
namespace {

// Checks, over real pipes and socket pairs, when the connecting text gets a line end. The first
// test runs a table of JOURNAL_STREAM values against both kinds of descriptor, asks
// isJournalStream for its verdict and reads back what writeConnectingProgress wrote; the second
// asks about a closed descriptor. The variable belongs to the whole process, so a guard sets it
// for each case and puts it back.
constexpr char kProgress[] = "正在尝试连接...";

// Owns both ends. A copy would close them twice; the makers build it straight in the caller's
// variable, so none is made.
struct FdPair {
  int read = -1;
  int write = -1;
  ~FdPair() {
    ::close(read);
    ::close(write);
  }
};

FdPair makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return {fds[0], fds[1]};
}

// The journal is a stream socket; systemd hands the bot one end.
FdPair makeStreamSocket() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

std::string deviceInode(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// One read, because the write end stays open and waiting for end of file would hang.
std::string readAll(int fd) {
  std::string out(256, '\0');
  auto n = ::read(fd, out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

class JournalStreamEnv {
 public:
  explicit JournalStreamEnv(const std::optional<std::string>& value) {
    // Copied now, since changing the variable may invalidate the pointer getenv gave.
    if (const char* old = std::getenv("JOURNAL_STREAM")) saved_ = old;
    if (value) ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
  }
  ~JournalStreamEnv() {
    if (saved_) ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ProgressText, LineEndOnlyOnTheJournalStream) {
  const std::string plain = kProgress;
  const std::string ended = plain + "\n";
  // The numbers decide, not the kind: a pipe named by its own device and inode gets the line end
  // as well.
  for (bool socketOut : {false, true}) {
    FdPair out = socketOut ? makeStreamSocket() : makePipe();
    // Open as long as out is, so the two cannot share an inode.
    FdPair other = makeStreamSocket();
    const std::string self = deviceInode(out.write);
    const std::string device = self.substr(0, self.find(':'));
    struct Case {
      const char* name;
      std::optional<std::string> journalStream;
      std::string expected;
    } cases[] = {
        {"no JOURNAL_STREAM (a terminal, a pipe)", std::nullopt, plain},
        {"the output's own device and inode", self, ended},
        {"another stream's (stdout redirected, stderr to the journal)", deviceInode(other.write), plain},
        {"same device, another inode", device + ":0", plain},
        {"empty", "", plain},
        {"no colon", device, plain},
        {"not numbers", "a:b", plain},
        {"trailing text", self + "x", plain},
        {"negative inode", device + ":-1", plain},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(socketOut ? "socket: " : "pipe: ") + c.name);
      JournalStreamEnv env(c.journalStream);
      EXPECT_EQ(isJournalStream(out.write, c.journalStream ? c.journalStream->c_str() : nullptr),
                c.expected == ended);
      writeConnectingProgress(out.write);
      EXPECT_EQ(readAll(out.read), c.expected);
    }
  }
}

TEST(ProgressText, ClosedDescriptorIsNoJournal) {
  FdPair out = makePipe();
  // Taken while the descriptor is open, so the value is well formed and was its own.
  const std::string self = deviceInode(out.write);
  ::close(out.write);
  EXPECT_FALSE(isJournalStream(out.write, self.c_str()));
  // Keeps the destructor from closing that number again.
  out.write = -1;
}

}  // namespace
}  // namespace tallybot
