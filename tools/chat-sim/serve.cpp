/*
 * Turns lines of text on standard input into calls on a ChatSim and writes one answer line for
 * each. runServe starts the simulator, announces it and feeds every line to Server::handle, which
 * splits it with Words and answers directly or through a helper. The waiting commands block this
 * loop, so the next command is not read until they have answered. Only the stream command adds a
 * thread, which pushes messages beside the loop until stream-stop or the end of the input.
 */
#include "serve.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace chatsim {
namespace {

// Accepts the text only if all of it is one number in T's range: "12x", an empty word and an
// overflow all give nullopt. For an unsigned T a minus sign fails too, so a connection of "-1" is
// refused rather than wrapped.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps an answer on one line. The backslash is doubled so that the reader can undo it: a real
// newline comes out as \n, while a backslash followed by n in the text comes out as \\n.
std::string escapeLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// One command line split into words; the last word may keep its spaces.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> next() {
    skipSpaces();
    if (rest_.empty()) return std::nullopt;
    auto end = rest_.find(' ');
    auto word = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end);
    return word;
  }
  template <typename T>
  std::optional<T> nextNumber() {
    auto word = next();
    return word ? number<T>(*word) : std::nullopt;
  }
  std::string_view remainder() {
    skipSpaces();
    return rest_;
  }

 private:
  void skipSpaces() {
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
  }
  std::string_view rest_;
};

class Server {
 public:
  explicit Server(ChatSim& sim) : sim_(sim) {}

  std::string handle(std::string_view line) {
    Words words(line);
    auto verb = words.next();
    if (!verb) return "error empty command";
    if (*verb == "login") return login(words);
    if (*verb == "push") return push(words);
    if (*verb == "reject" || *verb == "drop") {
      auto conn = words.nextNumber<std::size_t>();
      if (!conn) return "error usage: " + std::string(*verb) + " CONN";
      bool done = *verb == "reject" ? sim_.pushBinary(std::string(kRejectionMarker), *conn) : sim_.dropConnection(*conn);
      return done ? "ok" : "error connection " + std::to_string(*conn) + " is not open";
    }
    if (*verb == "wait-closed") {
      auto conn = words.nextNumber<std::size_t>();
      auto timeout = words.nextNumber<std::int64_t>();
      if (!conn || !timeout) return "error usage: wait-closed CONN TIMEOUT";
      return sim_.waitForDisconnect(*conn, Millis(*timeout)) ? "ok" : "timeout";
    }
    if (*verb == "reply") return reply(words);
    if (*verb == "upgrade-delay") {
      auto ms = words.nextNumber<std::int64_t>();
      if (!ms) return "error usage: upgrade-delay MS";
      sim_.change({.upgradeDelay = Millis(*ms)});
      return "ok";
    }
    if (*verb == "violations") return "ok " + std::to_string(sim_.records().violations.size());
    if (*verb == "stream") return stream(words);
    if (*verb == "stream-stop") return streamStop();
    return "error unknown command " + std::string(*verb);
  }

 private:
  std::string login(Words& words) {
    auto userId = words.next();
    auto after = words.nextNumber<std::int64_t>();
    auto timeout = words.nextNumber<std::int64_t>();
    if (!userId || !after || !timeout) return "error usage: login USERID AFTER TIMEOUT";
    std::optional<std::size_t> found;
    const std::string wanted(*userId);
    sim_.waitFor([&](const Records& r) {
      // Only a connection's first message is its login.
      std::set<std::size_t> seen;
      for (const auto& e : r.events) {
        if (e.kind != EventKind::kText && e.kind != EventKind::kBinary) continue;
        // The cast keeps the comparison signed: an AFTER of -1 lets index 0 through, where an
        // unsigned comparison would turn -1 into the largest value and match nothing. Insert fails
        // for a connection's second message, so that one is skipped whatever it holds.
        if (static_cast<std::int64_t>(e.connection) <= *after || !seen.insert(e.connection).second) continue;
        if (e.payload.find(wanted) != std::string::npos) {
          found = e.connection;
          return true;
        }
      }
      return false;
    }, Millis(*timeout));
    return found ? "ok " + std::to_string(*found) : "timeout";
  }

  std::string push(Words& words) {
    auto conn = words.nextNumber<std::size_t>();
    auto chat = words.next();
    auto type = words.nextNumber<std::uint64_t>();
    // Must come after the three words are taken: it is what is left of the line, inner and
    // trailing spaces included.
    auto text = words.remainder();
    if (!conn || !chat || !type || text.empty()) return "error usage: push CONN CHAT TYPE TEXT";
    PushSpec spec{.chatId = std::string(*chat), .chatType = *type, .text = std::string(text)};
    return sim_.pushChatMessage(spec, *conn) ? "ok" : "error connection " + std::to_string(*conn) + " is not open";
  }

  std::string reply(Words& words) {
    auto chat = words.next();
    auto n = words.nextNumber<std::size_t>();
    auto timeout = words.nextNumber<std::int64_t>();
    // The count below starts at 1, so an N of 0 could only run into the timeout.
    if (!chat || !n || *n == 0 || !timeout) return "error usage: reply CHAT N TIMEOUT";
    const std::string chatId(*chat);
    std::optional<std::string> text;
    sim_.waitFor([&](const Records& r) {
      std::size_t seen = 0;
      for (const auto& req : r.requests) {
        if (!req.send || req.send->chatId != chatId) continue;
        if (++seen == *n) {
          text = req.send->text;
          return true;
        }
      }
      return false;
    }, Millis(*timeout));
    return text ? "ok " + escapeLine(*text) : "timeout";
  }

  std::size_t written() const {
    std::size_t n = 0;
    for (const auto& c : sim_.records().gatewayConnections) n += c.messagesWritten;
    return n;
  }

  std::string stream(Words& words) {
    auto chat = words.next();
    auto every = words.nextNumber<std::int64_t>();
    if (!chat || !every || *every <= 0) return "error usage: stream CHAT EVERY";
    // The thread stays joinable from its start until streamStop joins it, so this serves as the
    // running flag.
    if (stream_.joinable()) return "error a stream runs";
    // Both baselines are set before the thread starts, so neither count misses a push of the new
    // stream.
    writtenBefore_ = written();
    pushed_ = 0;
    stream_ = std::jthread([this, chatId = std::string(*chat), every = Millis(*every)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (sim_.pushChatMessage({.chatId = chatId, .chatType = 2, .text = "s"})) ++pushed_;
        std::this_thread::sleep_for(every);
      }
    });
    return "ok";
  }

  std::string streamStop() {
    if (!stream_.joinable()) return "error no stream runs";
    stream_.request_stop();
    stream_.join();
    // What was queued last is written within moments.
    std::size_t now = written();
    // Polls for at most about 2 seconds (20 times 100 ms). It ends early once a poll finds no new
    // writes and the total has reached the pushes taken; if some push is never written, the full
    // time passes. The comparison is >= because written() sums over all connections, not just the
    // stream's messages.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(Millis(100));
      const std::size_t later = written();
      if (later == now && now - writtenBefore_ >= pushed_) break;
      now = later;
    }
    return "ok " + std::to_string(pushed_) + " " + std::to_string(now - writtenBefore_);
  }

  ChatSim& sim_;
  std::size_t writtenBefore_ = 0;
  std::atomic<std::size_t> pushed_{0};
  std::jthread stream_;  // last: it uses the members above
};

}  // namespace

int runServe(Options options) {
  ChatSim sim(std::move(options));
  if (!sim.ok()) {
    std::cerr << "chat-sim: " << sim.error() << std::endl;
    return 1;
  }
  std::cout << "ready http-proxy=" << sim.httpProxyUrl() << " socks5=" << sim.socks5ProxyUrl()
            << " ca=" << sim.caFile() << std::endl;
  // Declared after sim, so it is destroyed first: a stream still running at the end of input is
  // stopped and joined by its jthread while sim still exists.
  Server server(sim);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << server.handle(line) << std::endl;
  return 0;
}

}  // namespace chatsim
