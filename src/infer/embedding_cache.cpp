/*
 * Keeps embeddings in a list ordered from most to least recently used, plus a hash map from text
 * to list node. Both find and insert splice the touched node to the front without copying it, and
 * insert evicts from the back once the size passes capacity. One mutex guards both containers in
 * every method.
 */
#include "infer/embedding_cache.h"

namespace tarvix {

std::optional<std::vector<float>> EmbeddingCache::find(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  // splice only relinks the node, so the iterator stored in index_ and the string_view key into
  // its text both stay valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void EmbeddingCache::insert(std::string_view text, std::vector<float> embedding) {
  if (capacity_ == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = index_.find(text);
  if (it != index_.end()) {
    it->second->second = std::move(embedding);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.emplace_front(std::string(text), std::move(embedding));
  index_.emplace(entries_.front().first, entries_.begin());
  if (entries_.size() > capacity_) {
    // The map key views the back entry's text, so the map entry is erased before pop_back destroys
    // that string.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

std::size_t EmbeddingCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace tarvix
