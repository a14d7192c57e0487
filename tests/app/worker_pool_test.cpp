/*
 * Pushes 300 numbered messages through a worker pool and checks that each reaches the handler
 * exactly once.
 */
#include "app/worker_pool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

namespace tallybot {
namespace {

TEST(WorkerPool, EachItemHandledOnceByFiveWorkers) {
  InboundQueue q(kInboundQueueCapacity);
  std::mutex mu;
  // A multiset keeps duplicates, so an item handled twice would show as a count of 2.
  std::multiset<std::string> handled;
  {
    WorkerPool pool(q, kWorkerCount, [&](const IncomingMessage& message) {
      std::lock_guard lock(mu);
      handled.insert(message.Data);
    });
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.push(IncomingMessage{std::to_string(i)}));
    q.close();
  }
  EXPECT_EQ(handled.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(handled.count(std::to_string(i)), 1u);
}

}  // namespace
}  // namespace tallybot
