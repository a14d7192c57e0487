/*
 * Generates UUIDs in both text forms and checks their layout and that none repeats.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tallybot {
namespace {

TEST(Uuid, Version4FormsAreFreshEachTime) {
  // The fixed 4 is the version digit; 8, 9, a or b marks the standard variant.
  std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::regex hex(R"([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto a = newUuid();
    auto b = newUuidHex();
    ASSERT_TRUE(std::regex_match(a, v4)) << a;
    ASSERT_TRUE(std::regex_match(b, hex)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace tallybot
