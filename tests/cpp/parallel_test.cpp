// Splitting a request's work over threads: parallel_for() covers every task
// once with whole grains, keeps slots apart, nests and fails safely, still
// works in a forked child; and the encoder, the embedding and whole requests
// give the same bits with any thread count on every kernel path.
#include "core/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kernels.h"
#include "core/logits.h"
#include "core/quant.h"
#include "infer/engine.h"
#include "weights_fixture.h"

namespace tarvix {
namespace {

// Filled from parallel_for callbacks that may run on several threads at once, so every update
// happens under mutex. count holds how often each task index was visited.
struct Seen {
  std::mutex mutex;
  std::vector<int> count;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  unsigned max_slot = 0;
};

// Resets count to n zeros, then has each range add one to every index it covers, so any value
// other than 1 afterwards means a task was skipped or run twice.
void run_and_record(std::uint64_t n, std::uint64_t grain, Seen& seen) {
  seen.count.assign(n, 0);
  parallel_for(n, grain, [&](std::uint64_t begin, std::uint64_t end, unsigned slot) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.ranges.emplace_back(begin, end);
    seen.max_slot = std::max(seen.max_slot, slot);
    for (std::uint64_t i = begin; i < end; ++i) ++seen.count[i];
  });
}

TEST(ParallelFor, CoversEveryTaskOnceInWholeGrains) {
  // Cases cover no work, less than one grain, and counts just below, at and above a multiple of
  // the grain (23, 24, 25 with grain 12). They also cover a grain of 0, a budget of 1 and a budget
  // far above the work.
  const struct {
    std::uint64_t n, grain;
    unsigned budget;
  } cases[] = {{0, 1, 4},   {1, 1, 4},    {5, 12, 4},   {23, 12, 4}, {24, 12, 4},  {25, 12, 2},
               {100, 1, 3}, {1000, 7, 5}, {999, 12, 64}, {50, 0, 2}, {300, 16, 1}, {37, 1, 37}};
  for (const auto& c : cases) {
    ThreadBudget budget(c.budget);
    Seen seen;
    run_and_record(c.n, c.grain, seen);
    const std::string what = "n " + std::to_string(c.n) + " grain " + std::to_string(c.grain) + " budget " +
                             std::to_string(c.budget);
    EXPECT_EQ(seen.count, std::vector<int>(c.n, 1)) << what;
    EXPECT_LT(seen.max_slot, c.budget) << what;
    // A grain of 0 is expected to behave as a grain of 1.
    const std::uint64_t grain = c.grain == 0 ? 1 : c.grain;
    for (const auto& [begin, end] : seen.ranges) {
      EXPECT_EQ(begin % grain, 0u) << what;
      // Ranges start on grain boundaries and span whole grains, except the one ending at n. With n
      // 23 and grain 12, the valid ranges are [0, 12) and [12, 23).
      EXPECT_TRUE((end - begin) % grain == 0 || end == c.n) << what;
    }
    // LE rather than EQ because n 0 may produce no call at all.
    if (c.n < 2 * grain || c.budget == 1) {  // too little work to share: one inline call
      EXPECT_LE(seen.ranges.size(), 1u) << what;
    }
  }
}

// Assumes this thread starts at a budget of 1. 0 clamps up to 1 and 1000 clamps down to
// kMaxThreads, and a new thread sees its own default of 1. The budget must read 1 again once both
// guards leave scope.
TEST(ParallelFor, BudgetIsPerThreadClampedAndRestored) {
  EXPECT_EQ(thread_budget(), 1u);
  {
    ThreadBudget a(0);
    EXPECT_EQ(thread_budget(), 1u);
    ThreadBudget b(1000);
    EXPECT_EQ(thread_budget(), kMaxThreads);
    std::thread other([] { EXPECT_EQ(thread_budget(), 1u); });
    other.join();
  }
  EXPECT_EQ(thread_budget(), 1u);
}

TEST(ParallelFor, NestedCallsRunInlineAndErrorsReachTheCaller) {
  ThreadBudget budget(4);
  std::atomic<int> inner_ranges{0};
  std::atomic<int> inner_tasks{0};
  // Each of the 8 outer tasks starts an inner loop of 100 tasks. The counts below expect each
  // inner loop to run as one range on slot 0, giving 8 ranges and 800 tasks.
  parallel_for(8, 1, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t i = begin; i < end; ++i) {
      parallel_for(100, 1, [&](std::uint64_t b, std::uint64_t e, unsigned slot) {
        EXPECT_EQ(slot, 0u);
        ++inner_ranges;
        inner_tasks += static_cast<int>(e - b);
      });
    }
  });
  EXPECT_EQ(inner_ranges.load(), 8);
  EXPECT_EQ(inner_tasks.load(), 800);

  std::atomic<int> ran{0};
  // Range 0 throws, yet all 64 tasks are expected to have run before the exception reaches this
  // caller with its type kept.
  EXPECT_THROW(parallel_for(64, 1,
                            [&](std::uint64_t begin, std::uint64_t end, unsigned) {
                              ran += static_cast<int>(end - begin);
                              if (begin == 0) throw std::runtime_error("range 0");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 64);  // the other ranges still ran
  // The pool is still usable afterwards.
  Seen seen;
  run_and_record(500, 3, seen);
  EXPECT_EQ(seen.count, std::vector<int>(500, 1));
}

TEST(ParallelFor, WorksInAForkedChild) {
  ThreadBudget budget(3);
  Seen before;
  run_and_record(300, 1, before);  // the parent's pool now has workers
  ASSERT_EQ(before.count, std::vector<int>(300, 1));
  // Only the forking thread exists in the child, so the parent pool's workers are gone and the
  // child's parallel_for must still finish without them. Its sum over 0..999 is 999 * 1000 / 2 =
  // 499500.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::atomic<std::uint64_t> sum{0};
    parallel_for(1000, 1, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
      for (std::uint64_t i = begin; i < end; ++i) sum += i;
    });
    _exit(sum.load() == 499500 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // Polls with WNOHANG every 50 ms for at most 200 tries, so a hung child fails the test instead
  // of blocking it. A child still running is then killed and reaped.
  for (int i = 0; i < 200 && done == 0; ++i) {  // up to 10 s
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the forked child hung in parallel_for";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// The same bits with any thread count.

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // memcmp compares bit patterns, so -0 against +0, or NaNs with different bits, count as
  // different, unlike float ==.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

using testing_fixture::random_model;
using testing_fixture::RandomModelOptions;

const char* const kVocab =
    "<pad>\n<s>\n<r>\n<unk>\n<lead>\n<sep>\n"
    "{\"name\":\"\nget_weather\nget\n_\nweather\n\"\n\",\"arguments\":{\"\ncity\n\":\"\nParis\n\"}}\n"
    "\xE2\x96\x81what\n\xE2\x96\x81is\n\xE2\x96\x81the\n\xE2\x96\x81in\n\xE2\x96\x81Paris\n}\n{\n,\n:\n";

// Builds a small model with two encoder and two decoder layers and 4 query heads over 2 key-value
// heads. Its random weights are fixed by seed, and its tokenizer comes from kVocab.
Engine random_engine(std::uint32_t seed) {
  ModelConfig c;
  c.d_model = 64;
  c.num_heads = 4;
  c.num_kv_heads = 2;
  c.num_encoder_layers = 2;
  c.num_decoder_layers = 2;
  c.ffn_dim = 96;
  c.no_feedforward = false;
  c.activation = Activation::SwiGlu;
  c.vocab_size = 29;
  c.max_enc_len = 256;
  c.max_dec_len = 24;
  RandomModelOptions o;
  o.seed = seed;
  o.scale = 1.0f;
  o.head_hidden = 12;
  o.head_proj = 6;
  auto st = SafeTensors::parse(random_model(c, o).build());
  EXPECT_TRUE(st.ok());
  auto loaded = Engine::create(st.take(), Tokenizer::from_vocab_text(kVocab));
  EXPECT_TRUE(loaded.ok());
  return loaded.take();
}

struct Outputs {
  std::vector<float> encoded;  // encoder rows and cross caches of several lengths
  std::vector<std::string> texts;
  std::vector<float> embeddings;
};

// Gathers every output that threading could change. That means encoder rows and cross caches for
// several lengths, the final text of two tool-calling requests, and the contrastive embeddings of
// the same two queries.
Outputs everything(const Engine& e) {
  Outputs o;
  const Model& m = e.model();
  // Lengths around the grains (12 rows, 64-row blocks, 16-row attention blocks).
  for (std::uint64_t n : {1, 11, 13, 24, 40, 64, 65, 150}) {
    std::vector<std::uint32_t> ids(n);
    // Deterministic ids cycling through 29 slots, so the one-thread and many-thread runs see
    // identical input.
    for (std::uint64_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7 + 3) % 29);
    std::vector<KvCache> cross = new_cross_caches(m, n);
    const Tensor x = encode(m, ids.data(), n, cross);
    o.encoded.insert(o.encoded.end(), x.begin(), x.end());
    for (const KvCache& c : cross) {
      // Only the first n rows of each cache are compared, the rows this length filled.
      o.encoded.insert(o.encoded.end(), c.k.begin(), c.k.begin() + n * c.kv_dim());
      o.encoded.insert(o.encoded.end(), c.v.begin(), c.v.begin() + n * c.kv_dim());
    }
  }
  std::string long_query;
  for (int i = 0; i < 40; ++i) long_query += "what is the weather in Paris ";
  for (const std::string& q : {std::string("what is the weather in Paris"), long_query}) {
    o.texts.push_back(e.run(q, "[{\"name\":\"get_weather\",\"parameters\":{\"properties\":{\"city\":{}}}}]")
                          .final_text);
    const auto emb = e.encode_contrastive(q);
    o.embeddings.insert(o.embeddings.end(), emb->begin(), emb->end());
  }
  return o;
}

// Products and logits big enough to be shared out block by block and panel
// by panel.
TEST(Threads, SharedProductsAndLogitsKeepTheirBits) {
  std::mt19937 rng(31);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  auto values = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = dist(rng);
    return v;
  };
  const std::uint64_t in = 512, out = 1000;  // 8 streaming blocks, the last one narrower
  const std::vector<float> weights = values(in * out);
  QuantLinear w = quantize(weights.data(), in, out);
  pack_for_streaming(w);
  const std::vector<float> x = values(7 * in);  // in == cols: row 0 serves the logits too
  const std::uint64_t vocab = 4100, cols = 512;  // 257 panels, the last one 4 rows deep
  const std::vector<float> table = values(vocab * cols);
  const PanelMatrix e = PanelMatrix::create(table.data(), vocab, cols);
  const Isa saved = kernel_isa();
  // Paths this CPU lacks are skipped because set_kernel_isa returns false for them. The saved path
  // is restored after the loop.
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    if (!set_kernel_isa(isa)) continue;
    auto all = [&] {
      // One buffer holds the matvec result, then 7 matmul rows, then the vocab logits starting at
      // offset 8 * out.
      std::vector<float> got(out + 7 * out + vocab);
      matvec(w, x.data(), got.data());
      matmul(w, x.data(), 7, got.data() + out);
      logits(e, x.data(), got.data() + 8 * out);
      return got;
    };
    // The reference uses this thread's default budget. Each ThreadBudget guard below raises it for
    // one iteration only.
    const std::vector<float> want = all();
    for (unsigned threads : {2u, 3u, 8u}) {
      ThreadBudget budget(threads);
      EXPECT_TRUE(same_bits(all(), want)) << isa_name(isa) << " threads " << threads;
    }
  }
  set_kernel_isa(saved);
}

TEST(Threads, EveryCountGivesTheSameBitsOnEveryPath) {
  const Isa saved = kernel_isa();
  for (std::uint32_t seed : {1u, 2u}) {
    Engine e = random_engine(seed);
    for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
      if (!set_kernel_isa(isa)) continue;
      // For each seed and path, one thread gives the reference. With 2, 3 and 5 threads, floats
      // must match it bit for bit and texts must be equal.
      e.set_threads(1);
      const Outputs want = everything(e);
      for (unsigned threads : {2u, 3u, 5u}) {
        e.set_threads(threads);
        const Outputs got = everything(e);
        const std::string what = std::string(isa_name(isa)) + " threads " + std::to_string(threads);
        EXPECT_TRUE(same_bits(got.encoded, want.encoded)) << what;
        EXPECT_EQ(got.texts, want.texts) << what;
        EXPECT_TRUE(same_bits(got.embeddings, want.embeddings)) << what;
      }
    }
  }
  set_kernel_isa(saved);
}

}  // namespace
}  // namespace tarvix
