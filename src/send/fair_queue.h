// A queue that takes turns between keys: pop() serves the keys with items
// waiting in round robin, each key's items in the order they came. One key
// with thousands of items waiting delays another key's next item by at most
// one item of each other key.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallybot {

template <class T>
class FairQueue {
 public:
  void push(const std::string& key, T item) {
    auto [it, fresh] = byKey_.try_emplace(key);
    if (fresh) turns_.push_back(key);
    it->second.push_back(std::move(item));
    ++size_;
  }

  // The next item of the key whose turn it is. Not on an empty queue.
  T pop() {
    assert(size_ > 0);
    auto it = byKey_.find(turns_.front());
    turns_.pop_front();
    T item = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      byKey_.erase(it);
    } else {
      turns_.push_back(it->first);  // to the back of the line
    }
    --size_;
    return item;
  }

  // Every item, in no particular order; the queue is left empty.
  std::vector<T> takeAll() {
    std::vector<T> all;
    all.reserve(size_);
    for (auto& [key, items] : byKey_) {
      for (auto& item : items) all.push_back(std::move(item));
    }
    byKey_.clear();
    turns_.clear();
    size_ = 0;
    return all;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  // Invariant: a key is in byKey_ exactly when it has items, and then it is in
  // turns_ exactly once.
  std::unordered_map<std::string, std::deque<T>> byKey_;
  std::deque<std::string> turns_;  // keys with items, the next to serve first
  std::size_t size_ = 0;
};

}  // namespace tallybot
