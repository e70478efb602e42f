// Work of one request split over several cores. A caller sets how many
// threads its calls may use with a ThreadBudget (1 unless set, so nothing runs
// in parallel by default); parallel_for() then hands contiguous ranges of a
// task list to worker threads of one process-wide pool and to the caller.
// Tasks must write disjoint outputs, so results do not depend on which thread
// ran which range: every output keeps the bits of a one-thread run.
#pragma once

#include <cstdint>

namespace tarvix {

// Threads (the caller included) that parallel_for() may use on this thread;
// at least 1.
unsigned thread_budget();

// Sets this thread's budget for its lifetime and restores the previous one.
class ThreadBudget {
 public:
  explicit ThreadBudget(unsigned threads);
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

 private:
  unsigned saved_;
};

// The most threads a budget may ask for.
constexpr unsigned kMaxThreads = 64;

// Multiply-adds each thread should get before a product is shared out (some
// ten microseconds of work): smaller ones cost more to hand out than they save.
constexpr std::uint64_t kShareMacs = std::uint64_t{1} << 18;

// A reference to a callable fn(begin, end, slot), which must outlive it;
// unlike std::function it never allocates.
class RangeFn {
 public:
  template <class Fn>
  RangeFn(const Fn& fn) : target_(&fn), call_(&invoke<Fn>) {}  // NOLINT: implicit on purpose
  void operator()(std::uint64_t begin, std::uint64_t end, unsigned slot) const {
    call_(target_, begin, end, slot);
  }

 private:
  template <class Fn>
  static void invoke(const void* fn, std::uint64_t begin, std::uint64_t end, unsigned slot) {
    (*static_cast<const Fn*>(fn))(begin, end, slot);
  }
  const void* target_;
  void (*call_)(const void*, std::uint64_t, std::uint64_t, unsigned);
};

// Calls fn(begin, end, slot) over ranges that cover [0, n) once, each range
// at least `grain` tasks long (the last may be shorter), using up to
// thread_budget() threads; slot < thread_budget() tells apart the threads
// running at once (for per-thread scratch space). Returns when every range is
// done. Runs inline (one call, slot 0) when the budget is 1, when n is below
// 2 * grain, and inside another parallel_for(). An exception thrown by fn is
// rethrown here after the other ranges finish.
void parallel_for(std::uint64_t n, std::uint64_t grain, RangeFn fn);

}  // namespace tarvix
