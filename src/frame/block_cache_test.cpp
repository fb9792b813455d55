// Checks the block cache's contract: a released block of a cached size comes
// back for the next request of exactly that size, newest first; other sizes
// never get it; the budget evicts the oldest blocks; threads that share the
// cache each get whole blocks of their own; a child forked while another
// thread uses the cache can use it. Built and run by
// tests/test_block_cache.py; prints "ok" or the first broken promise.
#include "block_cache.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using vardelmoss::frame::cache_allocate;
using vardelmoss::frame::cache_release;

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  using namespace vardelmoss::frame;
  constexpr std::size_t kSize = 100'000;

  void* a = cache_allocate(kSize);
  void* b = cache_allocate(kSize);
  std::memset(a, 1, kSize);
  cache_release(a, kSize);
  cache_release(b, kSize);
  void* other = cache_allocate(kSize + 8);
  expect(other != a && other != b, "a block of another size is handed out");
  cache_release(other, kSize + 8);
  expect(cache_allocate(kSize) == b, "the newest block of the size comes back first");
  expect(cache_allocate(kSize) == a, "the older block of the size comes back next");
  cache_release(a, kSize);
  cache_release(b, kSize);
  cache_release(cache_allocate(kSize + 8), kSize + 8);

  // Sizes outside the cached range pass straight to malloc and free.
  void* small = cache_allocate(kMinBytes - 1);
  expect(small != nullptr, "a small request fails");
  cache_release(small, kMinBytes - 1);
  cache_release(nullptr, kSize);

  // Over budget, the oldest blocks are freed; the newest stay.
  constexpr std::size_t kBig = std::size_t{1} << 20;
  constexpr std::size_t kMany = kBudgetBytes / kBig + 16;
  std::vector<void*> blocks(kMany);
  for (void*& p : blocks) p = cache_allocate(kBig);
  for (void* p : blocks) cache_release(p, kBig);
  constexpr std::size_t kKept = kBudgetBytes / kBig - 1;  // room for the smaller blocks above
  for (std::size_t i = 0; i < kKept; ++i)
    expect(cache_allocate(kBig) == blocks[kMany - 1 - i], "a block within the budget was not kept");

  // Threads allocate, fill, check and release blocks of shared sizes.
  std::vector<std::thread> threads;
  std::vector<int> torn(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &torn] {
      for (int round = 0; round < 2000; ++round) {
        const std::size_t size = kMinBytes << (round % 3);
        auto* p = static_cast<unsigned char*>(cache_allocate(size));
        std::memset(p, t + 1, size);
        for (std::size_t i = 0; i < size; i += 4096) torn[t] |= p[i] != t + 1;
        cache_release(p, size);
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) expect(torn[t] == 0, "a thread saw another's writes in its block");

  // A fork while another thread keeps using the cache: the child must find
  // it usable, not locked by a thread it does not have.
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    while (!stop.load()) cache_release(cache_allocate(kSize), kSize);
  });
  for (int k = 0; k < 200; ++k) {
    const pid_t child = fork();
    if (child == 0) {
      cache_release(cache_allocate(kSize), kSize);
      _exit(0);
    }
    int status = 0;
    expect(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0,
           "a forked child could not use the cache");
  }
  stop.store(true);
  busy.join();

  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
