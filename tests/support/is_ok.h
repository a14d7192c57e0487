// IsOk(): matches a Status, a Result<T> or anything else with ok() and error(),
// and shows the error's text when it fails.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <sstream>
#include <utility>

#include "base/error.h"

namespace tallybot {

// What gtest prints for these: the matcher's explanation carries the error.
inline void PrintTo(const Status& s, std::ostream* os) { *os << (s.ok() ? "ok" : "not ok"); }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  *os << (r.ok() ? "ok" : "not ok");
}

}  // namespace tallybot

namespace test_support {

class IsOkMatcher {
 public:
  template <class T>
  bool MatchAndExplain(const T& value, testing::MatchResultListener* listener) const {
    if (value.ok()) return true;
    *listener << "whose error is: " << errorText(value.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is not ok"; }

 private:
  template <class E>
  static std::string errorText(const E& error) {
    if constexpr (requires { error.text; }) {
      return error.text;
    } else {
      std::ostringstream s;
      s << error;
      return s.str();
    }
  }
};

inline testing::PolymorphicMatcher<IsOkMatcher> IsOk() { return testing::MakePolymorphicMatcher(IsOkMatcher()); }

}  // namespace test_support
