// The client of the bot's socket against a real unix socket in a temporary
// working directory: what it sends, what it makes of each kind of answer, and
// that a missing, dead, silent or full socket gives a clear error in time.
#include "app/bot_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "is_ok.h"
#include "temp_dir.h"
#include "unix_canned_server.h"

using test_support::IsOk;
using test_support::TempDir;
using test_support::UnixCannedServer;

namespace tallybot {
namespace {

using namespace std::chrono_literals;

// The client connects by the relative name: each test runs in a directory of its own.
class BotSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(saved_); }

 private:
  TempDir dir_{"bot-socket"};
  std::filesystem::path saved_;
};

const std::string kSocket(kBotSocketName);

TEST_F(BotSocketTest, ReadsEachFormOfAnswer) {
  const std::string held = "counting held for 30 s: 更新计数失败: database is locked (5) (SQLITE_BUSY)\n";
  const struct {
    const char* name;
    std::string method;
    std::string answer;
    int status;
    std::string reason;
    std::string body;
    std::string request;
  } cases[] = {
      {"200", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n", 200, "OK", "ok\n",
       "GET /livez HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"503 with the reason",
       "GET", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + std::to_string(held.size()) + "\r\n\r\n" + held,
       503, "Service Unavailable", held, "GET /livez HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"POST says it has no body", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok",
       "POST /livez HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"chunked", "GET", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       500, "Internal Server Error", "abcde", ""},
      {"body up to the close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "OK", "all of it", ""},
      {"no reason phrase: the standard one", "GET", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", 404, "Not Found", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnixCannedServer server(kSocket, c.answer);
    ASSERT_TRUE(server.ok());
    auto got = askBot(c.method, "/livez", 5s);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(got->body, c.body);
    if (!c.request.empty()) {
      EXPECT_EQ(server.requests(), std::vector<std::string>{c.request});
    }
  }
}

// A server that answers before it reads, and closes: on a unix socket the
// close then reads as ECONNRESET after the answer's bytes, not as the end.
TEST_F(BotSocketTest, TakesAnAnswerSentBeforeTheRequestWasRead) {
  const struct {
    const char* name;
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"body up to the close", "HTTP/1.1 503 Service Unavailable\r\n\r\nstopping\n", 503, "stopping\n"},
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnixCannedServer server(kSocket, c.answer, /*readRequest=*/false);
    ASSERT_TRUE(server.ok());
    auto got = askBot("GET", "/livez", 5s);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST_F(BotSocketTest, RefusesWhatIsNotASmallHttpAnswer) {
  const struct {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "GET /readyz: not an HTTP answer"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", "GET /readyz: the bot closed the connection before a whole answer"},
      {"body over 64 KiB", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'),
       "GET /readyz: an answer larger than 64 KiB"},
      {"endless body", "HTTP/1.1 200 OK\r\n\r\n" + std::string(100000, 'x'), "GET /readyz: an answer larger than 64 KiB"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'x'), "GET /readyz: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnixCannedServer server(kSocket, c.answer);
    ASSERT_TRUE(server.ok());
    auto got = askBot("GET", "/readyz", 5s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text.rfind(c.error, 0), 0u) << got.error().text;
  }
}

// A socket made and closed, never listened on: what a killed bot leaves.
void leaveDeadSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, kSocket.data(), kSocket.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

TEST_F(BotSocketTest, SaysWhyNoBotAnswers) {
  auto got = askBot("GET", "/livez", 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "no bot answers in this directory: there is no tallybot.sock (no bot runs here, or it could not make "
            "its socket: its log says why)");

  leaveDeadSocket();
  got = askBot("GET", "/livez", 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "no bot answers in this directory: nothing listens on tallybot.sock (left by a bot that has ended?)");

  // What keeps a bot from binding its socket.
  std::filesystem::remove(kSocket);
  std::filesystem::create_directory(kSocket);
  got = askBot("GET", "/livez", 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "no bot answers in this directory: tallybot.sock is not a socket (a bot here could not make its socket: "
            "its log says why)");
}

// The limit holds from connect to the last byte: a bot that never answers, or
// whose queue of connections is full, is given up on at the limit.
TEST_F(BotSocketTest, GivesUpAtTheLimit) {
  {
    UnixCannedServer silent(kSocket, "");
    ASSERT_TRUE(silent.ok());
    const auto start = std::chrono::steady_clock::now();
    auto got = askBot("GET", "/livez", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "GET /livez: no answer within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }

  // Listening, never accepting, its queue filled by other clients.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, kSocket.data(), kSocket.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = askBot("GET", "/livez", 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "GET /livez: no answer within 1 s (the bot's socket takes no more connections)");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace tallybot
