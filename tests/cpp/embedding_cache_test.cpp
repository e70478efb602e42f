// The bounded store of embeddings by text: lookups, replacement and which
// entry leaves first.
#include "infer/embedding_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

std::vector<float> emb(float v) { return {v, -v}; }

TEST(EmbeddingCache, FindsWhatWasStored) {
  EmbeddingCache cache(4);
  EXPECT_FALSE(cache.find("a").has_value());
  cache.insert("a", emb(1.0f));
  cache.insert(std::string("b\0c", 3), emb(2.0f));  // texts are compared whole
  ASSERT_TRUE(cache.find("a").has_value());
  EXPECT_EQ(*cache.find("a"), emb(1.0f));
  EXPECT_EQ(*cache.find(std::string("b\0c", 3)), emb(2.0f));
  EXPECT_FALSE(cache.find("b").has_value());
  cache.insert("a", emb(3.0f));  // replaced, not added twice
  EXPECT_EQ(*cache.find("a"), emb(3.0f));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(EmbeddingCache, DropsTheLeastRecentlyUsed) {
  EmbeddingCache cache(2);
  cache.insert("a", emb(1.0f));
  cache.insert("b", emb(2.0f));
  ASSERT_TRUE(cache.find("a").has_value());  // "b" is now the least recently used
  cache.insert("c", emb(3.0f));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.find("b").has_value());
  EXPECT_TRUE(cache.find("a").has_value());
  EXPECT_TRUE(cache.find("c").has_value());
  cache.insert("a", emb(4.0f));  // a replacement is a use: "c" goes next
  cache.insert("d", emb(5.0f));
  EXPECT_FALSE(cache.find("c").has_value());
  EXPECT_EQ(*cache.find("a"), emb(4.0f));
}

TEST(EmbeddingCache, CapacityZeroKeepsNothing) {
  EmbeddingCache cache(0);
  cache.insert("a", emb(1.0f));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.find("a").has_value());
}

}  // namespace
}  // namespace tarvix
