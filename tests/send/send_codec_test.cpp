/*
 * Checks the send API's protobuf messages byte by byte, without a network: requests are encoded
 * and compared with hand-written bytes, and hand-written answers are judged. Each test feeds a
 * table or a single message to encodeSendMessage, isValidUtf8 or judgeSendResponse, and the tests
 * share no state, so their order is free. Errors are compared by their text, whose prefix tells a
 * failed encoding, an unreadable answer and a refusal by the API apart.
 */
#include "send/send_codec.h"
#include "wire_check.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "is_ok.h"

using test_support::IsOk;

namespace tallybot {
namespace {

using namespace std::string_literals;

// Gives "1a 02" for the bytes 0x1a 0x02, so that a failed comparison is readable. The loop
// variable is unsigned because a byte such as 0xff could otherwise be negative and index outside
// kHex.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string errorText(const Status& s) { return s.ok() ? "<no error>" : s.error().text; }

SendContent textContent(std::string text) {
  SendContent c;
  c.Text = std::move(text);
  return c;
}

// 32 characters, hence the length byte 0x20 in the expected request.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

TEST(SendCodec, PongRequestIsTheFiftyDocumentedBytes) {
  auto bytes = encodeSendMessage({std::string(kId), "c1", 2, 1, textContent("pong")});
  ASSERT_THAT(bytes, IsOk());
  // A tag is the field number times 8 plus the wire type: 0x12 is field 2 with a length, 0x20 is
  // field 4 as a varint. The parts take 34, 4, 2, 8 and 2 bytes, 50 together.
  std::string expected = "\x12\x20"s + std::string(kId) + "\x1a\x02" "c1" "\x20\x02" "\x2a\x06\x0a\x04" "pong" "\x30\x01"s;
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_EQ(hex(*bytes), hex(expected));
}

TEST(SendCodec, EncodesEveryFieldInNumberOrderAndLeavesZerosOut) {
  struct Case {
    const char* name;
    SendMessageRequest request;
    std::string expected;
  };
  // In the second row the content is 0x1f, or 31, bytes long, and the empty middle MentionedId
  // stays as 32 00, since dropping a list element would change the list. In the last row 64
  // one-bits take ten varint bytes: nine with 7 bits each and a final 01.
  const Case cases[] = {
      // Data is written even when empty; zero scalars and empty strings are not.
      {"all empty", {"", "", 0, 0, {}}, "\x2a\x00"s},
      {"every content field",
       {"", "", 0, 3,
        SendContent{"t", "b", {"m1", "", "m2"}, "i", "ti", "co", "ty"}},
       "\x2a\x1f"
       "\x0a\x01t" "\x12\x01" "b" "\x32\x02m1" "\x32\x00" "\x32\x02m2"
       "\x52\x01i" "\x5a\x02ti" "\x62\x02" "co" "\x6a\x02ty"
       "\x30\x03"s},
      {"large chat type", {"", "", 0xffffffffffffffffull, 0, {}},
       "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x2a\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encodeSendMessage(c.request);
    ASSERT_THAT(bytes, IsOk());
    EXPECT_EQ(hex(*bytes), hex(c.expected));
  }
}

TEST(SendCodec, RefusesInvalidUtf8InAnyStringField) {
  const std::string bad = "ok\xff";
  // Starts from a valid request and spoils one field, so a refusal can only come from that field.
  // MentionedId has its bad string second, so a check of the first element alone would not pass.
  auto with = [&](auto edit) {
    SendMessageRequest r{std::string(kId), "c1", 2, 1, textContent("pong")};
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    SendMessageRequest request;
    const char* field;
  };
  const Case cases[] = {
      {"MsgId", with([&](auto& r) { r.msgId = bad; }), "MsgId"},
      {"ChatId", with([&](auto& r) { r.chatId = bad; }), "ChatId"},
      {"Text", with([&](auto& r) { r.content.Text = bad; }), "Text"},
      {"Buttons", with([&](auto& r) { r.content.Buttons = bad; }), "Buttons"},
      {"MentionedId", with([&](auto& r) { r.content.MentionedId = {"a", bad}; }), "MentionedId"},
      {"PostId", with([&](auto& r) { r.content.PostId = bad; }), "PostId"},
      {"PostTitle", with([&](auto& r) { r.content.PostTitle = bad; }), "PostTitle"},
      {"PostContent", with([&](auto& r) { r.content.PostContent = bad; }), "PostContent"},
      {"PostType", with([&](auto& r) { r.content.PostType = bad; }), "PostType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    auto bytes = encodeSendMessage(c.request);
    // The refusal has to be reported in the returned error only, with nothing printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().text.rfind("序列化失败: ", 0), 0u) << bytes.error().text;
    EXPECT_NE(bytes.error().text.find(c.field), std::string::npos) << bytes.error().text;
  }
}

TEST(SendCodec, Utf8CheckIsStrict) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Several rows sit on either side of a limit: ed 9f bf is U+D7FF and valid, ed a0 80 is the
  // surrogate U+D800; f4 8f bf bf is U+10FFFF, f4 90 80 80 would be 0x110000. The overlong c0 af
  // spells "/", which fits in one byte.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", "a\0b"s, true},
      {"two, three and four bytes", "\xc2\xa9 菜单 \xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"cut sequence", "\xe8\x8f", false},
      {"bad continuation", "\xe8\x8f\x41", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

TEST(SendCodec, JudgesTheAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // "" for acceptance; a prefix ending in ": " matches any cause
  };
  const std::string ok = "";
  // A field with an unexpected wire type is skipped like an undeclared one, so Code stays 0 and
  // the answer is a refusal, not a parse error. A varint's tenth byte has room for bit 63 only, so
  // 02 there overflows. In the last row the tag comes to 2^32, and dividing by 8 gives field
  // number 2^29, one too many. The million groups must end in an error too, though a parser
  // recursing once per group could exhaust its stack.
  const Case cases[] = {
      {"smallest acceptance", "\x0a\x02\x10\x01"s, ok},
      {"acceptance with id and message", "\x0a\x07\x08\x05\x10\x01\x1a\x01x"s, ok},
      {"undeclared fields inside status", "\x0a\x0d\x10\x01\x20\x07\x2a\x02zz\x3d\x01\x02\x03\x04"s, ok},
      {"undeclared fields and a group outside status", "\x0a\x02\x10\x01\x10\x09\x1b\x08\x01\x1c"s, ok},
      {"status in two pieces is merged", "\x0a\x02\x10\x01\x0a\x03\x1a\x01m"s, ok},
      {"later Code wins", "\x0a\x04\x10\x01\x10\x02"s, "发送失败: "},
      {"code 0 with two words", "\x0a\x0d\x10\x00\x1a\x09" "bad token"s, "发送失败: bad token"},
      {"code 2 in Chinese", "\x0a\x0e\x10\x02\x1a\x0a" "无权限!"s, "发送失败: 无权限!"},
      {"empty body", "", "发送失败: "},
      {"status without Code", "\x0a\x00"s, "发送失败: "},
      {"Code sent length-delimited", "\x0a\x03\x12\x01\x01"s, "发送失败: "},
      {"status sent as a varint", "\x08\x01"s, "发送失败: "},
      {"cut between fields", "\x0a\x05\x1a\x03" "abc"s, "发送失败: abc"},
      {"cut inside a field", "\x0a\x02\x10"s, "解析Proto出错: "},
      {"a million unclosed groups", std::string(1000000, '\x0b'), "解析Proto出错: "},
      {"cut inside a length", "\x0a"s, "解析Proto出错: "},
      {"cut inside Msg", "\x0a\x05\x1a\x05" "ab"s, "解析Proto出错: "},
      {"invalid UTF-8 in Msg", "\x0a\x04\x1a\x02\xc0\xaf"s, "解析Proto出错: "},
      {"varint past 64 bits", "\x0a\x0b\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, "解析Proto出错: "},
      {"varint of eleven bytes", "\x0a\x0c\x10\x81\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, "解析Proto出错: "},
      {"varint crossing the end of status", "\x0a\x01\x10\x01"s, "解析Proto出错: "},
      {"field number 0", "\x00\x01"s, "解析Proto出错: "},
      {"wire type 7", "\x0f"s, "解析Proto出错: "},
      {"stray end-group", "\x0c"s, "解析Proto出错: "},
      {"unclosed group", "\x0b\x08\x01"s, "解析Proto出错: "},
      {"field number past 2^29-1", "\x80\x80\x80\x80\x10\x00"s, "解析Proto出错: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Status verdict = judgeSendResponse(c.body);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.expected.empty()) {
      EXPECT_THAT(verdict, IsOk());
    } else if (c.expected.ends_with(": ") && c.expected.starts_with("解析")) {
      ASSERT_FALSE(verdict.ok());
      EXPECT_TRUE(verdict.error().text.starts_with(c.expected)) << verdict.error().text;
      EXPECT_GT(verdict.error().text.size(), c.expected.size()) << "a cause follows the prefix";
    } else {
      EXPECT_EQ(errorText(verdict), c.expected);
    }
  }
}

}  // namespace
}  // namespace tallybot
