/*
 * Checks a buffer that collects a message, read in pieces, into a string owned by the caller. A
 * reader calls prepare() for writable space, fills it, and calls commit() with the number of bytes
 * that arrived; finish() comes last and leaves the string holding exactly the committed bytes. The
 * first two tests drive these calls by hand, and the last lets Beast make them while reading from
 * a loopback socket.
 */
#include "gateway/message_buffer.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

void fill(asio::mutable_buffer b, char c) { std::memset(b.data(), c, b.size()); }

TEST(MessageBuffer, PrepareCommitSequencesKeepWhatWasRead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> steps;  // prepare n, commit k
  };
  // In the second case 16 + 300 + 684 adds up to the 1000 bytes first prepared, as when a frame
  // arrives in three reads.
  const std::vector<Case> cases = {
      {"one read", {{10, 10}}},
      {"the whole rest prepared each time, read in pieces", {{1000, 16}, {984, 300}, {684, 684}}},
      {"a commit past what was prepared counts only that", {{8, 20}, {4, 4}}},
      {"nothing read", {{64, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    MessageBuffer buf(out);
    std::string want;
    // Each step writes its own letter, so bytes lost, moved or overwritten by a later step show up
    // in the comparison.
    char next = 'a';
    for (auto [n, k] : c.steps) {
      auto b = buf.prepare(n);
      ASSERT_EQ(b.size(), n);
      fill(b, next);
      // A commit is capped at the prepared size: for {8, 20} then {4, 4} the result is eight a's
      // and four b's, 12 bytes.
      const std::size_t kept = std::min(n, k);
      want.append(kept, next);
      buf.commit(k);
      ++next;
    }
    EXPECT_EQ(buf.size(), want.size());
    buf.finish();
    EXPECT_EQ(out, want);
  }
}

// The fault this buffer exists for: preparing the rest of a frame again must
// not touch the bytes prepared before (asio's string buffer zeroed them again
// on every read, quadratic in the frame's size).
TEST(MessageBuffer, PreparingAgainLeavesPreparedBytesAlone) {
  std::string out;
  MessageBuffer buf(out);
  auto first = buf.prepare(1 << 20);
  fill(first, 'x');
  buf.commit(100);
  const void* before = out.data();
  // After 100 committed bytes this asks for exactly the rest of the first region, so it ends at
  // the same byte and needs no growth.
  auto second = buf.prepare((1 << 20) - 100);
  EXPECT_EQ(second.data(), static_cast<char*>(first.data()) + 100);
  EXPECT_EQ(out.data(), before) << "no reallocation for a prepare within what was prepared";
  EXPECT_EQ(static_cast<const char*>(second.data())[0], 'x') << "prepared bytes were written again";
  EXPECT_EQ(static_cast<const char*>(second.data())[second.size() - 1], 'x');
}

// Beast reads a fragmented binary message into it over a real socket.
TEST(MessageBuffer, BeastReadsAFragmentedMessageIntoIt) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which the client reads back from local_endpoint().
  // The acceptor already listens here, so the client may connect before the server thread reaches
  // accept().
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string message = [] {
    std::string m;
    for (int i = 0; m.size() < (3 << 20); ++i) m += std::to_string(i) + ',';
    return m;
  }();
  // Both ends use blocking calls, so the server needs a thread of its own. The jthread joins on
  // destruction, before the acceptor and message it refers to go away.
  std::jthread server([&] {
    asio::io_context sioc;
    websocket::stream<asio::ip::tcp::socket> ws(sioc);
    acceptor.accept(ws.next_layer());
    ws.accept();
    ws.binary(true);
    const std::size_t third = message.size() / 3;
    ws.write_some(false, asio::buffer(message.data(), third));
    ws.write_some(false, asio::buffer(message.data() + third, third));
    // The last piece takes whatever the division by three left over, and true marks it as the
    // final fragment.
    ws.write_some(true, asio::buffer(message.data() + 2 * third, message.size() - 2 * third));
    boost::system::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  });
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.handshake("127.0.0.1", "/");
  ws.read_message_max(0);
  std::string payload;
  MessageBuffer buf(payload);
  ws.read(buf);
  buf.finish();
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(payload.size(), message.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(payload == message);
  boost::system::error_code ec;
  // Reading on lets Beast answer the close frame that the server's close() waits for. The read
  // then ends with an error, which goes to ec instead of being thrown.
  ws.read(buf, ec);  // the server's close
}

}  // namespace
}  // namespace tallybot::gateway
