#!/usr/bin/env bash
# What a packager and a user of the installed tree meet. Installs the build
# tree into a prefix that is not a system one and checks:
#   - a plain CMake consumer (find_package, no C++ standard of its own) and a
#     pkg-config consumer compiled as C++23 build and run;
#   - the installed tool runs from there without any library path set;
#   - the installed library and tool carry no test hooks;
#   - the manual page, the licence, the README and docs/ are installed;
#   - the installed tool uses the installed shared library;
#   - the project configures without GoogleTest and Google Benchmark when
#     tests and benchmarks are switched off, and without Google Benchmark
#     when the benchmarks are left at their default.
#   check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/opt/quorvex
cmake --install "$build" --prefix "$prefix" >/dev/null
bash "$src/tests/pki/make-pki.sh" "$tmp/pki" >/dev/null
lib=$(find "$prefix" -name 'libquorvex.so' | head -1)
[ -n "$lib" ] || fail "no libquorvex.so installed"

# A plain consumer: the package gives it C++20.
mkdir -p "$tmp/cmake-consumer"
cp "$src/tests/install/consumer.cc" "$tmp/cmake-consumer/main.cpp"
cat >"$tmp/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(quorvex 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE quorvex::quorvex)
CM
cmake -S "$tmp/cmake-consumer" -B "$tmp/cmake-consumer/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake-consumer/b" >/dev/null
out=$("$tmp/cmake-consumer/b/consumer" "$tmp/pki/leaf-rsa.pem" "$tmp/pki/intermediate-ca.pem")
echo "cmake package: $out"
grep -q '^request of [0-9]* bytes$' <<<"$out" || fail "cmake consumer: $out"

# pkg-config: no -std of its own (it would override a newer one), and no
# private dependency a consumer of the shared library does not need.
pc=$(dirname "$(find "$prefix" -name 'quorvex.pc' | head -1)")
cflags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags quorvex)
grep -q -- '-std=' <<<"$cflags" && fail "pkg-config Cflags set the standard: $cflags"
grep -q 'Apache-2.0' "$pc/quorvex.pc" || fail "quorvex.pc has no licence"
# shellcheck disable=SC2046
c++ -std=c++23 -o "$tmp/pc-consumer" "$src/tests/install/consumer.cc" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quorvex)
out=$(LD_LIBRARY_PATH="$(dirname "$lib")" "$tmp/pc-consumer" "$tmp/pki/leaf-rsa.pem" "$tmp/pki/intermediate-ca.pem")
echo "pkg-config (C++23): $out"
grep -q '^request of [0-9]* bytes$' <<<"$out" || fail "pkg-config consumer: $out"

# The installed tool, with nothing pointing at the prefix.
tool=$prefix/bin/quorvex
env -u LD_LIBRARY_PATH "$tool" --version >/dev/null || fail "installed tool does not run"
# So does the viewer's host, where the viewer was built.
if [ -e "$prefix/bin/quorvex-view" ]; then
  env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$prefix/bin/quorvex-view" --help >/dev/null ||
    fail "installed quorvex-view does not run"
fi
env -u LD_LIBRARY_PATH XDG_CONFIG_HOME="$tmp/config" "$tool" request "$tmp/pki/leaf-rsa.pem" \
  --issuer "$tmp/pki/intermediate-ca.pem" -o "$tmp/r.der" || fail "installed tool cannot make a request"
echo "installed tool: request of $(stat -c %s "$tmp/r.der") bytes"

# No test hooks in what is installed.
for f in "$lib" "$tool"; do
  if nm -C "$f" 2>/dev/null | grep -q 'ForTesting'; then fail "$f carries test hooks"; fi
done

man=$prefix/share/man/man1/quorvex.1
[ -s "$man" ] || fail "no manual page"
for c in error policy request; do grep -q "^\.SS $c\$" "$man" || fail "manual page lacks $c"; done
[ -s "$prefix/share/doc/quorvex/LICENSE" ] || fail "no licence installed"
grep -q 'Apache License' "$prefix/share/doc/quorvex/LICENSE" || fail "licence is not Apache 2.0"
cmp -s "$src/README.md" "$prefix/share/doc/quorvex/README.md" || fail "README not installed"
while IFS= read -r -d '' f; do
  rel=${f#"$src"/docs/}
  cmp -s "$f" "$prefix/share/doc/quorvex/docs/$rel" || fail "docs/$rel not installed"
done < <(find "$src/docs" -type f -print0)
# The tool uses the installed library, not a copy of its own.
readelf -d "$tool" | grep -q 'NEEDED.*libquorvex\.so\.0' || fail "the installed tool does not use libquorvex.so.0"

# A distribution build: neither GoogleTest nor Google Benchmark is looked for.
cmake --no-warn-unused-cli -S "$src" -B "$tmp/distro" -G Ninja -DBUILD_TESTING=OFF -DQUORVEX_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null \
  || fail "configure without tests and benchmarks"
echo "distribution configure: ok"
# ...and with the benchmarks left at their default, they switch themselves off.
out=$(cmake --no-warn-unused-cli -S "$src" -B "$tmp/distro-bench" -G Ninja -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON) \
  || fail "configure without Google Benchmark, benchmarks at their default"
grep -q 'benchmarks are not built' <<<"$out" || fail "no word that the benchmarks are left out"
echo "configure without Google Benchmark: ok"

# The README's library example builds as it stands and says what went wrong.
awk '/^```cpp$/ {on=1; next} on && /^```$/ {exit} on {print}' "$src/README.md" >"$tmp/readme.cpp"
[ -s "$tmp/readme.cpp" ] || fail "no library example in the README"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$tmp/readme" "$tmp/readme.cpp" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quorvex)
out=$(cd "$tmp" && LD_LIBRARY_PATH="$(dirname "$lib")" ./readme 2>&1) && fail "README example succeeded without files"
grep -q 'The system cannot find the file specified' <<<"$out" || fail "README example: $out"
cp "$tmp/pki/leaf-rsa.pem" "$tmp/leaf.pem"; cp "$tmp/pki/intermediate-ca.pem" "$tmp/issuer.pem"
(cd "$tmp" && LD_LIBRARY_PATH="$(dirname "$lib")" XDG_CONFIG_HOME="$tmp/config" ./readme) || fail "README example failed"
echo "README example: ok"
