// A bounded first-in-first-out queue for many producers and consumers.
// Consumers that wait on an empty queue are served in the order they began to
// wait: a push hands its item straight to the longest waiting consumer.
// Closing wakes everyone; consumers still drain what is left.
//
// Bounded in items and, with a `Weigh` that tells an item's size, in bytes as
// well: an item that does not fit waits for room, but one larger than the
// whole byte bound is still taken when the queue is empty, alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tallybot {

// Items weigh nothing: the queue is bounded in items only.
struct Weightless {
  template <class T>
  std::size_t operator()(const T&) const {
    return 0;
  }
};

template <class T, class Weigh = Weightless>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::size_t maxBytes = SIZE_MAX)
      : capacity_(capacity), maxBytes_(maxBytes) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False when the queue is closed (item dropped
  // by the caller's choice: it still owns nothing, so pass a copy if needed).
  [[nodiscard]] bool push(T item) {
    MutexLock lock(mu_);
    const std::size_t weight = Weigh{}(item);
    while (!closed_ && !fitsLocked(weight)) notFull_.wait(lock);
    if (closed_) return false;
    deliverLocked(std::move(item));
    return true;
  }

  // Never waits. False when full or closed; `item` is then left untouched.
  [[nodiscard]] bool tryPush(T& item) {
    MutexLock lock(mu_);
    if (closed_ || !fitsLocked(Weigh{}(item))) return false;
    deliverLocked(std::move(item));
    return true;
  }

  // Waits while empty. Empty optional once the queue is closed and drained.
  [[nodiscard]] std::optional<T> pop() {
    std::vector<std::function<void()>> onSpace;
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (!items_.empty()) {
        takeFrontLocked(out);
        notFull_.notifyAll();
        onSpace = std::exchange(onSpace_, {});
      } else if (closed_) {
        return std::nullopt;
      } else {
        auto me = waiters_.emplace(waiters_.end());
        while (!me->item.has_value() && !closed_) me->ready.wait(lock);
        if (me->item) out.emplace(std::move(*me->item));
        waiters_.erase(me);
        if (!out && !items_.empty()) takeFrontLocked(out);  // closed while waiting: drain
        if (!out) return std::nullopt;
      }
    }
    for (auto& fn : onSpace) fn();
    return out;
  }

  // Calls `fn` once as soon as a push of an item of `weight` bytes might not
  // wait (or the queue closes): at once (on this thread) when there is room,
  // else on the thread of the next pop. Every caller is called; none replaces
  // another. The caller tries again and asks again if the room was not enough.
  void notifyWhenSpace(std::function<void()> fn, std::size_t weight = 0) {
    {
      MutexLock lock(mu_);
      if (!closed_ && !fitsLocked(weight)) {
        onSpace_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  void close() {
    std::vector<std::function<void()>> onSpace;
    {
      MutexLock lock(mu_);
      closed_ = true;
      for (auto& w : waiters_) w.ready.notifyOne();
      notFull_.notifyAll();
      onSpace = std::exchange(onSpace_, {});
    }
    for (auto& fn : onSpace) fn();
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  // Bytes of the items waiting (as Weigh counts them).
  std::size_t bytes() const {
    MutexLock lock(mu_);
    return bytes_;
  }
  std::size_t maxBytes() const { return maxBytes_; }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  struct Waiter {
    std::optional<T> item;
    CondVar ready;
  };

  // An item handed straight to a waiting consumer is never in the queue, so
  // waiters exist only while items_ is empty and "full" never hides one.
  bool fitsLocked(std::size_t weight) const REQUIRES(mu_) {
    if (items_.size() >= capacity_) return false;
    return items_.empty() || weight <= maxBytes_ - std::min(bytes_, maxBytes_);
  }

  void takeFrontLocked(std::optional<T>& out) REQUIRES(mu_) {
    bytes_ -= Weigh{}(items_.front());
    out.emplace(std::move(items_.front()));
    items_.pop_front();
  }

  void deliverLocked(T&& item) REQUIRES(mu_) {
    for (auto& w : waiters_) {
      if (!w.item) {
        w.item.emplace(std::move(item));
        w.ready.notifyOne();
        return;
      }
    }
    bytes_ += Weigh{}(item);
    items_.push_back(std::move(item));
  }

  const std::size_t capacity_;
  const std::size_t maxBytes_;
  mutable Mutex mu_;
  CondVar notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;  // Weigh of items_
  std::list<Waiter> waiters_ GUARDED_BY(mu_);  // oldest first
  std::vector<std::function<void()>> onSpace_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tallybot
