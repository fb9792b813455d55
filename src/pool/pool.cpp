// By its bare name, unlike the rest of src/: tests/test_pool.py builds the
// pool on its own, without the module's include path.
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

// True on the pool's worker threads, and on a caller while it takes part in
// its own loop: a loop started there runs inline, since the pool serves one
// loop at a time and a thread that waited on it from inside would wait on
// itself.
thread_local bool t_in_loop = false;

// How long a worker that has finished a job keeps watching for the next one
// before it sleeps. Waking a sleeping thread takes tens of microseconds (far
// more on a virtual machine, whose idle CPU must first be woken), and a
// training loop calls kernel after kernel with only a little Python work in
// between; a worker still watching starts the next job at once. It yields
// the CPU between looks, so a thread with real work to do (the
// interpreter's) gets it whenever it wants it.
constexpr std::chrono::microseconds kWatchAfterJob{1000};

// How long a caller with no item left watches for the workers still in its
// loop to leave before it sleeps: their last items usually end before that,
// and the caller then needs no waking either.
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
      else if (value <= kMaxThreads) value = value * 10 + static_cast<std::size_t>(*p - '0');
    }
    if (valid && value > 0) return value < kMaxThreads ? value : kMaxThreads;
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
  // `threads` counts the caller's thread too: threads - 1 workers start.
  explicit Pool(std::size_t threads) {
    // Workers start with every signal blocked, so that signals meant for the
    // interpreter are never delivered to a thread that cannot handle them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t i = 1; i < threads; ++i) {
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

  std::size_t workers() const { return workers_.size(); }

  void run(std::size_t n, ItemFn body) {
    std::lock_guard<std::mutex> one_loop_at_a_time(dispatch_);
    t_in_loop = true;
    // No worker is inside a loop here (the previous caller waited for all
    // of them to leave), so the job's fields are the caller's alone.
    body_ = &body;
    size_ = n;
    next_.store(0, std::memory_order_relaxed);
    failed_at_.store(n, std::memory_order_relaxed);
    const std::uint64_t generation = (state_.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
    // Release, for the fields above (see work). Sequentially consistent as
    // well, paired with the sleeper's increment and look in await_job:
    // either this thread sees the sleeper below, or the sleeper sees this
    // job before it waits.
    state_.store(generation << kGenerationShift | kOpen, std::memory_order_seq_cst);
    if (const std::size_t sleeping = sleepers_.load(std::memory_order_seq_cst); sleeping != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The caller takes an item itself: n - 1 helpers are enough.
      if (sleeping < n) {
        wake_.notify_all();
      } else {
        for (std::size_t i = 1; i < n; ++i) wake_.notify_one();
      }
    }

    take_items();

    // Closing makes the number of workers inside final: none joins a closed
    // loop. Acquire: when none is inside, their items' writes are visible.
    const std::uint64_t closed = state_.fetch_and(~kOpen, std::memory_order_acq_rel);
    if (members(closed) != 0) await_members();
    body_ = nullptr;
    t_in_loop = false;
    if (failed_at_.load(std::memory_order_relaxed) < n) {
      std::exception_ptr failure = std::move(failure_);
      failure_ = nullptr;
      std::rethrow_exception(failure);
    }
  }

 private:
  // state_ packs the current loop's generation (high bits), the number of
  // workers inside it (kMember each) and whether it is still open to them.
  // Joining takes only an open state, never a remembered generation, so a
  // generation that wraps around at worst keeps a worker out of one loop.
  static constexpr std::uint64_t kOpen = 1;
  static constexpr std::uint64_t kMember = 2;
  static constexpr int kGenerationShift = 32;  // kMaxThreads * kMember fits below
  static_assert(kMaxThreads * kMember < (std::uint64_t{1} << kGenerationShift));

  static std::uint64_t members(std::uint64_t state) {
    return (state & ((std::uint64_t{1} << kGenerationShift) - 1)) / kMember;
  }
  static std::uint64_t generation_of(std::uint64_t state) { return state >> kGenerationShift; }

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

  // Runs items until none is left, or until the next one lies above a
  // failure: a plain loop would have stopped before it, and every item
  // below that failure has been taken already (the counter only grows).
  void take_items() {
    const ItemFn body = *body_;
    const std::size_t n = size_;
    // The counter only hands out indices; the data the items read and
    // write is ordered through state_.
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
         i < n && i < failed_at_.load(std::memory_order_relaxed);
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < failed_at_.load(std::memory_order_relaxed)) {
          failed_at_.store(i, std::memory_order_relaxed);
          failure_ = std::current_exception();
        }
      }
    }
  }

  // The caller, its loop closed: returns once the workers inside have left.
  void await_members() {
    const auto empty = [this] { return members(state_.load(std::memory_order_acquire)) == 0; };
    if (watch(kWatchForDone, empty)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Under mutex_, as leave() reads it: either the last worker locks
    // mutex_ after this, sees the flag and wakes the caller, or it left
    // before the caller locked and the caller sees the loop empty.
    caller_sleeps_.store(true, std::memory_order_relaxed);
    done_.wait(lock, [this] { return members(state_.load(std::memory_order_acquire)) == 0; });
    caller_sleeps_.store(false, std::memory_order_relaxed);
  }

  // A state newer than `seen`, which may already be closed.
  std::uint64_t await_job(std::uint64_t seen) {
    std::uint64_t state = 0;
    const auto fresh = [&](std::memory_order order) {
      state = state_.load(order);
      return generation_of(state) != seen;
    };
    if (watch(kWatchAfterJob, [&] { return fresh(std::memory_order_relaxed); })) return state;
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return fresh(std::memory_order_seq_cst); });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return state;
  }

  void work() {
    t_in_loop = true;
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t state = await_job(seen);
      // Acquire on success: the job's fields, published with the open
      // state, are visible. A failed exchange reloads the state, which may
      // by then belong to a newer loop; joining that one is as good.
      bool joined = false;
      while ((state & kOpen) != 0 && !joined)
        joined = state_.compare_exchange_weak(state, state + kMember,
                                              std::memory_order_acquire,
                                              std::memory_order_relaxed);
      seen = generation_of(state);
      if (!joined) continue;  // the caller took the last item already
      take_items();
      leave();
    }
  }

  void leave() {
    // Release: the caller, acquiring the count this leaves, sees every
    // write of this worker's items.
    const std::uint64_t before = state_.fetch_sub(kMember, std::memory_order_release);
    // The last worker out of a closed loop looks for a sleeping caller
    // under mutex_, not by a pair of sequentially consistent accesses: that
    // pairing is correct, but emulators that translate the instructions of
    // another architecture (qemu-user running aarch64 on x86) have been
    // seen to lose the wake-up, and the caller then slept for ever. One
    // uncontended lock per loop is the price.
    if ((before & kOpen) == 0 && members(before) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (caller_sleeps_.load(std::memory_order_relaxed)) done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex dispatch_;
  // Guards the sleeping of workers and caller, and failure_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<bool> caller_sleeps_{false};
  // The job: written by the caller while no worker is inside.
  const ItemFn* body_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<std::size_t> next_{0};
  // The lowest failed index, size_ while none has failed; lowered under
  // mutex_ together with failure_.
  std::atomic<std::size_t> failed_at_{0};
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

// A plain loop: the first failure propagates at once.
void run_inline(std::size_t n, ItemFn body) {
  for (std::size_t i = 0; i < n; ++i) body(i);
}

}  // namespace

void parallel_for(std::size_t n, ItemFn body) {
  if (n == 0) return;
  if (n == 1 || t_in_loop) {
    run_inline(n, body);
    return;
  }
  Pool& pool = instance();
  if (pool.workers() == 0) {
    run_inline(n, body);
    return;
  }
  pool.run(n, body);
}

std::size_t thread_count() { return instance().workers() + 1; }

}  // namespace vardelmoss::pool
