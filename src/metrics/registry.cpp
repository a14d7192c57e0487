/*
 * Keeps families in a vector, each with its list of series, and renders them by calling each
 * series' stored function. The overloads taking an instrument wrap it in such a function and pass
 * it to the overload taking a function, so both kinds are stored alike. Registration changes the
 * vector that rendering walks, so the two must not overlap.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cassert>

namespace tallybot::metrics {

// Finds the family by name or appends it; the help text of later calls is ignored. The reference
// lasts only until the next family is added, since growth may move the vector's elements, so
// callers use it at once.
Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type) {
  auto it = std::find_if(families_.begin(), families_.end(), [&](const Family& f) { return f.name == name; });
  if (it != families_.end()) {
    // One name has one type, because rendering picks the function to call by the family's type.
    assert(it->type == type);
    return *it;
  }
  return families_.emplace_back(Family{std::string(name), std::string(help), type, {}});
}

void Registry::counter(std::string_view name, std::string_view help, Read read, Labels labels) {
  family(name, help, Type::Counter).series.push_back({std::move(labels), std::move(read), {}});
}

void Registry::counter(std::string_view name, std::string_view help, const metric::Counter& c, Labels labels) {
  counter(name, help, [&c] { return static_cast<double>(c.value()); }, std::move(labels));
}

void Registry::gauge(std::string_view name, std::string_view help, Read read, Labels labels) {
  family(name, help, Type::Gauge).series.push_back({std::move(labels), std::move(read), {}});
}

void Registry::gauge(std::string_view name, std::string_view help, const metric::Gauge& g, Labels labels) {
  gauge(name, help, [&g] { return g.value(); }, std::move(labels));
}

void Registry::histogram(std::string_view name, std::string_view help, ReadHistogram read, Labels labels) {
  // The plain reader stays empty here, as the histogram reader does for counters and gauges;
  // calling an empty one would throw.
  family(name, help, Type::Histogram).series.push_back({std::move(labels), {}, std::move(read)});
}

void Registry::histogram(std::string_view name, std::string_view help, const metric::Histogram& h, Labels labels) {
  histogram(name, help, [&h] { return h.snapshot(); }, std::move(labels));
}

std::string Registry::render() const {
  ExpositionWriter w;
  for (const auto& f : families_) {
    w.family(f.name, f.help, f.type);
    for (const auto& s : f.series) {
      if (f.type == Type::Histogram) {
        // One call per series, so buckets, sum and count are all written from the same snapshot.
        w.histogram(f.name, s.labels, s.readHistogram());
      } else {
        w.sample(f.name, s.labels, s.read());
      }
    }
  }
  return w.take();
}

}  // namespace tallybot::metrics
