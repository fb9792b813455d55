// Which instruction sets the kernels may use, decided once per process.
//
// Several kernels have a faster path for wider vectors (SSE2, AVX2,
// AVX-512F on x86). Every path performs the same float64 operations on every
// result element in the same order, so the choice changes speed only, never
// a bit of a result. A kernel takes such a path only when
// isa_allows(level) says so; nothing else asks the CPU.
//
// VARDELMOSS_MAX_ISA caps the level, so that the fallbacks, which are what
// older or non-x86 CPUs run, can be run and tested on any machine:
//   generic, sse2, avx2, avx512 (in any case): at most that level;
//   unset, empty or anything else: no cap, the best level the CPU has.
// An unrecognised value is ignored rather than taken as "generic", like an
// invalid VARDELMOSS_NUM_THREADS: it can only make the process slower, never
// change a result. The variable is read once, at the first question.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define VARDELMOSS_X86 1
#else
#define VARDELMOSS_X86 0
#endif

namespace vardelmoss::pool {

// Ordered: a level allows everything below it. "generic" and "sse2" select
// the same kernels today (the portable ones compile to SSE2 on x86-64); both
// are kept so that a cap can name either.
enum class Isa : int { generic = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// The best level the CPU supports, capped by VARDELMOSS_MAX_ISA. Thread-safe;
// touches no Python object.
Isa max_isa();

inline bool isa_allows(Isa level) { return level <= max_isa(); }

}  // namespace vardelmoss::pool
