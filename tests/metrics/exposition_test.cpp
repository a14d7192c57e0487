/*
 * Pins the metrics text format byte for byte and checks that the instruments lose no update under
 * contention. Instruments and callbacks are given their values first, then handed to a registry,
 * whose single render is compared as a whole, so family order, escaping and number format are all
 * fixed at once. Other cases skip the registry and pass a snapshot or a bare number straight to
 * the writer or formatter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/metric.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace tallybot::metrics {
namespace {

TEST(Exposition, KnownValuesRenderExactly) {
  metric::Counter pushed;
  // An add without an argument counts one, so 41 becomes the 42 expected below.
  pushed.add(41);
  pushed.add();
  metric::Gauge login;
  login.set(1700000000.5);
  metric::Histogram seconds{0.25, 0.5, 1};
  // Buckets are cumulative with inclusive bounds: 0.125 and 0.25 give 2, 0.375 makes 3, 0.75 makes
  // 4, and 3.0 shows only under +Inf as 5. All are exact binary fractions, so the sum is exactly
  // 4.5.
  for (double v : {0.125, 0.25, 0.375, 0.75, 3.0}) seconds.observe(v);

  Registry r;
  r.counter("t_pushed_total", "Frames read.", pushed);
  r.counter("t_replies_total", "Replies by outcome.", [] { return 2.0; }, {{"command", "ping"}, {"outcome", "posted"}});
  r.gauge("t_login_timestamp_seconds", "Last login.", login);
  r.histogram("t_reply_seconds", "Reply time.", seconds);
  // A second series of a family added later joins its family.
  r.counter("t_replies_total", "ignored", [] { return 0.0; }, {{"command", "menu"}, {"outcome", "abandoned"}});
  // Help text escapes backslash and line feed but leaves quotes alone; a label value escapes the
  // quotes too.
  r.gauge("t_escapes", "Back\\slash and\nline feed; \"quotes\" stay.", [] { return -1.25; },
          {{"v", "a\\b\"c\nd"}});

  // Families keep the order of their first registration. The menu series therefore prints under
  // t_replies_total, ahead of the login gauge, and its own help text never appears.
  EXPECT_EQ(r.render(),
            "# HELP t_pushed_total Frames read.\n"
            "# TYPE t_pushed_total counter\n"
            "t_pushed_total 42\n"
            "# HELP t_replies_total Replies by outcome.\n"
            "# TYPE t_replies_total counter\n"
            "t_replies_total{command=\"ping\",outcome=\"posted\"} 2\n"
            "t_replies_total{command=\"menu\",outcome=\"abandoned\"} 0\n"
            "# HELP t_login_timestamp_seconds Last login.\n"
            "# TYPE t_login_timestamp_seconds gauge\n"
            "t_login_timestamp_seconds 1700000000.5\n"
            "# HELP t_reply_seconds Reply time.\n"
            "# TYPE t_reply_seconds histogram\n"
            "t_reply_seconds_bucket{le=\"0.25\"} 2\n"
            "t_reply_seconds_bucket{le=\"0.5\"} 3\n"
            "t_reply_seconds_bucket{le=\"1\"} 4\n"
            "t_reply_seconds_bucket{le=\"+Inf\"} 5\n"
            "t_reply_seconds_sum 4.5\n"
            "t_reply_seconds_count 5\n"
            "# HELP t_escapes Back\\\\slash and\\nline feed; \"quotes\" stay.\n"
            "# TYPE t_escapes gauge\n"
            "t_escapes{v=\"a\\\\b\\\"c\\nd\"} -1.25\n");
}

TEST(Exposition, LabelledHistogramPutsLeLast) {
  // One observation up to 1, none from there to 2, and one above: the +Inf line must come from the
  // count, 2, not from the last cumulative entry, 1.
  metric::HistogramSnapshot h{{1, 2}, {1, 1}, 2, 7};
  ExpositionWriter w;
  w.histogram("h", {{"k", "v"}}, h);
  EXPECT_EQ(w.text(),
            "h_bucket{k=\"v\",le=\"1\"} 1\n"
            "h_bucket{k=\"v\",le=\"2\"} 1\n"
            "h_bucket{k=\"v\",le=\"+Inf\"} 2\n"
            "h_sum{k=\"v\"} 7\n"
            "h_count{k=\"v\"} 2\n");
}

TEST(Exposition, ValuesReadBackAsPrometheusParsesThem) {
  // The largest 64-bit integer has no exact double; the literal rounds up to 2^64, hence the text
  // ending in 616.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.005, "0.005"},
      {1700000000.25, "1700000000.25"},
      {18446744073709551615.0, "18446744073709551616"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing text also covers NaN, which would not equal itself as a number.
    EXPECT_EQ(formatValue(c.v), c.text);
  }
}

TEST(Instruments, ConcurrentUpdatesAreAllCounted) {
  metric::Counter c;
  metric::Gauge g;
  metric::Histogram h{1, 2};
  constexpr int kThreads = 4, kEach = 100000;
  {
    // The vector's scope ends before the checks: each jthread joins in its destructor, so the
    // reads below see finished counts.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          c.add();
          g.add(1);
          h.observe(i % 3);  // 0, 1, 2: the bounds are inclusive
        }
      });
    }
  }
  EXPECT_EQ(c.value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(g.value(), double{kThreads * kEach});
  auto s = h.snapshot();
  EXPECT_EQ(s.count, std::uint64_t{kThreads * kEach});
  ASSERT_EQ(s.cumulative.size(), 2u);
  EXPECT_EQ(s.cumulative[1], s.count);  // nothing above 2
  // Per thread: 0 comes 33334 times, 1 and 2 33333 times each.
  EXPECT_EQ(s.cumulative[0], std::uint64_t{kThreads} * (33334 + 33333));
  // Each thread adds 33333 ones and 33333 twos, 99999 in all, so four give 399996. Whole numbers
  // this small add exactly in a double, whatever the interleaving.
  EXPECT_EQ(s.sum, double{kThreads} * 33333 * 3);
}

}  // namespace
}  // namespace tallybot::metrics
