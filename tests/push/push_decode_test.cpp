#include "push/push_decode.h"

#include <gtest/gtest.h>

#include "wire_builder.h"
#include "is_ok.h"

using test_support::IsOk;

namespace tallybot {
namespace {

using namespace wire;

const std::string kBadUtf8 = "\xc3\x28";
// A varint of ten bytes whose last byte carries bits past 64.
const std::string kVarintPast64 = std::string(9, '\xff') + "\x02";

std::string info(std::string_view cmd) { return bytes(1, bytes(2, cmd)); }
std::string withMsg(const std::string& msg) { return info("push_message") + bytes(2, bytes(2, msg)); }

TEST(DecodeCommand, ReadsTheCommandOrFails) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    const char* cmd;
  };
  const Case cases[] = {
      {"empty payload", "", true, ""},
      {"push message read as envelope", push("push_message", "c1", 2, 2, "ping"), true, "push_message"},
      {"two cmd values: the last counts", bytes(1, bytes(2, "first") + bytes(2, "push_message")), true,
       "push_message"},
      {"two info occurrences merge", bytes(1, bytes(2, "a")) + bytes(1, bytes(1, "seq")), true, "a"},
      {"bad UTF-8 inside data is not looked at", info("x") + bytes(2, bytes(1, kBadUtf8)), true, "x"},
      {"bad UTF-8 in cmd", info(kBadUtf8), false, ""},
      {"cut inside a length", info("push_message").substr(0, 3), false, ""},
      {"field number 0", tag(0, 0) + varint(1), false, ""},
      {"wire type 6", tag(3, 6), false, ""},
      {"wire type 7", tag(3, 7), false, ""},
      {"stray end group", tag(3, 4), false, ""},
      {"skipped group", tag(3, 3) + varintField(1, 5) + tag(3, 4) + info("g"), true, "g"},
      {"varint past 64 bits in an unknown field", tag(7, 0) + kVarintPast64, false, ""},
      {"varint of eleven bytes", tag(7, 0) + std::string(10, '\x80') + "\x01", false, ""},
      {"largest valid varint", tag(7, 0) + std::string(9, '\xff') + "\x01" + info("ok"), true, "ok"},
      {"field number too large", tag((1 << 29), 0) + varint(1), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeCommand(c.payload);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.cmd);
    }
  }
}

TEST(DecodePushMessage, ReadsTheFourFieldsThroughAbsentParts) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    PushedChatMessage want;
  };
  const Case cases[] = {
      {"full", push("push_message", "c1", 2, 3, "菜单"), true, {"c1", 2, 3, "菜单"}},
      {"no data", info("push_message"), true, {"", 0, 0, ""}},
      {"no sender, no content", withMsg(bytes(4, "c9") + varintField(5, 7)), true, {"c9", 7, 0, ""}},
      {"chat_type length-delimited is skipped", withMsg(bytes(4, "c2") + bytes(5, "xx")), true, {"c2", 0, 0, ""}},
      {"chat_type twice: last wins", withMsg(varintField(5, 1) + varintField(5, 4)), true, {"", 4, 0, ""}},
      {"bad UTF-8 in an undeclared Sender field", withMsg(bytes(2, bytes(5, kBadUtf8) + varintField(2, 2))), true,
       {"", 0, 2, ""}},
      {"bad UTF-8 in a repeated Sender string", withMsg(bytes(2, bytes(6, kBadUtf8))), false, {}},
      {"bad UTF-8 deep inside a Tag", withMsg(bytes(2, bytes(7, bytes(3, kBadUtf8)))), false, {}},
      {"bad UTF-8 in content text", withMsg(bytes(6, bytes(1, kBadUtf8))), false, {}},
      {"varint past 64 bits in chat_type", withMsg(tag(5, 0) + kVarintPast64), false, {}},
      {"varint past 64 bits in content width", withMsg(bytes(6, tag(33, 0) + kVarintPast64)), false, {}},
      {"sub-message cut short", withMsg(bytes(4, "c1")).substr(0, 8), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePushMessage(c.payload);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->chatId, c.want.chatId);
    EXPECT_EQ(got->chatType, c.want.chatType);
    EXPECT_EQ(got->senderChatType, c.want.senderChatType);
    EXPECT_EQ(got->text, c.want.text);
  }
}

TEST(DecodePushMessage, BadUtf8InsideDataFailsOnlyThePushDecode) {
  std::string payload = withMsg(bytes(4, kBadUtf8));
  EXPECT_TRUE(decodeCommand(payload).ok());
  EXPECT_FALSE(decodePushMessage(payload).ok());
}

}  // namespace
}  // namespace tallybot

namespace tallybot {
namespace {

std::string nestedGroups(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += wire::tag(5, 3);
    close += wire::tag(5, 4);
  }
  return open + close;
}

// Nesting is bounded so a hostile frame cannot exhaust a worker's stack; up to
// the bound, deep groups are skipped like any undeclared field.
TEST(DecodeCommand, DeepNestingIsBoundedNotFatal) {
  auto deep = decodeCommand(nestedGroups(3000) + wire::bytes(1, wire::bytes(2, "deep")));
  ASSERT_THAT(deep, IsOk());
  EXPECT_EQ(*deep, "deep");
  EXPECT_FALSE(decodeCommand(nestedGroups(10001)).ok());
  EXPECT_FALSE(decodeCommand(std::string(1'000'000, '\x0b')).ok()) << "a million unclosed groups";
  EXPECT_FALSE(decodePushMessage(std::string(1'000'000, '\x0b')).ok());
}

}  // namespace
}  // namespace tallybot
