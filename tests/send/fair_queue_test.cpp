#include "send/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tallybot {
namespace {

// Keys take turns in the order they first came, each key's items in theirs;
// a key that empties leaves the line and joins it again at the back.
TEST(FairQueueTest, KeysTakeTurnsEachInItsOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "key:item" pushes, "-" pops one; what is left is popped at the end
    std::vector<std::string> want;   // the items, in the order they came out
  };
  const Case cases[] = {
      {"one key: first in, first out", {"a:a1", "a:a2", "a:a3"}, {"a1", "a2", "a3"}},
      {"a busy key delays another by one item at most",
       {"a:a1", "a:a2", "a:a3", "a:a4", "b:b1", "b:b2", "c:c1"},
       {"a1", "b1", "c1", "a2", "b2", "a3", "a4"}},
      {"a key that emptied joins the line again at the back",
       {"a:a1", "b:b1", "b:b2", "-", "-", "a:a2", "c:c1"},
       {"a1", "b1", "b2", "a2", "c1"}},
      {"a key that comes later queues behind those already waiting", {"a:a1", "a:a2", "-", "b:b1"},
       {"a1", "a2", "b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairQueue<std::string> q;
    std::vector<std::string> got;
    std::size_t pushed = 0;
    for (const std::string& step : c.steps) {
      if (step == "-") {
        got.push_back(q.pop());
      } else {
        const auto colon = step.find(':');
        q.push(step.substr(0, colon), step.substr(colon + 1));
        ++pushed;
      }
      EXPECT_EQ(q.size(), pushed - got.size());
    }
    while (!q.empty()) got.push_back(q.pop());
    EXPECT_EQ(got, c.want);
  }
}

TEST(FairQueueTest, TakeAllEmptiesTheQueueAndItStillWorks) {
  FairQueue<std::string> q;
  for (const char* k : {"a", "b", "a", "c"}) q.push(k, k);
  EXPECT_EQ(q.size(), 4u);
  auto all = q.takeAll();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  q.push("b", "b1");
  q.push("a", "a1");
  EXPECT_EQ(q.pop(), "b1") << "no turn left over from before";
  EXPECT_EQ(q.pop(), "a1");
}

}  // namespace
}  // namespace tallybot
