#!/usr/bin/env bash
# libcurl is loaded when the first exchange needs it, so it is in no
# DT_NEEDED of the library or the tool (a package declares it: libcurl4), and
# everything but an exchange works on a system without it. A preloaded shim
# makes the loader's dlopen of libcurl fail, as on such a system; then
#   - request, policy and error work as they do with libcurl;
#   - send fails with the exit code of a failed exchange and 0x8007007E (the
#     module could not be found), not as if memory had run out.
#   check-without-curl.sh TOOL LIBRARY SOURCE_DIR
set -euo pipefail
tool=$1
lib=$2
src=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for f in "$lib" "$tool"; do
  readelf -d "$f" | grep -q 'NEEDED.*libcurl' && fail "$f needs libcurl at load time"
done

cat >"$tmp/nocurl.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

/* dlopen as on a system without libcurl: its library is not there. */
void* dlopen(const char* file, int mode)
{
    static void* (*next)(const char*, int);
    if (file != NULL && strstr(file, "libcurl") != NULL)
        return NULL;
    if (next == NULL)
        next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    return next(file, mode);
}
C
cc -shared -fPIC -o "$tmp/nocurl.so" "$tmp/nocurl.c" -ldl
bash "$src/tests/pki/make-pki.sh" "$tmp/pki" >/dev/null
run() { env XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" LD_PRELOAD="$tmp/nocurl.so" "$tool" "$@"; }

run request "$tmp/pki/leaf-rsa.pem" --issuer "$tmp/pki/intermediate-ca.pem" -o "$tmp/r.der" \
  || fail "request without libcurl"
[ -s "$tmp/r.der" ] || fail "request without libcurl wrote nothing"
run policy >"$tmp/policy.txt" || fail "policy without libcurl"
grep -q 'CertIDHashAlg' "$tmp/policy.txt" || fail "policy without libcurl lists no values"
out=$(run error 0xC2110126) || fail "error without libcurl"
[ -n "$out" ] || fail "error without libcurl printed no text"

# The shim works: the exchange is refused for want of libcurl.
rc=0
out=$(run send "$tmp/r.der" --url http://127.0.0.1:9/ -o "$tmp/resp.der" 2>&1) || rc=$?
[ "$rc" -eq 3 ] || fail "send without libcurl: exit $rc, not 3: $out"
grep -q '0x8007007E' <<<"$out" || fail "send without libcurl does not say a module is missing: $out"

[ $status -eq 0 ] && echo "without libcurl: request, policy and error work; send says a module is missing"
exit $status
