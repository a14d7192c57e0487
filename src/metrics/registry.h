// The fixed set of series a scrape returns. Filled once, before the first
// scrape reads it (the caller orders the two); read-only afterwards, so a
// scrape needs no lock of its own. Each series reads its value when scraped, from an instrument or a
// function; label values are fixed here, so the number of series never grows
// and no outside text reaches a label.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/metric.h"
#include "metrics/exposition.h"

namespace tallybot::metrics {

class Registry {
 public:
  using Read = std::function<double()>;
  using ReadHistogram = std::function<metric::HistogramSnapshot()>;

  // Series of one name share one family (HELP and TYPE); the first call gives
  // them. Functions run on the scraping thread: they must be thread-safe and
  // quick. An instrument must outlive the registry.
  void counter(std::string_view name, std::string_view help, Read read, Labels labels = {});
  void counter(std::string_view name, std::string_view help, const metric::Counter& c, Labels labels = {});
  void gauge(std::string_view name, std::string_view help, Read read, Labels labels = {});
  void gauge(std::string_view name, std::string_view help, const metric::Gauge& g, Labels labels = {});
  void histogram(std::string_view name, std::string_view help, ReadHistogram read, Labels labels = {});
  void histogram(std::string_view name, std::string_view help, const metric::Histogram& h, Labels labels = {});

  // The exposition text of every series, families in the order they were added.
  std::string render() const;

 private:
  struct Series {
    Labels labels;
    Read read;
    ReadHistogram readHistogram;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<Series> series;
  };
  Family& family(std::string_view name, std::string_view help, Type type);

  std::vector<Family> families_;
};

}  // namespace tallybot::metrics
