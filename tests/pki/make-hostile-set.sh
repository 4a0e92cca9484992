#!/usr/bin/env bash
# Builds a hostile certificate set with the real openssl program: N
# certificates named "Hostile A" and N named "Hostile B", each with its own
# key, where A number i is signed by the key of B number i and B number i by
# the key of A number i+1 (mod N). Every link verifies and every certificate
# is a CA, yet no path ends at a root: a chain builder that does not bound
# its work walks a graph of N^depth paths. Key identifiers are left out, so
# only names and signatures tell the issuers apart.
#
#   tests/pki/make-hostile-set.sh OUTDIR N
#
# Writes OUTDIR/hostile.pem (all 2N certificates) and OUTDIR/leaf.pem (an
# end certificate issued by A number 0's key under the name "Hostile A").
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 OUTDIR N" >&2
    exit 2
fi
mkdir -p "$1"
cd "$1"
N=$2
export OPENSSL_CONF=/dev/null
W=.work
mkdir -p $W
CA=(-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)

# One worker per index: keys, then a self-signed stand-in per key (openssl
# takes the issuer name from a certificate).
one_key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/$1$2.key"
    local name=A
    [ "$1" = b ] && name=B
    openssl req -new -x509 -key "$W/$1$2.key" -subj "/CN=Hostile $name" -days 3650 "${CA[@]}" -out "$W/p$1$2.pem"
}
one_pair() {
    local i=$1 next=$((($1 + 1) % N))
    openssl req -new -x509 -key "$W/a$i.key" -subj "/CN=Hostile A" -days 3650 -set_serial "$((2 * i + 1))" \
        -CA "$W/pb$i.pem" -CAkey "$W/b$i.key" "${CA[@]}" -out "$W/A$i.pem"
    openssl req -new -x509 -key "$W/b$i.key" -subj "/CN=Hostile B" -days 3650 -set_serial "$((2 * i + 2))" \
        -CA "$W/pa$next.pem" -CAkey "$W/a$next.key" "${CA[@]}" -out "$W/B$i.pem"
}
export -f one_key one_pair
export W N
export CA_ARGS="${CA[*]}"

seq 0 $((N - 1)) | sed 's/^/a /; p; s/^a /b /' | xargs -P 4 -n 2 bash -c \
    'CA=($CA_ARGS); one_key "$0" "$1"'
seq 0 $((N - 1)) | xargs -P 4 -n 1 bash -c 'CA=($CA_ARGS); one_pair "$0"'

: >hostile.pem
for i in $(seq 0 $((N - 1))); do cat "$W/A$i.pem" "$W/B$i.pem" >>hostile.pem; done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/leaf.key"
openssl req -new -x509 -key "$W/leaf.key" -subj "/CN=hostile.example.com" -days 3650 -CA "$W/pa0.pem" \
    -CAkey "$W/a0.key" -addext basicConstraints=critical,CA:FALSE -out leaf.pem
rm -rf $W
