#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small program
# against it twice: through the CMake package and through pkg-config. The
# program makes a request from a certificate and its issuer and exports it.
#   check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
bash "$src/tests/pki/make-pki.sh" "$tmp/pki" >/dev/null

mkdir -p "$tmp/cmake-consumer"
cp "$src/tests/install/consumer.cc" "$tmp/cmake-consumer/main.cpp"
cat >"$tmp/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(quorvex 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE quorvex::quorvex)
CM
cmake -S "$tmp/cmake-consumer" -B "$tmp/cmake-consumer/b" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-consumer/b" >/dev/null
libdir=$(dirname "$(find "$tmp/prefix" -name 'libquorvex.so' | head -1)")
out=$(LD_LIBRARY_PATH="$libdir" "$tmp/cmake-consumer/b/consumer" "$tmp/pki/leaf-rsa.pem" "$tmp/pki/intermediate-ca.pem")
echo "cmake package: $out"
grep -q '^request of [0-9]* bytes$' <<<"$out"

pc=$(dirname "$(find "$tmp/prefix" -name 'quorvex.pc' | head -1)")
# shellcheck disable=SC2046
c++ -o "$tmp/pc-consumer" "$src/tests/install/consumer.cc" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quorvex)
out=$(LD_LIBRARY_PATH="$libdir" "$tmp/pc-consumer" "$tmp/pki/leaf-rsa.pem" "$tmp/pki/intermediate-ca.pem")
echo "pkg-config: $out"
grep -q '^request of [0-9]* bytes$' <<<"$out"
