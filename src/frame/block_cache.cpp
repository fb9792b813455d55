#include "frame/block_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace vardelmoss::frame {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif
#else
constexpr bool kCaching = true;
#endif

struct Block {
  void* p;
  std::size_t bytes;
};

// Oldest first. A linear scan from the newest end: there are few blocks,
// each worth tens of kilobytes of page faults, so the scan is never the cost.
struct Cache {
  std::mutex mutex;
  std::array<Block, kMaxBlocks> blocks{};
  std::size_t count = 0;
  std::size_t total = 0;
};

Cache* g_cache = nullptr;  // written once, before the fork handlers exist

// fork() copies only the forking thread: a lock another thread held at that
// moment would stay held in the child forever. Holding it across the fork
// leaves the child a consistent cache, which it owns (its copy of every
// block included).
void lock_for_fork() { g_cache->mutex.lock(); }
void unlock_after_fork() { g_cache->mutex.unlock(); }

Cache& cache() {
  // Never destroyed: blocks may be released by arrays that outlive static
  // destruction at interpreter exit. The blocks stay reachable from here.
  static Cache* const instance = [] {
    g_cache = new Cache;
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return g_cache;
  }();
  return *instance;
}

bool cacheable(std::size_t bytes) { return kCaching && bytes >= kMinBytes && bytes <= kMaxBytes; }

}  // namespace

void* cache_allocate(std::size_t bytes) noexcept {
  if (cacheable(bytes)) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (std::size_t i = c.count; i-- > 0;) {
      if (c.blocks[i].bytes != bytes) continue;
      void* p = c.blocks[i].p;
      std::copy(c.blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                c.blocks.begin() + static_cast<std::ptrdiff_t>(c.count),
                c.blocks.begin() + static_cast<std::ptrdiff_t>(i));
      --c.count;
      c.total -= bytes;
      return p;
    }
  }
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void cache_release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (!cacheable(bytes)) {
    std::free(p);
    return;
  }
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // Make room by freeing the oldest blocks: sizes a model no longer asks for
  // age out instead of holding the budget.
  std::size_t drop = 0;
  std::size_t total = c.total;
  while (drop < c.count && (c.count - drop >= kMaxBlocks || total + bytes > kBudgetBytes)) {
    total -= c.blocks[drop].bytes;
    std::free(c.blocks[drop].p);
    ++drop;
  }
  if (drop > 0) {
    std::copy(c.blocks.begin() + static_cast<std::ptrdiff_t>(drop),
              c.blocks.begin() + static_cast<std::ptrdiff_t>(c.count), c.blocks.begin());
    c.count -= drop;
    c.total = total;
  }
  c.blocks[c.count++] = Block{p, bytes};
  c.total += bytes;
}

}  // namespace vardelmoss::frame
