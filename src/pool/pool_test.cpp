// Direct tests of the worker pool, built and run by tests/test_pool.py (also
// under ThreadSanitizer). Exits non-zero on the first failed check.
//
//   pool_test [THREADS]   runs the checks (THREADS: the expected pool size)
//   pool_test --bench     prints the median time of a two-item loop
#include "pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_checks = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    ++g_checks;                                                       \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
                   __LINE__, #cond);                                  \
      std::exit(1);                                                   \
    }                                                                 \
  } while (0)

using vardelmoss::pool::parallel_for;
using vardelmoss::pool::thread_count;

// Every index runs exactly once, and plain writes made by the items are
// visible to the caller afterwards without atomics.
void test_each_item_once() {
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
    std::vector<int> hits(n, 0);
    parallel_for(n, [&](std::size_t i) { hits[i] += 1; });
    for (std::size_t i = 0; i < n; ++i) CHECK(hits[i] == 1);
  }
}

// Data written by the caller before the loop is visible to every item.
void test_inputs_visible() {
  std::vector<long> input(5000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<long>(i) * 3;
  std::vector<long> output(input.size(), -1);
  parallel_for(input.size(), [&](std::size_t i) { output[i] = input[i] + 1; });
  for (std::size_t i = 0; i < input.size(); ++i) CHECK(output[i] == input[i] + 1);
}

// Loops in quick succession find the workers still watching for work, and
// loops after a pause find them asleep; either way each loop sees what the
// caller wrote after the previous one, and the caller sees every item.
void test_back_to_back_loops() {
  std::vector<long> data(64, 0);
  for (int round = 0; round < 2000; ++round) {
    if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (long& v : data) v += 1;  // the caller's write before the loop
    parallel_for(data.size(), [&](std::size_t i) { data[i] *= 2; });
    for (long& v : data) v /= 2;
  }
  for (long v : data) CHECK(v == 2000);
}

void test_single_item_runs_on_caller() {
  std::thread::id ran_on;
  parallel_for(1, [&](std::size_t) { ran_on = std::this_thread::get_id(); });
  CHECK(ran_on == std::this_thread::get_id());
}

// Items run on at most thread_count() threads; on a pool of one, all of
// them on the caller.
void test_items_run_on_at_most_thread_count_threads() {
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(16);
  parallel_for(ran_on.size(), [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
  std::set<std::thread::id> distinct(ran_on.begin(), ran_on.end());
  CHECK(distinct.size() <= thread_count());
  if (thread_count() == 1) CHECK(distinct.size() == 1 && *distinct.begin() == caller);
}

// thread_count() items that each wait for all the others can only finish
// when thread_count() threads run them at once: the caller takes one of them
// besides the workers. A loop nested in any of them, the caller's included,
// runs inline rather than waiting on the pool.
void test_caller_computes_with_the_workers() {
  const std::size_t threads = thread_count();
  std::atomic<std::size_t> arrived{0};
  std::atomic<bool> timed_out{false};
  std::vector<std::thread::id> ran_on(threads);
  std::vector<int> nested(threads, 0);
  parallel_for(threads, [&](std::size_t i) {
    ran_on[i] = std::this_thread::get_id();
    parallel_for(3, [&](std::size_t j) { nested[i] += static_cast<int>(j); });
    arrived.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < threads) {
      if (std::chrono::steady_clock::now() > give_up) {
        timed_out.store(true);
        return;
      }
      std::this_thread::yield();
    }
  });
  CHECK(!timed_out.load());
  CHECK(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size() == threads);
  CHECK(std::find(ran_on.begin(), ran_on.end(), std::this_thread::get_id()) != ran_on.end());
  for (int v : nested) CHECK(v == 3);
}

// The caller gets the failure of the lowest failing index, as from a plain
// loop, even when a higher index fails first; every item below it has run
// exactly once, and the pool serves the next loop as if nothing happened.
void test_failure_of_the_lowest_index() {
  for (int round = 0; round < 20; ++round) {
    const bool slow_first = round % 2 == 1;
    std::vector<std::atomic<int>> runs(40);
    std::string caught;
    try {
      parallel_for(runs.size(), [&](std::size_t i) {
        runs[i].fetch_add(1);
        if (i % 13 == 5) {
          // Item 5 fails last: the later failures are recorded before it.
          if (slow_first && i == 5) std::this_thread::sleep_for(std::chrono::milliseconds(3));
          throw std::runtime_error("item " + std::to_string(i));
        }
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    CHECK(caught == "item 5");
    for (std::size_t i = 0; i < runs.size(); ++i) {
      CHECK(runs[i].load() <= 1);  // items above 5 may be skipped
      if (i <= 5) CHECK(runs[i].load() == 1);
    }
  }
  int sum = 0;
  std::vector<int> parts(10, 0);
  parallel_for(parts.size(), [&](std::size_t i) { parts[i] = static_cast<int>(i); });
  for (int p : parts) sum += p;
  CHECK(sum == 45);
}

void test_single_item_failure() {
  bool caught = false;
  try {
    parallel_for(1, [](std::size_t) { throw std::logic_error("alone"); });
  } catch (const std::logic_error&) {
    caught = true;
  }
  CHECK(caught);
}

// A loop inside an item runs inline instead of waiting on the pool.
void test_nested_loop_does_not_deadlock() {
  std::vector<int> totals(4, 0);
  parallel_for(totals.size(), [&](std::size_t i) {
    int local = 0;
    parallel_for(5, [&](std::size_t j) { local += static_cast<int>(j); });
    totals[i] = local;
  });
  for (int t : totals) CHECK(t == 10);
}

// Loops from several threads at once are served one after another.
void test_concurrent_callers() {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&wrong, c] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> out(33, 0);
        parallel_for(out.size(), [&](std::size_t i) { out[i] = c + static_cast<int>(i); });
        for (std::size_t i = 0; i < out.size(); ++i)
          if (out[i] != c + static_cast<int>(i)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  CHECK(wrong.load() == 0);
}

// A child forked after the parent used the pool runs parallel loops on a
// pool of its own, and can fork again.
void test_fork_child_runs_loops() {
  parallel_for(8, [](std::size_t) {});
  const pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    alarm(20);  // a hang in the child fails the test instead of stalling it
    std::vector<int> out(100, 0);
    parallel_for(out.size(), [&](std::size_t i) { out[i] = static_cast<int>(i) * 2; });
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i] != static_cast<int>(i) * 2) _exit(3);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      std::vector<int> again(10, 0);
      parallel_for(again.size(), [&](std::size_t i) { again[i] = 1; });
      for (int v : again)
        if (v != 1) _exit(5);
      _exit(0);
    }
    int status = 0;
    if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      _exit(4);
    _exit(0);
  }
  int status = 0;
  CHECK(waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's pool is unaffected.
  std::vector<int> out(10, 0);
  parallel_for(out.size(), [&](std::size_t i) { out[i] = 7; });
  for (int v : out) CHECK(v == 7);
}

// The median wall time of a two-item loop of trivial items, called
// back to back (workers watching) and after a pause (workers asleep), in
// nanoseconds; medians of 7 rounds' medians.
void bench() {
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const auto time_calls = [](int calls, std::chrono::microseconds pause) {
    std::vector<double> ns(calls);
    long sink[2] = {0, 0};
    for (int c = 0; c < calls; ++c) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      const auto start = std::chrono::steady_clock::now();
      parallel_for(2, [&](std::size_t i) { sink[i] += 1; });
      ns[c] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    return ns;
  };
  parallel_for(2, [](std::size_t) {});  // creates the pool
  std::vector<double> hot, cold;
  for (int round = 0; round < 7; ++round) {
    hot.push_back(median(time_calls(20000, std::chrono::microseconds(0))));
    cold.push_back(median(time_calls(300, std::chrono::microseconds(3000))));
  }
  std::printf("threads %zu  back-to-back %.0f ns  after 3 ms pause %.0f ns\n",
              vardelmoss::pool::thread_count(), median(hot), median(cold));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bench") {
    bench();
    return 0;
  }
  // The size comes from the environment when the pool is first created.
  if (argc > 1) {
    const std::size_t expected = std::strtoul(argv[1], nullptr, 10);
    CHECK(thread_count() == expected);
  }
  test_each_item_once();
  test_inputs_visible();
  test_back_to_back_loops();
  test_single_item_runs_on_caller();
  test_items_run_on_at_most_thread_count_threads();
  test_caller_computes_with_the_workers();
  test_failure_of_the_lowest_index();
  test_single_item_failure();
  test_nested_loop_does_not_deadlock();
  test_concurrent_callers();
  test_fork_child_runs_loops();
  std::printf("pool_test: %d checks passed\n", g_checks);
  return 0;
}
