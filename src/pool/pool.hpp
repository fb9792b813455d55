// The process-wide fork-join worker pool on which kernels run their parallel
// branches.
//
// Contract
// --------
// parallel_for(n, body) calls body(i) exactly once for every i in [0, n) and
// returns when all calls have finished.
//   * n == 0: returns at once. n == 1: body(0) runs on the calling thread,
//     without the pool (the pool is not even created).
//   * n >= 2: the items run on the worker threads while the caller blocks.
//     Items are claimed one at a time, in ascending order, from a shared
//     counter, so a long item never holds back the rest; an item is never
//     split. Which worker runs which item is unspecified and must not matter:
//     each item writes only its own part of the outputs.
//   * Failures: an item that throws does not stop the others. Once every item
//     has finished, one of the captured exceptions (which one is unspecified
//     when several items fail) is rethrown on the calling thread, from
//     parallel_for itself, never from a destructor or a worker.
//   * Called from inside an item (nested use), the inner loop runs serially on
//     that worker, in ascending order: a worker never waits on its own pool.
//   * Concurrent callers from different threads are served one loop at a
//     time.
//
// Memory ordering
// ---------------
// Everything the caller wrote before parallel_for happens-before every body
// call, and every body call happens-before parallel_for returns: the job is
// published with a release store of its generation (made under the pool's
// mutex), which a worker reads with acquire, and retired under the mutex.
// Bodies therefore need no atomics of their own to read inputs or to hand
// results back.
//
// Waiting
// -------
// The caller sleeps until the job is done. A worker that has finished a job
// watches for the next one for a short while (yielding its CPU) before it
// sleeps, so back-to-back loops skip the cost of waking threads.
//
// Lifetime and size
// -----------------
// The pool is created at the first loop of two or more items and lives until
// the process ends; it is never joined or torn down. Its size is read then:
// VARDELMOSS_NUM_THREADS when it holds a positive decimal integer (capped at
// kMaxWorkers), otherwise the number of logical CPUs in the process's
// affinity mask. Worker threads block every signal, so signals keep going to
// the interpreter's threads.
//
// Fork safety
// -----------
// A child forked from a process whose pool exists does not inherit the
// workers. The child abandons the inherited pool object (it is leaked, never
// joined, its mutex never touched) and builds a new pool at its first
// parallel loop.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace vardelmoss::pool {

inline constexpr std::size_t kMaxWorkers = 1024;

// A non-owning reference to a callable `void(std::size_t)`; cheaper than
// std::function and never allocates.
class ItemFn {
 public:
  template <class F, class = std::enable_if_t<
                         !std::is_same_v<std::decay_t<F>, ItemFn>>>
  ItemFn(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, std::size_t i) {
          (*static_cast<std::remove_reference_t<F>*>(object))(i);
        }) {}
  void operator()(std::size_t i) const { call_(object_, i); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t);
};

void parallel_for(std::size_t n, ItemFn body);

// The number of worker threads, creating the pool if it does not exist yet.
std::size_t worker_count();

}  // namespace vardelmoss::pool
