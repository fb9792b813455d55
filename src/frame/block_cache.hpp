// A small cache of freed result blocks, so that a kernel called again and
// again for results of one size (a grower's per-level histograms) reuses
// memory that is already mapped and warm.
//
// Why: a result block of a few hundred kilobytes freed to malloc is either
// unmapped (above the mmap threshold) or trimmed off the heap's top, and the
// next call of the same kernel pays a page fault per 4 KiB page to get it
// back; on small data that cost exceeds the kernel's own work.
//
// Contract:
// - `cache_allocate(bytes)` returns uninitialised memory of at least `bytes`
//   bytes, aligned as malloc aligns, or nullptr when none can be had. It is a
//   block the cache held of exactly `bytes` bytes when it has one, else
//   std::malloc's.
// - `cache_release(p, bytes)` takes a block `p` of `bytes` bytes from
//   std::malloc, std::calloc or cache_allocate (null is ignored). The block
//   is kept for reuse or std::free'd; the caller gives it up either way.
// - Every block the cache hands out or keeps came from malloc, so
//   std::free'ing one instead of releasing it is always correct: release is
//   only the faster path.
//
// Guarantees: blocks between kMinBytes and kMaxBytes are cached, at most
// kBudgetBytes and kMaxBlocks of them per module (each extension module
// links its own copy); the oldest kept block is freed first to make room.
// Under AddressSanitizer nothing is cached, so that a use after release is
// still reported.
//
// Thread safety: both functions may be called from any thread, with or
// without the GIL; one mutex orders every access, so a block released by one
// thread and handed out to another is seen whole (the mutex's release and
// acquire order the block's last writes before its reuse). The mutex is held
// across fork(), so a child never inherits it locked by a thread it lacks.
#pragma once

#include <cstddef>

namespace vardelmoss::frame {

inline constexpr std::size_t kMinBytes = std::size_t{32} << 10;
inline constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
inline constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxBlocks = 256;

void* cache_allocate(std::size_t bytes) noexcept;
void cache_release(void* p, std::size_t bytes) noexcept;

}  // namespace vardelmoss::frame
