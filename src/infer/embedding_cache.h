// A bounded store of contrastive embeddings by text, for tool descriptions
// that come back on every request: the least recently used entry leaves
// first. Safe to share between threads.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvix {

class EmbeddingCache {
 public:
  explicit EmbeddingCache(std::size_t capacity) : capacity_(capacity) {}

  // The embedding stored for text, now the most recently used; nullopt when
  // none is.
  std::optional<std::vector<float>> find(std::string_view text);
  // Stores (or replaces) text's embedding as the most recently used, dropping
  // the least recently used entry beyond capacity. Nothing is kept with
  // capacity 0.
  void insert(std::string_view text, std::vector<float> embedding);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, std::vector<float>>;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  // Keys view the texts held by entries_, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace tarvix
