/*
 * Runs DoublingPause through short scripts of calls and compares each pause next() returns with
 * exact milliseconds. A fixed jitter source stands in for chance there, so the sums come out the
 * same on each run. The real source, randomJitter(), is then sampled on its own.
 */
#include "base/doubling_pause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace tallybot {
namespace {

using std::chrono::milliseconds;

// Every shape the bot uses, with the random part fixed: the exact pauses.
TEST(DoublingPauseTest, PausesOfEachShape) {
  // The largest double below 1, the highest draw a source over [0, 1) can give: with a fifth to
  // draw off, 1000 ms comes down to 800.
  const double justUnderOne = std::nextafter(1.0, 0.0);
  struct Case {
    const char* name;
    long first, cap;  // ms
    // The largest share a draw can take off. 0.2 with a draw of 0.5 takes a tenth: 1000 gives 900,
    // and the capped 60000 gives 54000, so the cut comes after the cap.
    double mostCut;
    double drawn;     // what the jitter source gives each time; < 0: none given
    std::string ops;  // n: next(), r: repeat(), 0: reset()
    std::vector<long> want;  // each next(), in ms
  };
  const Case cases[] = {
      {"the store's hold and the menu retries: 0.1 s doubling to 5 s", 100, 5000, 0, -1, "nnnnnnnnn",
       {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}},
      {"the gateway, nothing drawn off", 1000, 60000, 0.2, 0, "nnnnnnnnn",
       {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},
      {"the gateway, half the fifth off", 1000, 60000, 0.2, 0.5, "nnnnnnn", {900, 1800, 3600, 7200, 14400, 28800, 54000}},
      {"the gateway, all but nothing of the fifth off", 1000, 60000, 0.2, justUnderOne, "nnnnnnn",
       {800, 1600, 3200, 6400, 12800, 25600, 48000}},
      {"repeat: the last pause again, not the doubled one", 1000, 60000, 0.2, 0.5, "nnrnrnn",
       {900, 1800, 1800, 1800, 3600}},
      {"repeat before any pause changes nothing", 1000, 60000, 0.2, 0.5, "rnn", {900, 1800}},
      {"reset: the first pause again", 100, 5000, 0, -1, "nnn0nn0n", {100, 200, 400, 100, 200, 100}},
      {"repeat at the cap stays at the cap", 1000, 4000, 0, -1, "nnnnrn", {1000, 2000, 4000, 4000, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Jitter jitter;
    // A negative draw leaves the Jitter empty, which the constructor must accept.
    if (c.drawn >= 0) jitter = [d = c.drawn] { return d; };
    DoublingPause pause(milliseconds(c.first), milliseconds(c.cap), c.mostCut, jitter);
    EXPECT_EQ(pause.last(), milliseconds(0));
    std::vector<long> got;
    for (char op : c.ops) {
      if (op == 'n') {
        got.push_back(pause.next().count());
        EXPECT_EQ(pause.last().count(), got.back());
      } else if (op == 'r') {
        pause.repeat();
      } else {
        pause.reset();
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The production source: every draw in [0, 1), and not one value.
TEST(DoublingPauseTest, RandomJitterDrawsFromZeroToOne) {
  Jitter jitter = randomJitter();
  double low = 1, high = 0;
  for (int i = 0; i < 1000; ++i) {
    const double d = jitter();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // 1000 even draws all miss the lowest tenth with a chance of about 10^-46, so a failure means a
  // skewed source.
  EXPECT_LT(low, 0.1);
  EXPECT_GT(high, 0.9);
}

}  // namespace
}  // namespace tallybot
