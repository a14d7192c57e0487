/*
 * Exercises BoundedQueue from one thread and from many: order, limits in items and bytes, waiting,
 * closing and the callbacks for free space. Blocking calls run on threads of their own, and the
 * tests join these before they look at the results. A short wait shows that a call is blocked, or
 * lets a thread reach its wait first.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallybot {
namespace {

using namespace std::chrono_literals;

// Tells the queue how many bytes an item counts for.
struct StringBytes {
  std::size_t operator()(const std::string& s) const { return s.size(); }
};

TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_TRUE(q.tryPush(v));
  }
  int extra = 99;
  EXPECT_FALSE(q.tryPush(extra));
  EXPECT_EQ(extra, 99) << "a refused item stays with the caller";
  EXPECT_EQ(q.size(), 3u);

  // The fourth item finds three in place, so this push can only return after the pop of 0 below.
  auto blocked = std::async(std::launch::async, [&] { return q.push(3); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "push waits while full";
  EXPECT_EQ(*q.pop(), 0);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(*q.pop(), 1);
  EXPECT_EQ(*q.pop(), 2);
  EXPECT_EQ(*q.pop(), 3);
}

TEST(BoundedQueue, WaitingConsumersAreServedInArrivalOrder) {
  BoundedQueue<int> q(10);
  std::mutex mu;
  std::vector<int> servedTo(3, -1);
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&, c] {
      auto v = q.pop();
      std::lock_guard lock(mu);
      servedTo[c] = *v;
    });
    std::this_thread::sleep_for(50ms);  // make the waiting order certain
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(i));
  // Joins the consumers, so all three results are in before they are compared.
  consumers.clear();
  EXPECT_EQ(servedTo, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedQueue, CloseWakesEveryoneAndDrains) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  q.close();
  // Closing refuses new items but still hands out those already queued; only then does pop() come
  // back empty.
  EXPECT_FALSE(q.push(2));
  EXPECT_EQ(*q.pop(), 1);
  EXPECT_FALSE(q.pop().has_value());

  BoundedQueue<int> empty(2);
  auto waiter = std::async(std::launch::async, [&] { return empty.pop(); });
  std::this_thread::sleep_for(50ms);
  empty.close();
  EXPECT_FALSE(waiter.get().has_value());
}

TEST(BoundedQueue, NotifyWhenSpaceFiresOnceRoomAppears) {
  BoundedQueue<int> q(1);
  std::atomic<int> calls{0};
  q.notifyWhenSpace([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "room now: called at once";
  ASSERT_TRUE(q.push(1));
  q.notifyWhenSpace([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "full: not yet";
  ASSERT_TRUE(q.pop());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(q.push(2));
  ASSERT_TRUE(q.pop());
  EXPECT_EQ(calls, 2) << "one-shot";

  // Two waiting at once: a second caller does not replace the first.
  ASSERT_TRUE(q.push(3));
  q.notifyWhenSpace([&] { ++calls; });
  q.notifyWhenSpace([&] { ++calls; });
  ASSERT_TRUE(q.pop());
  // One pop calls both waiting callbacks, taking the count from 2 to 4.
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(q.push(4));
  q.notifyWhenSpace([&] { ++calls; });
  q.close();
  EXPECT_EQ(calls, 5) << "closing wakes a waiting caller";
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(100);
  constexpr int kProducers = 4, kPerProducer = 20000;
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 5; ++c) {
      consumers.emplace_back([&] {
        while (auto v = q.pop()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.push(p * kPerProducer + i));
        });
      }
    }
    // Comes after the producers are joined, or their pushes would be refused. Without it the
    // consumers would wait in pop() for good and their join would never return.
    q.close();
  }
  constexpr long long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  // The items are the numbers 0 to 79999, each once, so the sum is 3,199,960,000, too large for a
  // 32-bit int.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(BoundedQueue, BoundedInBytesButTakesAnOversizedItemAlone) {
  BoundedQueue<std::string, StringBytes> q(100, 10);
  std::string six(6, 'a'), five(5, 'b'), big(50, 'c');
  ASSERT_TRUE(q.tryPush(six));
  EXPECT_FALSE(q.tryPush(five)) << "6 + 5 bytes exceed the 10-byte bound";
  EXPECT_EQ(q.bytes(), 6u);

  bool woken = false;
  // Asks for room for 5 bytes: with 6 held the limit of 10 is exceeded, after the pop it is not.
  q.notifyWhenSpace([&] { woken = true; }, five.size());
  EXPECT_FALSE(woken);
  ASSERT_TRUE(q.pop());
  EXPECT_TRUE(woken);
  EXPECT_EQ(q.bytes(), 0u);

  // Otherwise an item of 50 bytes could never pass through a queue limited to 10.
  ASSERT_TRUE(q.tryPush(big)) << "an empty queue takes one item over the bound";
  EXPECT_FALSE(q.tryPush(five)) << "nothing joins it";
  ASSERT_TRUE(q.pop());
  EXPECT_TRUE(q.tryPush(five));
}

}  // namespace
}  // namespace tallybot
