// A bounded first-in-first-out queue for many producers and consumers.
// Consumers that wait on an empty queue are served in the order they began to
// wait: a push hands its item straight to the longest waiting consumer.
// Closing wakes everyone; consumers still drain what is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tallybot {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False when the queue is closed (item dropped
  // by the caller's choice: it still owns nothing, so pass a copy if needed).
  [[nodiscard]] bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    deliverLocked(std::move(item));
    return true;
  }

  // Never waits. False when full or closed; `item` is then left untouched.
  [[nodiscard]] bool tryPush(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    deliverLocked(std::move(item));
    return true;
  }

  // Waits while empty. Empty optional once the queue is closed and drained.
  [[nodiscard]] std::optional<T> pop() {
    std::vector<std::function<void()>> onSpace;
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        notFull_.notify_one();
        onSpace = std::exchange(onSpace_, {});
      } else if (closed_) {
        return std::nullopt;
      } else {
        auto me = waiters_.emplace(waiters_.end());
        me->ready.wait(lock, [&] { return me->item.has_value() || closed_; });
        if (me->item) out.emplace(std::move(*me->item));
        waiters_.erase(me);
        if (!out && !items_.empty()) {  // closed while waiting: drain
          out.emplace(std::move(items_.front()));
          items_.pop_front();
        }
        if (!out) return std::nullopt;
      }
    }
    for (auto& fn : onSpace) fn();
    return out;
  }

  // Calls `fn` once as soon as a push would not wait (or the queue closes): at
  // once (on this thread) when there is room, else on the thread of the pop
  // that makes room. Every caller is called; none replaces another.
  void notifyWhenSpace(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && items_.size() >= capacity_) {
        onSpace_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  void close() {
    std::vector<std::function<void()>> onSpace;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& w : waiters_) w.ready.notify_one();
      notFull_.notify_all();
      onSpace = std::exchange(onSpace_, {});
    }
    for (auto& fn : onSpace) fn();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Waiter {
    std::optional<T> item;
    std::condition_variable ready;
  };

  // Waiters exist only while items_ is empty, so "full" never hides a waiter.
  void deliverLocked(T&& item) {
    for (auto& w : waiters_) {
      if (!w.item) {
        w.item.emplace(std::move(item));
        w.ready.notify_one();
        return;
      }
    }
    items_.push_back(std::move(item));
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::deque<T> items_;           // GUARDED_BY(mu_)
  std::list<Waiter> waiters_;     // GUARDED_BY(mu_), oldest first
  std::vector<std::function<void()>> onSpace_;  // GUARDED_BY(mu_)
  bool closed_ = false;           // GUARDED_BY(mu_)
};

}  // namespace tallybot
