#!/usr/bin/env bash
# Builds and installs the module into the current Python 3.12 environment,
# then runs the whole test suite (which also builds and runs the worker
# pool's C++ test program).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3.12}"
"$PYTHON" -m pip install -q .
"$PYTHON" -m pytest -q "$@"
