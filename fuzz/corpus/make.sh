#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from real messages: the test
# PKI (tests/pki/make-pki.sh) and the requests and responses `openssl ocsp`
# made from it, cut into the parts each target reads with `openssl asn1parse`.
# Extension values that openssl cannot make are written from their DER.
#   fuzz/corpus/make.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
bash "$here/../../tests/pki/make-pki.sh" "$tmp/data" >/dev/null 2>&1
cd "$tmp"

# Offset of the first line matching `what` after the first line matching
# `after` in asn1parse's listing of a file.
offset() {
  openssl asn1parse -inform DER -in "$1" | awk -v after="$2" -v what="$3" '
    !found && index($0, after) { found = 1; if (after == what) { split($0, f, ":"); gsub(/ /, "", f[1]); print f[1]; exit } next }
    found && index($0, what) { split($0, f, ":"); gsub(/ /, "", f[1]); print f[1]; exit }'
}
# The contents of the element at an offset, written as DER of their own.
contents() { openssl asn1parse -inform DER -in "$1" -strparse "$2" -noout -out "$3"; }
hex() { printf '%s' "$1" | xxd -r -p > "$2"; }
# The element at an offset (header and contents), cut out of the file.
element() {
  local len
  len="$(openssl asn1parse -inform DER -in "$1" | awk -v off="$2" '
    { split($0, f, ":"); gsub(/ /, "", f[1]) }
    f[1] == off { match($0, /hl= *[0-9]+/); hl = substr($0, RSTART + 3, RLENGTH - 3)
                  match($0, / l= *[0-9]+/); l = substr($0, RSTART + 3, RLENGTH - 3); print hl + l; exit }')"
  dd if="$1" of="$3" bs=1 skip="$2" count="$len" status=none
}

out="$here"
for d in certificate request response basic_response response_import extensions; do rm -rf "${out:?}/$d"; mkdir -p "$out/$d"; done
cp data/intermediate-ca.der "$out/certificate/ca.der"
cp data/ocsp-responder.der "$out/certificate/responder.der"
cp data/leaf-rsa.der "$out/certificate/leaf.der"
cp data/leaf-selfsigned.der "$out/certificate/self-signed-ec.der"
cp data/ocsp/request.der "$out/request/nonce.der"
cp data/ocsp/request-signed.der "$out/request/signed-two.der"
cp data/ocsp/response.der "$out/response/good-with-cert.der"
cp data/ocsp/response-revoked.der "$out/response/revoked-by-key.der"
hex 30030a0103 "$out/response/try-later.der"
contents data/ocsp/response.der "$(offset data/ocsp/response.der 'Basic OCSP Response' 'OCTET STRING')" \
  "$out/basic_response/good-with-cert.der"
contents data/ocsp/response-revoked.der "$(offset data/ocsp/response-revoked.der 'Basic OCSP Response' 'OCTET STRING')" \
  "$out/basic_response/revoked.der"
# CResponse::Import takes both forms.
cp "$out"/response/*.der "$out/response_import/"
cp "$out/basic_response/good-with-cert.der" "$out/response_import/bare-basic.der"
# Enough single responses for the search by CertID to sort them, one asked twice.
openssl ocsp -issuer data/intermediate-ca.pem -no_nonce -reqout many.req \
  $(for s in 1 2 3 4 5 6 7 8 9 10 11 5; do printf -- '-serial %s ' "$s"; done) >/dev/null
OPENSSL_CONF=/dev/null openssl ocsp -index data/index.txt -CA data/intermediate-ca.pem -rsigner data/ocsp-responder.pem \
  -rkey data/ocsp-responder.key -reqin many.req -respout "$out/response_import/many-singles.der" >/dev/null 2>&1

# Extension syntaxes: the first byte picks the decoder (see fuzz_extensions.cpp).
seed() { { printf "\\x$(printf %02x "$1")"; cat "$2"; } > "$out/extensions/$3"; }
element data/ocsp/request.der "$(offset data/ocsp/request.der 'cont [ 2 ]' 'SEQUENCE')" exts.der
seed 0 exts.der request-extensions
contents data/leaf-rsa.der "$(offset data/leaf-rsa.der 'Authority Information Access' 'OCTET STRING')" aia.der
seed 1 aia.der aia
contents data/leaf-rsa.der "$(offset data/leaf-rsa.der 'X509v3 CRL Distribution Points' 'OCTET STRING')" cdp.der
seed 2 cdp.der crl-distribution-points
seed 9 cdp.der crl-locator
contents data/ocsp/request.der "$(offset data/ocsp/request.der 'OCSP Nonce' 'OCTET STRING')" nonce.der
seed 6 nonce.der nonce
hex 30123110300e06035504030c0753656564204341 name.der && seed 3 name.der name
hex a41430123110300e06035504030c0753656564204341 dn.der && seed 4 dn.der general-name-directory
hex 8609687474703a2f2f612f uri.der && seed 4 uri.der general-name-uri
hex 300d06092a864886f70d01010b0500 alg.der && seed 5 alg.der algorithm-sha256-rsa
hex 300b06092b0601050507300101 acceptable.der && seed 7 acceptable.der acceptable-responses
hex 303930123110300e06035504030c07536565642043413023302106082b060105050730018615687474703a2f2f3132372e302e302e312f6f637370 \
  sl.der && seed 8 sl.der service-locator
hex 3011180f32303235303130323033303430355a hist.der && seed 10 hist.der historical-request
hex 3000 hist0.der && seed 10 hist0.der historical-request-empty
hex 3026a00c160a687474703a2f2f612f63a103020107a211180f32303235303130323033303430355a crlid.der
seed 11 crlid.der crl-id
hex 180f32303235303130323033303430355a cutoff.der && seed 12 cutoff.der archive-cutoff
hex 181332303235303130323033303430352e3132355a cutoff2.der && seed 12 cutoff2.der archive-cutoff-fraction

# Revocation: a two-byte length, a certificate, then a CRL of its issuer
# listing it (DER and PEM): the test PKI's revoked leaf and the CRL that
# `openssl ca` made for it.
rm -rf "${out:?}/revocation"; mkdir -p "$out/revocation"
rev_seed() {
  local n; n=$(stat -c %s data/leaf-revoked.der)
  { printf "\\x$(printf %02x $((n >> 8)))\\x$(printf %02x $((n & 255)))"; cat data/leaf-revoked.der "$1"; } \
    > "$out/revocation/$2"
}
rev_seed data/intermediate-ca.crl.der leaf-and-crl
rev_seed data/intermediate-ca.crl.pem leaf-and-crl-pem
# Whole messages for the DER walker, with the primitive types it reads
# (BOOLEAN, UTCTime across the century pivot, a long-form length).
for d in der cert_context; do rm -rf "${out:?}/$d"; mkdir -p "$out/$d"; done
cp "$out/certificate/ca.der" "$out/request/signed-two.der" "$out/response/revoked-by-key.der" "$out/der/"
hex "308201130101000101ff170d3439313233313233353935395a170d3530303130313030303030305a0481ec$(printf '00%.0s' $(seq 1 236))" "$out/der/primitives.der"
# Certificates as DER and as PEM (plain and with trust settings), and a name.
cp "$out/certificate/"*.der "$out/cert_context/"
openssl x509 -inform DER -in "$out/certificate/leaf.der" -out "$out/cert_context/leaf.pem"
openssl x509 -inform DER -in "$out/certificate/ca.der" -trustout -addtrust serverAuth -out "$out/cert_context/ca-trusted.pem"
cp name.der "$out/cert_context/name.der"
# Names for the subject hash: the usual form it hashes itself, and the
# forms it leaves to OpenSSL (a BMPString, a multi-valued RDN).
rm -rf "${out:?}/name_hash"; mkdir -p "$out/name_hash"
cp name.der "$out/name_hash/usual.der"
hex 301d311b3019060355040a1312202051756f72766578202054455354092020 "$out/name_hash/spaces.der"
hex 300f310d300b06035504031e040041042a "$out/name_hash/bmp.der"
hex 301931173008060355040313015a300b060355040a130462202041 "$out/name_hash/multi-valued.der"
# Public keys as certificates bring them: RSA and EC, and GOST R 34.10-2012
# keys of every parameter set the GOST engine knows (where it is installed).
rm -rf "${out:?}/public_key"; mkdir -p "$out/public_key"
spki() { openssl x509 "${@:3}" -in "$1" -noout -pubkey | openssl pkey "${@:3}" -pubin -outform DER -out "$out/public_key/$2"; }
spki data/leaf-rsa.pem rsa.der
spki data/leaf-ec.pem ec-p256.der
if bash "$here/../../tests/pki/make-gost2012-pki.sh" "$tmp/gost" http://127.0.0.1:9 >/dev/null 2>&1; then
  for set in TCA TCB TCC TCD A B C XA XB; do spki "gost/g256-ca-$set.pem" "gost2012-256-$set.der" -engine gost; done
  for set in A B C; do spki "gost/g512-ca-$set.pem" "gost2012-512-$set.der" -engine gost; done
fi
# Requests signed by `openssl ocsp`: with the signer carried, its chain
# carried (-sign_other), nothing carried (-no_certs), and one unsigned.
rm -rf "${out:?}/request_verify"; mkdir -p "$out/request_verify"
bash "$here/../../tests/pki/make-requestor-pki.sh" "$tmp/requestor" >/dev/null 2>&1
for f in signed signed-chain signed-nocerts unsigned; do cp "requestor/$f.der" "$out/request_verify/$f.der"; done
# The page model shows both kinds of message: the requests and responses
# above, signed and not, wrapped and bare.
rm -rf "${out:?}/page_model"; mkdir -p "$out/page_model"
cp "$out"/response_import/*.der "$out"/request/*.der "$out"/request_verify/*.der "$out/page_model/"
