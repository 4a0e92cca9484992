#!/usr/bin/env bash
# The main job on an embedded default: builds the library and the tool and
# shows what it can do with nothing set up by the user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvex_tool
bin=build/release/bin/quorvex
"$bin" --version
for code in 0xC2110103 0xC2110126 0x80092004; do
  "$bin" error "$code" || true
  "$bin" error "$code" --lang ru || true
done
