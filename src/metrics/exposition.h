// The Prometheus text exposition format, version 0.0.4: what a scrape of
// /metrics returns. Writes families one at a time; every series of a family
// must be written before the next family begins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/metric.h"

namespace tallybot::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge, Histogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

// Label values escape \, " and line feeds; HELP texts escape \ and line feeds.
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view help);

// A sample value as Prometheus reads it: integers without a fraction, other
// numbers in the shortest form that reads back the same, +Inf, -Inf, NaN.
std::string formatValue(double v);

class ExpositionWriter {
 public:
  // "# HELP name help" and "# TYPE name type".
  void family(std::string_view name, std::string_view help, Type type);
  void sample(std::string_view name, const Labels& labels, double value);
  // name_bucket{...,le="..."} for each bound and +Inf, then name_sum and name_count.
  void histogram(std::string_view name, const Labels& labels, const metric::HistogramSnapshot& h);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void appendLabels(const Labels& labels, std::string_view le = {});

  std::string out_;
};

}  // namespace tallybot::metrics
