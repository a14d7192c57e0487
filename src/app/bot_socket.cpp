/*
 * Sends one HTTP/1.1 request over a unix socket in the current directory and collects the whole
 * answer under a single deadline. askBot fixes that deadline first, then connects, sends and
 * receives, each step living on the time the earlier ones left. Connecting uses a blocking socket
 * with a send timeout; afterwards the socket is nonblocking and waitFor does the waiting. Fd
 * closes the descriptor on every way out.
 */
#include "app/bot_socket.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tallybot {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Rounded up, so that a wait of this long reaches the deadline.
std::chrono::milliseconds left(Clock::time_point deadline) {
  // With 0.3 ms to go this gives 1, where rounding down would give 0 and end the wait early. A
  // deadline already past gives 0, never a negative number, which poll would take as no limit.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// Waits for `events` on fd; false when the deadline passes first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

const std::string kName(kBotSocketName);

Error connectError(int err) {
  switch (err) {
    case ENOENT:
      return Error{"no bot answers in this directory: there is no " + kName +
                       " (no bot runs here, or it could not make its socket: its log says why)",
                   ErrorCode::posix(err)};
    case ECONNREFUSED: {
      // Something else in the socket's place keeps the bot from making it.
      struct stat st{};
      if (::lstat(kName.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        return Error{"no bot answers in this directory: " + kName +
                         " is not a socket (a bot here could not make its socket: its log says why)",
                     ErrorCode::posix(err)};
      }
      return Error{"no bot answers in this directory: nothing listens on " + kName +
                       " (left by a bot that has ended?)",
                   ErrorCode::posix(err)};
    }
    case EACCES:
    case EPERM:
      return Error{kName + ": " + std::strerror(err) + " (only the bot's user and root may use it)",
                   ErrorCode::posix(err)};
    default:
      return Error{"connect " + kName + ": " + std::strerror(err), ErrorCode::posix(err)};
  }
}

// Connects by the relative name. A unix socket's connect waits while the
// bot's queue of connections is full, bounded by SO_SNDTIMEO.
Status connectWithin(int fd, Clock::time_point deadline, const std::string& noAnswer) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The name is copied without a terminator: the zeroed structure supplies it, and the + 1 in the
  // length counts it. The 13 bytes of tallybot.sock thus add 14 to the offset of sun_path.
  std::memcpy(sa.sun_path, kBotSocketName.data(), kBotSocketName.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + kBotSocketName.size() + 1);
  for (;;) {
    auto wait = left(deadline);
    // This test has to come before setsockopt, because a zero SO_SNDTIMEO means no timeout at all
    // and connect could then wait forever.
    if (wait.count() == 0) return Error{noAnswer + " (the bot's socket takes no more connections)"};
    timeval tv{.tv_sec = static_cast<time_t>(wait.count() / 1000),
               .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return Error{std::string("setsockopt: ") + std::strerror(errno)};
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), length) == 0) return Status{};
    // EAGAIN means the timeout ran out with the queue still full. The next round works out the
    // time left anew, so retries do not extend the deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    return connectError(errno);
  }
}

}  // namespace

Result<BotAnswer> askBot(std::string_view method, std::string_view target, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string what = std::string(method) + " " + std::string(target);
  const std::string noAnswer = what + ": no answer within " + describeLimit(limit);

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Error{std::string("socket: ") + std::strerror(errno)};
  if (auto st = connectWithin(sock.get(), deadline, noAnswer); !st.ok()) return st.error();
  if (::fcntl(sock.get(), F_SETFL, O_NONBLOCK) != 0) return Error{std::string("fcntl: ") + std::strerror(errno)};

  std::string request = what + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (method != "GET" && method != "HEAD") request += "Content-Length: 0\r\n";
  request += "\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so sent marks where the next call resumes.
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(sock.get(), POLLOUT, deadline)) return Error{noAnswer};
      continue;
    }
    if (n < 0) return Error{what + ": the bot closed the connection: " + std::strerror(errno)};
    sent += static_cast<std::size_t>(n);
  }

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(kMaxBotAnswerBytes);
  // An answer to HEAD may announce a Content-Length without sending a body; without skip the
  // parser would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  const std::string tooLarge = what + ": an answer larger than " + std::to_string(kMaxBotAnswerBytes / 1024) + " KiB";
  std::string pending;
  std::size_t received = 0;
  char buf[4096];
  while (!parser.is_done()) {
    if (!waitFor(sock.get(), POLLIN, deadline)) return Error{noAnswer};
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A unix socket closed with our request unread gives ECONNRESET after its
    // data, where TCP would have given the end.
    if (n < 0 && errno != ECONNRESET) {
      return Error{what + ": the bot closed the connection: " + std::strerror(errno)};
    }
    boost::beast::error_code ec;
    // Without a Content-Length or chunks, the close itself ends the body, so put_eof can complete
    // the message. It fails if the header or an announced body is still short.
    if (n <= 0) {
      parser.put_eof(ec);
      if (ec) return Error{what + ": the bot closed the connection before a whole answer"};
      break;
    }
    received += static_cast<std::size_t>(n);
    // This counts header and body bytes together, so 65536 pass and 65537 do not. The parser's own
    // body_limit can refuse earlier, from the announced length alone.
    if (received > kMaxBotAnswerBytes) return Error{tooLarge};
    pending.append(buf, static_cast<std::size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // need_more is no failure: the unparsed bytes stay in pending and the next recv is appended
      // to them, so a header split across two reads is parsed whole.
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec == http::error::body_limit) return Error{tooLarge};
      if (ec) return Error{what + ": not an HTTP answer (" + ec.message() + ")"};
    }
  }
  auto& answer = parser.get();
  return BotAnswer{.status = static_cast<int>(answer.result_int()),
                   .reason = std::string(answer.reason()),
                   .body = std::move(answer.body())};
}

}  // namespace tallybot
