#!/usr/bin/env bash
# Cross-compiles the modules for aarch64 Linux with Debian's cross toolchain
# and runs the whole test suite on that build under qemu-user, with Debian's
# arm64 Python 3.11, pytest and Hypothesis and NumPy's aarch64 wheel (what
# users of that platform install; the build takes its headers too, as every
# build uses NumPy 2 headers). Extra arguments go to pytest. Run as root on
# Debian 12 (amd64); CI calls it from .ci/run.
#
# Nothing arm64 is installed into the system: python3:arm64 cannot sit beside
# the machine's own python3, so a private apt state (the machine's sources
# and settings, arm64 only) downloads the packages and they are unpacked into
# $OUT/sysroot, whose interpreter qemu runs with that directory as its root.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="$(realpath -m "${OUT:-build/aarch64}")"
SYSROOT="$OUT/sysroot"
PYTHON="${PYTHON:-python3}"
export DEBIAN_FRONTEND=noninteractive

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq -o Acquire::Retries=3
  apt-get install -y -qq -o Acquire::Retries=3 --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -e "$SYSROOT/.complete" ]; then
  echo "-- arm64 packages into $SYSROOT"
  rm -rf "$OUT/apt" "$SYSROOT"
  mkdir -p "$OUT/apt/lists/partial" "$OUT/apt/archives/partial" "$OUT/apt/cache" "$SYSROOT"
  : >"$OUT/apt/status"
  cat >"$OUT/apt/apt.conf" <<EOF
#clear APT::Architectures;
APT::Architectures { "arm64"; };
APT::Architecture "arm64";
APT::Install-Recommends "false";
Dir::State::status "$OUT/apt/status";
Dir::State::Lists "$OUT/apt/lists";
Dir::Cache "$OUT/apt/cache";
Dir::Cache::archives "$OUT/apt/archives";
Debug::NoLocking "true";
Acquire::Retries "3";
EOF
  apt_arm64=(apt-get -q -c "$OUT/apt/apt.conf")
  "${apt_arm64[@]}" update -qq
  "${apt_arm64[@]}" install -y -qq --download-only \
    python3.11 libpython3.11-dev libstdc++6 python3-pytest python3-hypothesis >/dev/null
  for deb in "$OUT"/apt/archives/*.deb; do dpkg-deb -x "$deb" "$SYSROOT"; done
  # The interpreter as a host program. With -0 it believes it is this script,
  # so sys.executable starts it again from a subprocess (no binfmt_misc
  # needed) and its stdlib is still found next to it.
  cat >"$SYSROOT/usr/bin/python3-qemu" <<EOF
#!/bin/sh
exec qemu-aarch64-static -L "$SYSROOT" -0 "\$0" "$SYSROOT/usr/bin/python3.11" "\$@"
EOF
  chmod +x "$SYSROOT/usr/bin/python3-qemu"
  touch "$SYSROOT/.complete"
fi
PY_ARM64="$SYSROOT/usr/bin/python3-qemu"

NUMPY_SITE="$OUT/numpy/site"
if [ ! -e "$NUMPY_SITE/numpy/_core/include/numpy/_numpyconfig.h" ]; then
  echo "-- NumPy for aarch64"
  rm -rf "$OUT/numpy" && mkdir -p "$OUT/numpy"
  "$PYTHON" -m pip download -q --no-deps --only-binary=:all: --platform manylinux2014_aarch64 \
    --python-version 3.11 --implementation cp --abi cp311 "numpy>=2,<3" -d "$OUT/numpy"
  "$PYTHON" -m zipfile -e "$(ls "$OUT"/numpy/numpy-*.whl)" "$NUMPY_SITE"
fi

echo "-- cross-compiling for aarch64"
# Debian's Python headers pick their pyconfig.h from <aarch64-linux-gnu/...>,
# found through -idirafter after the cross toolchain's own libc headers.
cmake -S . -B "$OUT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
  -DCMAKE_CXX_FLAGS="-idirafter $SYSROOT/usr/include" \
  -DPython_EXECUTABLE="$PY_ARM64" -DPython_INCLUDE_DIR="$SYSROOT/usr/include/python3.11" \
  -DNUMPY_INCLUDE_DIR="$NUMPY_SITE/numpy/_core/include" >/dev/null
cmake --build "$OUT/build"
for MODULE in "$OUT"/build/vardelmoss_native*.so "$OUT"/build/_vardelmoss_trainer*.so; do
  readelf -h "$MODULE" | grep -q 'Machine: *AArch64' || { echo "$MODULE is not an aarch64 object" >&2; exit 1; }
  echo "-- built $MODULE"
done

echo "-- the test suite on aarch64, under qemu-user"
export PYTHONPATH="$OUT/build:$NUMPY_SITE"
"$PY_ARM64" -c "import vardelmoss_native as m, _vardelmoss_trainer as t, platform; assert all('$OUT/build' in x.__file__ for x in (m, t)) and platform.machine() == 'aarch64'"
# Left out: the test files that use pandas or scikit-learn. They test the
# Python estimators, which hold no platform-specific code, and those libraries
# (with SciPy) would take longer to fetch and import under emulation than the
# rest of the suite takes to run (about six minutes).
ignore=()
for f in $(grep -lE '^\s*(import|from)\s+(pandas|sklearn)\b' tests/test_*.py); do
  ignore+=("--ignore=$f")
done
exec "$PY_ARM64" -m pytest -q -p no:cacheprovider "${ignore[@]}" "$@"
