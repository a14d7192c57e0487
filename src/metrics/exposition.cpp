/*
 * Turns metric families and their samples into exposition text, appended piece by piece to one
 * string that the writer owns. A family's two header lines come first, then its samples, each
 * built as name, optional label block, value and line feed. Histograms are broken down into plain
 * sample lines through the same label and number formatting. The writer does not check the order
 * of calls, so the caller must open a family before writing its samples.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace tallybot::metrics {

namespace {

// Works in one pass into a new string, so a backslash it inserts is never escaped again. With
// `quotes` false a double quote passes through unchanged, as HELP text needs.
std::string escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

const char* typeName(Type type) {
  switch (type) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escape(value, true); }
std::string escapeHelp(std::string_view help) { return escape(help, false); }

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Counts and timestamps below 2^53 are exact in a double: no exponent for them.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // The bound above keeps the cast within int64_t. Negative zero also takes this path and prints
    // as "0"; 0.5 fails the trunc test and goes to the shortest form below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    return std::string(buf, end);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void ExpositionWriter::family(std::string_view name, std::string_view help, Type type) {
  out_.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(typeName(type)).append("\n");
}

// An empty `le` means no such label. Labels {a: x} with le "5" give {a="x",le="5"}; with neither,
// no braces are written.
void ExpositionWriter::appendLabels(const Labels& labels, std::string_view le) {
  if (labels.empty() && le.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_.append(key).append("=\"").append(escapeLabelValue(value)).append("\"");
  }
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_.append("le=\"").append(le).append("\"");
  }
  out_ += '}';
}

void ExpositionWriter::sample(std::string_view name, const Labels& labels, double value) {
  out_.append(name);
  appendLabels(labels);
  out_.append(" ").append(formatValue(value)).append("\n");
}

void ExpositionWriter::histogram(std::string_view name, const Labels& labels, const metric::HistogramSnapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    out_.append(bucket);
    appendLabels(labels, formatValue(h.bounds[i]));
    // The counts arrive already cumulative, so nothing is summed here; `cumulative` must hold at
    // least as many entries as `bounds`.
    out_.append(" ").append(formatValue(static_cast<double>(h.cumulative[i]))).append("\n");
  }
  // The +Inf bucket and _count both print h.count, so the two always agree.
  out_.append(bucket);
  appendLabels(labels, "+Inf");
  out_.append(" ").append(formatValue(static_cast<double>(h.count))).append("\n");
  sample(std::string(name) + "_sum", labels, h.sum);
  sample(std::string(name) + "_count", labels, static_cast<double>(h.count));
}

}  // namespace tallybot::metrics
