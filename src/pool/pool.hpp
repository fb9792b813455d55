// The process-wide fork-join pool on which kernels run their parallel
// branches.
//
// Contract
// --------
// parallel_for(n, body) calls body(i) for every i in [0, n) at most once,
// and for every i unless an item failed (see Failures), and returns when
// all calls have finished.
//   * n == 0: returns at once. n == 1: body(0) runs on the calling thread,
//     without the pool (the pool is not even created).
//   * n >= 2 on a pool of one thread, called from inside an item (nested
//     use), or when no worker thread could be started: the items run on the
//     calling thread in ascending order, exactly like a plain loop; the first
//     exception propagates at once and later items do not run. No other
//     thread is woken or waited for.
//   * n >= 2 otherwise: the calling thread and the pool's worker threads take
//     items one at a time, in ascending order, from a shared counter, so a
//     long item never holds back the rest; an item is never split. Which
//     thread runs which item is unspecified and must not matter: each item
//     writes only its own part of the outputs. A worker that does not get to
//     the loop before the caller has taken the last item stays out of it;
//     the caller never waits for a worker that has not started an item.
//   * Failures: the call raises what a plain loop would, the exception of the
//     lowest failing index. An item runs unless a lower index has already
//     failed (so every item below the raised one has run; items above it may
//     or may not have). Each item must report its own first failure (the
//     same one whatever thread runs it). The exception is rethrown on the
//     calling thread once no thread is in the loop any more, from
//     parallel_for itself, never from a destructor or a worker.
//   * Concurrent callers from different threads are served one loop at a
//     time.
//
// Threads
// -------
// The pool has thread_count() threads that compute: the calling thread plus
// thread_count() - 1 workers. Its size is read when it is created, at the
// first loop of two or more items: VARDELMOSS_NUM_THREADS when it holds a
// positive decimal integer (capped at kMaxThreads), otherwise the number of
// logical CPUs in the process's affinity mask. A size of one starts no
// worker at all. Workers block every signal, so signals keep going to the
// interpreter's threads. The pool lives until the process ends; it is never
// joined or torn down.
//
// Memory ordering
// ---------------
// Everything the caller wrote before parallel_for happens-before every body
// call, and every body call happens-before parallel_for returns (or throws).
// Bodies therefore need no atomics of their own to read inputs or to hand
// results back. The job's fields are published by a release store of the
// pool's state word; a worker enters the loop only through an acquiring
// compare-and-swap on that word, and leaves it through a releasing
// decrement, which the caller acquires before it returns.
//
// Waiting
// -------
// A worker that has finished or missed a loop watches for the next one for
// about a millisecond (yielding its CPU between looks) before it sleeps, so
// back-to-back loops skip the cost of waking threads. A caller that has no
// item left waits for the workers still inside the loop, watching for a
// short while before it sleeps.
//
// Fork safety
// -----------
// A child forked from a process whose pool exists does not inherit the
// workers. The child abandons the inherited pool object (it is leaked, never
// joined, its mutexes never touched) and builds a new pool at its first
// parallel loop.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace vardelmoss::pool {

inline constexpr std::size_t kMaxThreads = 1024;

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

// The number of threads that compute a loop of the pool, the caller
// included; creates the pool if it does not exist yet.
std::size_t thread_count();

}  // namespace vardelmoss::pool
