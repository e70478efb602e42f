// A byte trie of vocabulary pieces, built once per engine and then read by
// the per-step masks: edges flattened into sorted arrays, and at every node
// `Lists` lists of ids (ascending within each list) whose pieces end there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace tarvix {

// The node `bytes` reach from the root (node 0) of a byte trie stored as a
// list of nodes with a `children` map, creating the missing ones at the end.
template <typename Node>
std::uint32_t insert_path(std::vector<Node>& nodes, std::string_view bytes) {
  std::uint32_t node = 0;
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    const auto it = nodes[node].children.find(b);
    if (it != nodes[node].children.end()) {
      node = it->second;
      continue;
    }
    const auto next = static_cast<std::uint32_t>(nodes.size());
    nodes[node].children.emplace(b, next);
    nodes.emplace_back();
    node = next;
  }
  return node;
}

template <std::size_t Lists>
struct PieceTrie {
  static constexpr std::uint32_t kNoChild = 0xFFFFFFFFu;

  struct Node {
    std::uint32_t child_begin = 0, child_end = 0;  // into child_bytes / child_nodes
    std::uint32_t list[Lists + 1] = {};            // list k is ids[list[k] .. list[k + 1])
  };
  std::vector<Node> nodes;  // node 0 is the root
  std::vector<std::uint8_t> child_bytes;  // sorted within each node
  std::vector<std::uint32_t> child_nodes;  // parallel to child_bytes
  std::vector<std::uint32_t> ids;

  std::uint32_t find_child(const Node& node, std::uint8_t byte) const {
    const auto* first = child_bytes.data() + node.child_begin;
    const auto* last = child_bytes.data() + node.child_end;
    const auto* it = std::lower_bound(first, last, byte);
    if (it == last || *it != byte) return kNoChild;
    return child_nodes[static_cast<std::size_t>(it - child_bytes.data())];
  }

  // Map edges while building; finish() flattens them.
  class Builder {
   public:
    Builder() : nodes_(1) {}
    // The node the bytes reach from the root, created as needed.
    std::uint32_t insert(std::string_view bytes) { return insert_path(nodes_, bytes); }
    // Ids must be added in ascending order.
    void add(std::uint32_t node, std::size_t list, std::uint32_t id) { nodes_[node].lists[list].push_back(id); }

    PieceTrie finish() const {
      PieceTrie t;
      t.nodes.resize(nodes_.size());
      t.child_bytes.reserve(nodes_.size() - 1);
      t.child_nodes.reserve(nodes_.size() - 1);
      for (std::size_t n = 0; n < nodes_.size(); ++n) {
        Node& node = t.nodes[n];
        node.child_begin = static_cast<std::uint32_t>(t.child_bytes.size());
        for (const auto& [byte, next] : nodes_[n].children) {
          t.child_bytes.push_back(byte);
          t.child_nodes.push_back(next);
        }
        node.child_end = static_cast<std::uint32_t>(t.child_bytes.size());
        for (std::size_t k = 0; k < Lists; ++k) {
          node.list[k] = static_cast<std::uint32_t>(t.ids.size());
          t.ids.insert(t.ids.end(), nodes_[n].lists[k].begin(), nodes_[n].lists[k].end());
        }
        node.list[Lists] = static_cast<std::uint32_t>(t.ids.size());
      }
      return t;
    }

   private:
    struct BuildNode {
      std::map<std::uint8_t, std::uint32_t> children;
      std::vector<std::uint32_t> lists[Lists];
    };
    std::vector<BuildNode> nodes_;
  };
};

}  // namespace tarvix
