// One pool of worker threads per process, made on first use and grown to the
// largest budget asked for. Between jobs, workers poll briefly and then sleep
// on a condition variable; a job hands out ranges through an atomic counter,
// so a fast thread takes more of them. A process forked from one that had a
// pool makes its own: the parent's workers do not exist in the child.
#include "core/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvix {

namespace {

thread_local unsigned t_budget = 1;
thread_local bool t_inside = false;  // running a range of some parallel_for()

// How long a worker polls for the next job before it sleeps.
constexpr std::chrono::microseconds kPoll{50};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Job {
  const RangeFn* fn = nullptr;
  std::uint64_t n = 0;
  std::uint64_t chunk = 0;
  std::uint64_t chunks = 0;
  unsigned threads = 0;                // slots handed out: the caller's 0 and workers' 1 .. threads - 1
  std::atomic<std::uint64_t> next{0};  // next chunk to run
  std::atomic<unsigned> slots{1};      // next slot for a joining worker
  std::atomic<unsigned> active{0};     // workers inside this job
  std::exception_ptr error;            // the first exception, under the pool's mutex
};

class Pool {
 public:
  explicit Pool(pid_t owner) : owner_(owner) {}
  pid_t owner() const { return owner_; }

  void run(Job& job) {
    grow(job.threads - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    work(job, 0);
    // Every chunk is taken; wait for the workers still running one, then
    // retire the job so that late wakers do not join it.
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;
    done_.wait(lock, [&] { return job.active.load() == 0; });
  }

 private:
  void grow(unsigned workers) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (workers_.size() < workers) workers_.emplace_back([this] { loop(); });
  }

  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // A request's parallel parts come in quick succession: watch for the
      // next one a little while before sleeping, which costs a wake-up.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kPoll;
      while (generation_.load(std::memory_order_acquire) == seen) {
        for (int i = 0; i < 64; ++i) pause();
        if (std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      wake_.wait(lock, [&] { return generation_.load() != seen; });
      seen = generation_.load();
      Job* job = job_;
      if (job == nullptr) continue;
      const unsigned slot = job->slots.fetch_add(1);
      if (slot >= job->threads) continue;  // the job needs fewer workers than the pool has
      job->active.fetch_add(1);
      lock.unlock();
      work(*job, slot);
      lock.lock();
      if (job->active.fetch_sub(1) == 1) done_.notify_all();
    }
  }

  void work(Job& job, unsigned slot) {
    t_inside = true;
    for (std::uint64_t c = job.next.fetch_add(1); c < job.chunks; c = job.next.fetch_add(1)) {
      const std::uint64_t begin = c * job.chunk;
      try {
        (*job.fn)(begin, std::min(job.n, begin + job.chunk), slot);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!job.error) job.error = std::current_exception();
      }
    }
    t_inside = false;
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  Job* job_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};  // changed under mutex_
};

// The process's pool. Never destroyed: workers may still wait on it while
// the process exits, and a pool inherited through fork() has no workers to
// join, so it is left behind and a new one made.
Pool& pool() {
  static std::mutex made;
  static Pool* current = nullptr;
  std::lock_guard<std::mutex> lock(made);
  const pid_t self = getpid();
  if (current == nullptr || current->owner() != self) current = new Pool(self);
  return *current;
}

// One job at a time: concurrent callers with budgets take turns.
std::mutex& job_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

unsigned thread_budget() { return t_budget; }

ThreadBudget::ThreadBudget(unsigned threads) : saved_(t_budget) {
  t_budget = std::clamp(threads, 1u, kMaxThreads);
}

ThreadBudget::~ThreadBudget() { t_budget = saved_; }

void parallel_for(std::uint64_t n, std::uint64_t grain, RangeFn fn) {
  if (n == 0) return;
  grain = std::max<std::uint64_t>(grain, 1);
  const std::uint64_t most = n / grain;  // threads that each get at least one grain
  const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(t_budget, most));
  if (threads <= 1 || t_inside) {
    fn(0, n, 0);
    return;
  }
  // About four ranges per thread, whole grains each, so that uneven progress
  // evens out.
  const std::uint64_t wanted = std::min<std::uint64_t>(most, 4u * threads);
  const std::uint64_t chunk = (n / wanted + grain - 1) / grain * grain;
  Job job;
  job.fn = &fn;
  job.n = n;
  job.chunk = chunk;
  job.chunks = (n + chunk - 1) / chunk;
  job.threads = threads;
  {
    std::lock_guard<std::mutex> lock(job_mutex());
    pool().run(job);
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace tarvix
