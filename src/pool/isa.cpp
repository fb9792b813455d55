#include "isa.hpp"

#include <algorithm>
#include <cstdlib>

namespace vardelmoss::pool {
namespace {

Isa cpu_isa() {
#if VARDELMOSS_X86
  // Tested together: a level must allow every path below it too.
  const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && __builtin_cpu_supports("avx512f")) return Isa::avx512;
  if (avx2) return Isa::avx2;
  if (__builtin_cpu_supports("sse2")) return Isa::sse2;
#endif
  return Isa::generic;
}

// ASCII case folding by hand: the locale must not change what a value means.
bool same_name(const char* text, const char* name) {
  for (; *name != '\0'; ++text, ++name) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *name) return false;
  }
  return *text == '\0';
}

Isa requested_cap() {
  struct Name {
    const char* name;
    Isa level;
  };
  static constexpr Name kNames[] = {{"generic", Isa::generic},
                                    {"sse2", Isa::sse2},
                                    {"avx2", Isa::avx2},
                                    {"avx512", Isa::avx512}};
  if (const char* text = std::getenv("VARDELMOSS_MAX_ISA"))
    for (const Name& n : kNames)
      if (same_name(text, n.name)) return n.level;
  return Isa::avx512;
}

}  // namespace

Isa max_isa() {
  static const Isa level = std::min(cpu_isa(), requested_cap());
  return level;
}

}  // namespace vardelmoss::pool
