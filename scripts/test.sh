#!/usr/bin/env bash
# Builds everything and runs all tests:
#   release (g++, warnings as errors): all tests, benchmarks compiled
#   debug   (g++, ASan + UBSan):        all tests
#   tsan    (clang, ThreadSanitizer):   all tests
#   clang   (clang, warnings as errors): all tests
#   fuzz    (clang, libFuzzer):         every fuzz target built and run on its seeds
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

for preset in release debug tsan clang; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  # New inputs go to the first folder (scratch); the committed seeds stay as they are.
  scratch="build/fuzz/scratch/$name"
  rm -rf "$scratch" && mkdir -p "$scratch"
  corpus=("$scratch")
  [ -d "fuzz/corpus/${name#fuzz_}" ] && corpus+=("fuzz/corpus/${name#fuzz_}")
  # Size-driven faults (a hive's parse time, DER lengths past 64 KiB) need
  # inputs far beyond the default; a slow input fails the run.
  case "$name" in
    fuzz_reg) bounds=(-max_len=1048576 -timeout=20) ;;
    fuzz_der | fuzz_request | fuzz_response | fuzz_basic_response) bounds=(-max_len=131072 -timeout=20) ;;
    *) bounds=(-max_len=8192) ;;
  esac
  if ! "$f" -runs=5000 "${bounds[@]}" "${corpus[@]}" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -50 "build/fuzz/$name.log"; exit 1
  fi
done
echo "fuzz targets: built and run"
