#!/usr/bin/env bash
# Builds the modules (vardelmoss_native, _vardelmoss_trainer) with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the pytest suite against that build (extra arguments go to pytest).
# The interpreter itself is not instrumented, so the ASan runtime is preloaded
# and Python's allocator is switched to malloc so that ASan sees every block.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3.12}"
BUILD="${BUILD:-build/sanitize}"
CXX="${CXX:-g++}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDELMOSS_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
cmake --build "$BUILD" >/dev/null

# libstdc++ is preloaded too: the interpreter does not link it, and ASan's
# interceptor of C++ throws must find the real one at start-up.
export LD_PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export VARDELMOSS_SANITIZED=1
export PYTHONPATH="$PWD/$BUILD${PYTHONPATH:+:$PYTHONPATH}"
# Assert the sanitized builds of both modules are the ones under test.
"$PYTHON" -c "import vardelmoss_native as m, _vardelmoss_trainer as t; assert all('$BUILD' in x.__file__ for x in (m, t)), (m.__file__, t.__file__)"
exec "$PYTHON" -m pytest -q -p no:cacheprovider "$@"
