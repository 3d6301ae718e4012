#pragma once
// A least-recently-used map of fixed capacity: a hit makes the entry the
// most recent; inserting beyond the capacity first drops the least recent;
// inserting a present key replaces its value. Optionally also bounded by
// weight (the image caches count bytes): inserting drops least recent
// entries until the new one fits, and a value heavier than the whole bound
// is not kept. Not synchronised: its owner holds a lock around each use.

#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace tamrow::daemon {

template <class K, class V>
class LruCache {
 public:
  using Weigh = std::function<std::size_t(const V&)>;

  explicit LruCache(std::size_t capacity, std::size_t max_weight = std::numeric_limits<std::size_t>::max(),
                    Weigh weigh = {})
      : capacity_(capacity), max_weight_(max_weight), weigh_(std::move(weigh)) {}

  // A copy of the value, which becomes the most recently used.
  std::optional<V> get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(K key, V value) {
    const std::size_t w = weigh_ ? weigh_(value) : 0;
    if (auto it = index_.find(key); it != index_.end()) {
      weight_ -= weigh_ ? weigh_(it->second->second) : 0;
      order_.erase(it->second);
      index_.erase(it);
    }
    if (capacity_ == 0 || w > max_weight_) return;
    while (!order_.empty() && (order_.size() >= capacity_ || weight_ + w > max_weight_)) drop_least_recent();
    order_.emplace_front(key, std::move(value));
    index_.emplace(std::move(key), order_.begin());
    weight_ += w;
  }

  // Lowers or raises the weight bound, dropping least recent entries to
  // meet a lower one.
  void set_max_weight(std::size_t max_weight) {
    max_weight_ = max_weight;
    while (!order_.empty() && weight_ > max_weight_) drop_least_recent();
  }

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t weight() const { return weight_; }
  std::size_t max_weight() const { return max_weight_; }

 private:
  void drop_least_recent() {
    weight_ -= weigh_ ? weigh_(order_.back().second) : 0;
    index_.erase(order_.back().first);
    order_.pop_back();
  }

  std::size_t capacity_;
  std::size_t max_weight_;
  Weigh weigh_;
  std::size_t weight_ = 0;
  std::list<std::pair<K, V>> order_;  // most recent first
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace tamrow::daemon
