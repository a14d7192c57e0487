// The control frames' bytes.
#include "gateway/control_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/close_frame.h"

namespace tallybot::gateway {
namespace {

using namespace std::string_literals;
// The sequence id is passed in rather than generated by the frame builders, so a whole frame can
// be compared byte for byte.
constexpr const char* kSeq = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only token and userId come from the account; deviceId and platform are the same for every login.
// An empty account still yields both keys with empty strings, so the shape of the frame never
// depends on the input.
TEST(ControlFrameTest, LoginFrameBytes) {
  EXPECT_EQ(loginFrame({.Token = "tok-123", .UserId = "42"}, kSeq),
            R"({"cmd":"login","data":{"deviceId":"tallybot00000001","platform":"windows",)"
            R"("token":"tok-123","userId":"42"},"seq":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(loginFrame({}, kSeq),
            R"({"cmd":"login","data":{"deviceId":"tallybot00000001","platform":"windows",)"
            R"("token":"","userId":""},"seq":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

TEST(ControlFrameTest, HeartbeatFrameBytes) {
  EXPECT_EQ(heartbeatFrame(kSeq), R"({"cmd":"heartbeat","data":{},"seq":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

TEST(ControlFrameTest, DataKeysInByteOrder) {
  // Upper case sorts before lower case, and a prefix before its extensions.
  EXPECT_EQ(encodeControlFrame("x", {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"ab", "4"}}, "s"),
            R"({"cmd":"x","data":{"B":"3","a":"1","ab":"4","b":"2"},"seq":"s"})");
}

TEST(ControlFrameTest, StringEscapingTable) {
  struct Case {
    const char* name;
    // A std::string, not a C string, because one case starts with a NUL byte: its s suffix keeps
    // all six bytes, where a plain literal would convert to an empty string.
    std::string in;
    std::string want;  // between the quotes
  } cases[] = {
      {"plain", "abc-XYZ_0.9", "abc-XYZ_0.9"},
      {"empty", "", ""},
      {"html and quoting", R"(< > & " \)", R"(\u003c \u003e \u0026 \" \\)"},
      {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"other C0 controls", "\x00\x01\x0b\x0e\x1b\x1f"s, R"(\u0000\u0001\u000b\u000e\u001b\u001f)"},
      {"DEL and printable ASCII stay", "\x7f /'=~", "\x7f /'=~"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"neighbours of the separators stay", "\u2027\u202a", "\u2027\u202a"},
      {"non-ASCII stays as UTF-8", "数据不合法 é 😀", "数据不合法 é 😀"},
      {"stray continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"byte that never occurs", "\xff\xfe", R"(\ufffd\ufffd)"},
      {"cut-off sequence, each byte replaced", "\xe6\x95", R"(\ufffd\ufffd)"},
      {"cut-off sequence before ASCII", "\xe6\x95z", R"(\ufffd\ufffdz)"},
      {"overlong form", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"valid extremes", "\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The function adds the surrounding quotes itself, which is why the expectation wraps want in
    // them.
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"");
    // The same escaping reaches both account fields of the login frame.
    EXPECT_EQ(loginFrame({.Token = c.in, .UserId = c.in}, "s"),
              R"({"cmd":"login","data":{"deviceId":"tallybot00000001","platform":"windows","token":")" + c.want +
                  R"(","userId":")" + c.want + R"("},"seq":"s"})");
  }
}

}  // namespace
}  // namespace tallybot::gateway

namespace tallybot::gateway {
namespace {

TEST(MaskedCloseFrame, Code1000MaskedWithAFreshKey) {
  std::string a = maskedCloseFrame(), b = maskedCloseFrame();
  // Two header bytes, four key bytes and a two-byte status code. The assertion stops the test
  // before the indexing below could run past a shorter frame.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(a[0]), 0x88) << "FIN, close";
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x82) << "masked, two bytes";
  unsigned char code[2];
  // The key sits at offsets 2 to 5 and the payload starts at 6. XOR with the matching key byte
  // undoes the mask; 1000 is 0x03e8, so the bytes come out as 3 and 232, and 3 * 256 + 232 = 1000.
  for (int i = 0; i < 2; ++i) code[i] = static_cast<unsigned char>(a[6 + i] ^ a[2 + i]);
  EXPECT_EQ(code[0] * 256 + code[1], 1000);
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4)) << "a new key each time";
}

}  // namespace
}  // namespace tallybot::gateway
