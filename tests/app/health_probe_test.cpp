// Where `--health` connects: the wildcard addresses mean loopback. (Linux
// would also carry a connect to 0.0.0.0 to loopback, so the end-to-end test
// cannot tell the two apart.)
#include "app/health_probe.h"

#include <gtest/gtest.h>

namespace tallybot {
namespace {

TEST(HealthProbe, WildcardListenAddressesAreProbedOnLoopback) {
  const struct {
    const char* listen;
    const char* target;
  } cases[] = {
      {"0.0.0.0:9464", "127.0.0.1:9464"},
      {"[::]:9464", "[::1]:9464"},
      {"[0:0::0]:80", "[::1]:80"},
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"10.1.2.3:9464", "10.1.2.3:9464"},
      {"0.0.0.1:9464", "0.0.0.1:9464"},
      {"[::1]:9464", "[::1]:9464"},
      {"[fd00::5]:1", "[fd00::5]:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto listen = parseListenAddress(c.listen);
    ASSERT_TRUE(listen.ok()) << listen.error().text;
    EXPECT_EQ(probeTarget(*listen).text(), c.target);
  }
}

}  // namespace
}  // namespace tallybot
