#!/usr/bin/env bash
# Builds everything and runs all tests: the release build with its tests and
# benchmarks compiled, the sanitizer build (ASan and UBSan) with its tests,
# and the fuzz targets (built, each run briefly on its seeds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  "$f" -runs=2000 -max_len=4096 >/dev/null 2>&1 || { echo "fuzz target $f failed"; "$f" -runs=2000 -max_len=4096; exit 1; }
done
echo "fuzz targets: built and run"
