// Software prefetching for a kernel that reads one large array front to back
// at about the speed memory delivers it, in an order the hardware prefetcher
// follows too late or not at all.
//
// The lines are fetched into a window from kNear to kFar bytes past the rows
// being computed, a few per step of the computation. A burst per block of
// rows (or none at all) leaves memory idle while the block computes and then
// asks for more lines than the core can have in flight. Prefetches are hints:
// they change speed only, never what is read.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vardelmoss::pool {

template <std::uintptr_t kNear, std::uintptr_t kFar>
struct Prefetcher {
  std::uintptr_t next = 0;  // the next line to fetch
  std::uintptr_t stop = 0;  // the window's end, never past `end`
  std::uintptr_t end = 0;   // the end of the rows in use
  int per_step = 0;         // lines fetched per step

  // Moves the window on, to the rows that start at `rows`.
  [[gnu::always_inline]] void window(const void* rows) {
    const auto at = reinterpret_cast<std::uintptr_t>(rows);
    next = std::max(next, (at + kNear) & ~std::uintptr_t{63});
    stop = std::min(at + kFar, end);
  }
  [[gnu::always_inline]] void step() {
    for (int i = 0; i < per_step && next < stop; ++i, next += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(next));
  }
};

}  // namespace vardelmoss::pool
