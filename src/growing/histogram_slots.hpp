// How the histogram kernels add a row to a slot, shared by the
// feature-major (histogram.cpp) and row-major (histogram_rows.cpp) passes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vardelmoss::growing::slots {

// Largest padded scratch (see `PaddedSlots`) a group allocates; past L2 its
// misses and its copy-out would cost more than the saved stores gain.
constexpr std::uint64_t kMaxScratchBytes = std::uint64_t{2} << 20;

// Zeroing and copying out the scratch costs about as much as saving two
// stores on this many row visits per bin; smaller nodes add in place.
constexpr std::uint64_t kPaddedRowsPerBin = 8;

// How a pass adds one row to a feature's slot for bin b. The loop is bound
// by stores to scattered slots, so the layout matters:
// - DirectSlots adds the three fields in place in the result tensor;
// - PaddedSlots keeps each slot as four doubles (grad, hess, count, unused)
//   in a 32-byte-aligned scratch, so one 256-bit add and one store update
//   the whole slot; the group's slots are copied out at the end.
// Each lane is its own slot field and receives exactly the additions it
// would receive in place, so both give the same bits.
struct DirectSlots {
  using Entry = double;
  static constexpr std::uint64_t kPerBin = 3;
  [[gnu::always_inline]] static void add(Entry* slot, double g, double h) {
    slot[0] += g;
    slot[1] += h;
    slot[2] += 1.0;
  }
};

struct PaddedSlots {
  using Entry = double __attribute__((vector_size(32)));
  static constexpr std::uint64_t kPerBin = 1;
  [[gnu::always_inline]] static void add(Entry* slot, double g, double h) {
    *slot += Entry{g, h, 1.0, 0.0};
  }
};

// For unit hessians (every row's is 1): each slot as (grad, count), one
// 128-bit add, in half the scratch of PaddedSlots, which then fits in L1 for
// many more features. The hessian sum is the count: adding 1.0 per row in
// row order gives the same whole number either way.
struct UnitSlots {
  using Entry = double __attribute__((vector_size(16)));
  static constexpr std::uint64_t kPerBin = 1;
  [[gnu::always_inline]] static void add(Entry* slot, double g, double) {
    *slot += Entry{g, 1.0};
  }
};

// Unit hessians added in place: (grad, hess) of the result's triple as one
// unaligned 128-bit add, the count left alone; `fill_counts` copies each
// hessian sum into its count afterwards. Each field still receives exactly
// its own additions in row order, so the bits are DirectSlots'.
struct UnitDirectSlots {
  using Entry = double;
  static constexpr std::uint64_t kPerBin = 3;
  using Pair = double __attribute__((vector_size(16)));
  [[gnu::always_inline]] static void add(Entry* slot, double g, double) {
    Pair pair;
    std::memcpy(&pair, slot, sizeof pair);
    pair += Pair{g, 1.0};
    std::memcpy(slot, &pair, sizeof pair);
  }
  static void fill_counts(double* triples, std::uint64_t slots) {
    for (std::uint64_t s = 0; s < slots; ++s) triples[3 * s + 2] = triples[3 * s + 1];
  }
};

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class Entry = PaddedSlots::Entry>
using Scratch = std::unique_ptr<Entry[], FreeDeleter>;

// `entries` zeroed slots, aligned for their vectors, or null when the memory
// cannot be had (the caller then adds in place).
template <class Entry = PaddedSlots::Entry>
Scratch<Entry> zeroed_scratch(std::uint64_t entries) {
  constexpr std::uint64_t kEntry = sizeof(Entry);
  const auto bytes = static_cast<std::size_t>(entries * kEntry);
  void* p = std::aligned_alloc(kEntry, bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return Scratch<Entry>(static_cast<Entry*>(p));
}

}  // namespace vardelmoss::growing::slots
