#include "pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vardelmoss::pool {
namespace {

// True on the pool's worker threads: a loop started there runs inline.
thread_local bool t_in_worker = false;

// How long a worker that has finished a job keeps watching for the next one
// before it sleeps. Waking a sleeping thread takes tens of microseconds (far
// more on a virtual machine, whose idle CPU must first be woken), and a
// training loop calls kernel after kernel with only a little Python work in
// between; a worker still watching starts the next job at once. It yields
// the CPU between looks, so a thread with real work to do (the
// interpreter's) gets it whenever it wants it.
constexpr std::chrono::microseconds kWatchAfterJob{1000};

// How long the caller watches for its job to finish before it sleeps: short
// jobs end before that, and the caller then needs no waking either.
constexpr std::chrono::microseconds kWatchForDone{50};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::size_t default_size() {
  if (const char* text = std::getenv("VARDELMOSS_NUM_THREADS")) {
    // Only a plain positive decimal integer counts; anything else ("", "0",
    // "-2", "4x", " 4") falls back to the CPU count.
    std::size_t value = 0;
    bool valid = *text != '\0';
    for (const char* p = text; *p != '\0' && valid; ++p) {
      if (*p < '0' || *p > '9') valid = false;
      else if (value <= kMaxWorkers) value = value * 10 + static_cast<std::size_t>(*p - '0');
    }
    if (valid && value > 0) return value < kMaxWorkers ? value : kMaxWorkers;
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

class Pool {
 public:
  explicit Pool(std::size_t size) {
    // Workers start with every signal blocked, so that signals meant for the
    // interpreter are never delivered to a thread that cannot handle them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t i = 0; i < size; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer workers than asked for; zero means loops run inline
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // Never destroyed: the process ends with the pool alive, and a forked
  // child abandons the parent's pool without touching it.
  ~Pool() = delete;

  std::size_t size() const { return workers_.size(); }

  void run(std::size_t n, ItemFn body) {
    std::lock_guard<std::mutex> one_loop_at_a_time(dispatch_);
    std::unique_lock<std::mutex> lock(mutex_);
    job_body_ = &body;
    job_size_ = n;
    next_.store(0, std::memory_order_relaxed);
    failure_ = nullptr;
    busy_.store(workers_.size(), std::memory_order_relaxed);
    // Release: a worker that sees the new generation without the mutex
    // (while watching) also sees the job above.
    generation_.store(generation_.load(std::memory_order_relaxed) + 1,
                      std::memory_order_release);
    wake_.notify_all();
    lock.unlock();
    watch(kWatchForDone, [this] { return busy_.load(std::memory_order_acquire) == 0; });
    lock.lock();
    done_.wait(lock, [this] { return busy_.load(std::memory_order_relaxed) == 0; });
    job_body_ = nullptr;
    if (failure_) {
      std::exception_ptr failure = std::move(failure_);
      failure_ = nullptr;
      lock.unlock();
      std::rethrow_exception(failure);
    }
  }

 private:
  // Watches `ready` (a test made under no lock) for up to `how_long`,
  // yielding the CPU between looks; true once it held.
  template <class Ready>
  static bool watch(std::chrono::microseconds how_long, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ready()) return true;
        relax();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      sched_yield();
    }
  }

  // Returns once a job newer than `seen` has been published, holding no
  // lock; the job's fields may then be read until this worker retires it
  // (the caller publishes no other job before every worker has).
  std::uint64_t next_job(std::uint64_t seen) {
    if (watch(kWatchAfterJob, [&] {
          return generation_.load(std::memory_order_acquire) != seen;
        }))
      return generation_.load(std::memory_order_acquire);
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
    return generation_.load(std::memory_order_relaxed);
  }

  void work() {
    t_in_worker = true;
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    for (;;) {
      seen = next_job(seen);
      const ItemFn body = *job_body_;
      const std::size_t n = job_size_;
      std::exception_ptr failure;
      // The counter only hands out indices; the data the items read and
      // write is ordered by publishing the job (generation_) and retiring it
      // under the mutex.
      for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < n;
           i = next_.fetch_add(1, std::memory_order_relaxed)) {
        try {
          body(i);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure && !failure_) failure_ = std::move(failure);
      // Release: a caller that sees zero without the mutex (while watching)
      // also sees every item's writes.
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.notify_one();
      lock.unlock();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex dispatch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const ItemFn* job_body_ = nullptr;
  std::size_t job_size_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> busy_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::exception_ptr failure_;
};

// Created once per process (and once more in each forked child).
std::mutex g_create;
std::atomic<Pool*> g_pool{nullptr};

// fork() copies only the forking thread. Holding g_create across the fork
// keeps a half-built pool out of the child; the child then forgets the
// parent's pool, whose workers it does not have.
void before_fork() { g_create.lock(); }
void after_fork_parent() { g_create.unlock(); }
void after_fork_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_create.unlock();
}

Pool& instance() {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr) [[likely]] return *pool;
  std::lock_guard<std::mutex> lock(g_create);
  pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    });
    pool = new Pool(default_size());
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

void run_inline(std::size_t n, ItemFn body) {
  std::exception_ptr failure;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      body(i);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void parallel_for(std::size_t n, ItemFn body) {
  if (n == 0) return;
  if (n == 1) {
    body(0);
    return;
  }
  if (t_in_worker) {
    run_inline(n, body);
    return;
  }
  Pool& pool = instance();
  if (pool.size() == 0) {
    run_inline(n, body);
    return;
  }
  pool.run(n, body);
}

std::size_t worker_count() { return instance().size(); }

}  // namespace vardelmoss::pool
