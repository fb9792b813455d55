// Prints the instruction-set level the kernels may use in this process
// (VARDELMOSS_MAX_ISA applied to what the CPU has). Built and run by
// tests/test_isa.py with the variable set to each value it checks.
#include "isa.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  using vardelmoss::pool::Isa;
  const Isa first = vardelmoss::pool::max_isa();
  // Read once: a kernel must not switch paths halfway through a process.
  setenv("VARDELMOSS_MAX_ISA", first == Isa::generic ? "avx512" : "generic", 1);
  if (vardelmoss::pool::max_isa() != first) {
    std::fprintf(stderr, "the level changed with the variable\n");
    return 1;
  }
  const char* name = "?";
  switch (first) {
    case Isa::generic: name = "generic"; break;
    case Isa::sse2: name = "sse2"; break;
    case Isa::avx2: name = "avx2"; break;
    case Isa::avx512: name = "avx512"; break;
  }
  std::printf("%s\n", name);
  return 0;
}
