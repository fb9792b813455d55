// Where each feature's slots lie in a node's histograms.
//
// The public kernels' histograms are dense: n_bins_max slots for every
// feature, a (n_features, n_bins_max, 3) tensor. The trainer's are ragged:
// feature f has its bins and then its missing bin, n_bins_per_feature[f] + 1
// slots, and the features' slots follow one another in a (slots, 3) array.
// One categorical feature of many codes then costs its own slots only, where
// the dense tensor would widen every feature to them.
//
// Either way a slot receives the same additions in the same order, so the
// two layouts hold the same bits in every slot they share (a dense tensor's
// other slots are zero).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::growing {

// The most slots a ragged feature may have: its codes are uint16, and the
// missing bin is the code after the last.
inline constexpr std::uint64_t kMaxFeatureSlots = std::uint64_t{1} << 16;

struct Layout {
  // Feature f's slots are [start[f], start[f + 1]); start[0] is 0.
  std::vector<std::uint64_t> start{0};
  bool is_ragged = false;

  static Layout dense(std::uint64_t n_features, std::uint64_t n_bins) {
    Layout out;
    checked_mul(n_features, n_bins);  // the tensor's size must be representable
    out.start.resize(n_features + 1);
    for (std::uint64_t f = 0; f <= n_features; ++f) out.start[f] = f * n_bins;
    return out;
  }

  // Fails unless every entry lies in [0, 65535].
  static Layout ragged(Vec<std::int64_t> n_bins_per_feature) {
    Layout out;
    out.is_ragged = true;
    out.start.resize(n_bins_per_feature.len + 1);
    for (std::uint64_t f = 0; f < n_bins_per_feature.len; ++f) {
      const std::int64_t nb = n_bins_per_feature[f];
      if (nb < 0 || static_cast<std::uint64_t>(nb) >= kMaxFeatureSlots) [[unlikely]]
        fail_bins(f, nb);
      out.start[f + 1] = out.start[f] + static_cast<std::uint64_t>(nb) + 1;
    }
    return out;
  }

  // What a code of a feature is tested against, as failures name it.
  const char* bins_name() const {
    return is_ragged ? "histogram bins (n_bins_per_feature + 1)" : "histogram bins (n_bins_max)";
  }
  std::uint64_t n_features() const { return start.size() - 1; }
  std::uint64_t slots() const { return start.back(); }
  std::uint64_t bins(std::uint64_t f) const { return start[f + 1] - start[f]; }
  // The slots of features [first, last).
  std::uint64_t slots(std::uint64_t first, std::uint64_t last) const {
    return start[last] - start[first];
  }

 private:
  [[noreturn]] VARDELMOSS_COLD static void fail_bins(std::uint64_t f, std::int64_t nb) {
    fail("n_bins_per_feature[" + std::to_string(f) + "] = " + std::to_string(nb) +
         " is not in [0, 65535]");
  }
};

// Fails unless a ragged histogram of `rows` slots and `fields` fields per
// slot fits `layout` (one slot per bin of every feature, three fields).
inline void check_ragged(const char* name, std::uint64_t i, std::uint64_t rows,
                         std::uint64_t fields, const Layout& layout) {
  if (rows != layout.slots() || fields < 3) [[unlikely]]
    fail(std::string(name) + " " + std::to_string(i) + " has shape (" + std::to_string(rows) + ", " +
         std::to_string(fields) + "); the features' bins (n_bins_per_feature + 1 each) need (" +
         std::to_string(layout.slots()) + ", 3)");
}

}  // namespace vardelmoss::growing
