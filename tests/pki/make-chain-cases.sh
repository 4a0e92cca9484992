#!/usr/bin/env bash
# Builds small PKIs, one per folder, for holding the chain engine against
# OpenSSL's X509_verify_cert, with the real openssl program.
#
#   tests/pki/make-chain-cases.sh OUTDIR
#
# Every case is a folder OUTDIR/CASE holding
#   leaf.pem        the certificate whose chain is built
#   anchors.pem     the trust anchors (may be empty)
#   untrusted.pem   the other certificates the builder may use (may be empty)
# All certificates are valid from now on for ten years, except those made
# "short" (one day): the cases are judged thirty days from now, so a short
# certificate is expired then while the rest are not.
#
# Cases (the chain of leaf.pem; "R" a root, "I" an intermediate):
#   good                  R -> I -> leaf
#   expired-leaf          the leaf short
#   expired-intermediate  I short
#   expired-root          R short
#   badsig-leaf           leaf signature byte flipped
#   badsig-intermediate   I signature byte flipped
#   badsig-root           R self-signature byte flipped
#   untrusted-root        R among the untrusted, no anchors
#   missing-root          R nowhere
#   ca-false              I with CA:FALSE
#   no-basic-constraints  I a v3 certificate without basicConstraints
#   ku-no-certsign        I with keyUsage digitalSignature only
#   ku-certsign-only      I with keyUsage keyCertSign only
#   ku-crlsign-only       I with keyUsage cRLSign only
#   critical-unknown      the leaf with a critical extension nobody knows
#   loop                  the leaf under A; A and B issued each other; no root
#   cross-certified       leaf -> I -> R2, R2 also cross-signed by the anchor R1
#   twins-no-keyid        two intermediates of one name without key
#                         identifiers, the second one the real issuer
#   v1-intermediate       I a version 1 certificate (no extensions)
#   v1-root               R a version 1 certificate as the anchor
#   pathlen0-leaf         I pathLenConstraint 0 issuing the leaf
#   pathlen0-subca        I pathLenConstraint 0 issuing a sub-CA issuing the leaf
#   pathlen0-rollover     I pathLenConstraint 0, then I's self-issued new-key
#                         certificate, then the leaf
#   nc-permitted-ok       I permits DNS example.com (critical); leaf www.example.com
#   nc-permitted-bad      the same; leaf SAN www.evil.test
#   nc-noncritical-bad    the same constraint not critical; leaf SAN www.evil.test
#   nc-excluded           I excludes DNS bad.example.com; leaf host.bad.example.com
#   nc-cn-bad             I permits DNS example.com; leaf without SAN, CN www.evil.test
#   weak-md5              the leaf signed md5WithRSAEncryption
#   weak-rsa512           I with a 512-bit RSA key signs the leaf
#   sha1-leaf             the leaf signed ecdsa-with-SHA1
#   name-forms            the leaf's issuer name is a PrintableString "Name CA";
#                         I's subject is the UTF8String "name  ca" (same key)
#   deep                  twenty intermediates between R and the leaf
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
mkdir -p "$1"
cd "$1"
OUT=$(pwd)
export OPENSSL_CONF=/dev/null

K=$OUT/.keys
mkdir -p "$K"
ec() { [ -f "$K/$1.key" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$K/$1.key"; }
rsa() { [ -f "$K/$1.key" ] || openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$K/$1.key" 2>/dev/null; }
for k in root root2 inter inter2 sub leaf a b new; do ec $k; done
rsa rsa2048 2048
rsa rsa512 512

printf '[req]\nstring_mask=default\ndistinguished_name=dn\n[dn]\n' >"$K/printable.cnf"

KEYID=(-addext subjectKeyIdentifier=hash -addext authorityKeyIdentifier=keyid)
ca_ext() { echo "-addext basicConstraints=critical,CA:TRUE${1:+,pathlen:$1} -addext keyUsage=critical,keyCertSign,cRLSign"; }
LEAF_EXT=(-addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature)

# cert DIR NAME KEY SUBJECT ISSUER DAYS [openssl req options...]
# ISSUER is "self" or the NAME of a certificate made before in DIR; the key
# used is the one that certificate was made with.
cert() {
    local dir=$1 name=$2 key=$3 subj=$4 issuer=$5 days=$6
    shift 6
    local ca=()
    if [ "$issuer" != self ]; then
        ca=(-CA "$dir/$issuer.pem" -CAkey "$K/$(cat "$dir/$issuer.keyname").key")
    fi
    openssl req -new -x509 -key "$K/$key.key" -subj "$subj" -days "$days" -set_serial "0x$(openssl rand -hex 8)" \
        "${ca[@]}" "$@" -out "$dir/$name.pem"
    echo "$key" >"$dir/$name.keyname"
}

# flip DIR NAME: a copy of NAME with one byte of its signature changed.
flip() {
    local der=$1/$2.der
    openssl x509 -in "$1/$2.pem" -outform DER -out "$der"
    local size
    size=$(stat -c %s "$der")
    local pos=$((size - 8))
    local byte
    byte=$(od -An -tu1 -j "$pos" -N1 "$der" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$der" bs=1 seek="$pos" conv=notrunc status=none
    openssl x509 -inform DER -in "$der" -out "$1/$2.pem"
    rm -f "$der"
}

# finish DIR LEAF "ANCHORS..." "UNTRUSTED..."
finish() {
    local dir=$1
    cp "$dir/$2.pem" "$dir/leaf.pem"
    : >"$dir/anchors.pem"
    : >"$dir/untrusted.pem"
    local n
    for n in $3; do cat "$dir/$n.pem" >>"$dir/anchors.pem"; done
    for n in $4; do cat "$dir/$n.pem" >>"$dir/untrusted.pem"; done
    rm -f "$dir"/*.keyname
}

# A plain hierarchy R -> I -> L in DIR, with per-certificate days and
# extra options for I and L.
plain() {
    local dir=$1 rdays=${2:-3650} idays=${3:-3650} ldays=${4:-3650}
    mkdir -p "$dir"
    cert "$dir" R root "/CN=Case Root" self "$rdays" $(ca_ext) "${KEYID[@]}"
    cert "$dir" I inter "/CN=Case Intermediate" R "$idays" ${I_EXT:-$(ca_ext)} "${KEYID[@]}"
    cert "$dir" L leaf "/CN=leaf.example.com" I "$ldays" "${LEAF_EXT[@]}" "${KEYID[@]}" ${L_EXT:-}
}

case_good() { plain good; finish good L R I; }
case_expired() {
    plain expired-leaf 3650 3650 1; finish expired-leaf L R I
    plain expired-intermediate 3650 1 3650; finish expired-intermediate L R I
    plain expired-root 1 3650 3650; finish expired-root L R I
}
case_badsig() {
    plain badsig-leaf; flip badsig-leaf L; finish badsig-leaf L R I
    plain badsig-intermediate; flip badsig-intermediate I; finish badsig-intermediate L R I
    plain badsig-root; flip badsig-root R; finish badsig-root L R I
}
case_trust() {
    plain untrusted-root; finish untrusted-root L "" "I R"
    plain missing-root; finish missing-root L "" I
}
case_ca() {
    I_EXT="-addext basicConstraints=critical,CA:FALSE" plain ca-false; finish ca-false L R I
    I_EXT="-addext keyUsage=critical,keyCertSign" plain no-basic-constraints; finish no-basic-constraints L R I
    I_EXT="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,digitalSignature" plain ku-no-certsign
    finish ku-no-certsign L R I
    I_EXT="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" plain ku-certsign-only
    finish ku-certsign-only L R I
    I_EXT="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,cRLSign" plain ku-crlsign-only
    finish ku-crlsign-only L R I
    L_EXT="-addext 1.3.6.1.4.1.55555.1=critical,DER:0500" plain critical-unknown; finish critical-unknown L R I
}
case_paths() {
    local d=loop
    mkdir -p $d
    cert $d A0 a "/CN=Loop A" self 3650 $(ca_ext)
    cert $d B0 b "/CN=Loop B" self 3650 $(ca_ext)
    cert $d A a "/CN=Loop A" B0 3650 $(ca_ext) "${KEYID[@]}"
    cert $d B b "/CN=Loop B" A0 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" A 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L "" "A B"

    d=cross-certified
    mkdir -p $d
    cert $d R1 root "/CN=Cross Root One" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d R2 root2 "/CN=Cross Root Two" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d X root2 "/CN=Cross Root Two" R1 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/CN=Cross Intermediate" R2 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" I 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R1 "I R2 X"

    d=twins-no-keyid
    mkdir -p $d
    cert $d R root "/CN=Twin Root" self 3650 $(ca_ext)
    cert $d T1 inter "/CN=Twin CA" R 3650 $(ca_ext)
    cert $d T2 inter2 "/CN=Twin CA" R 3650 $(ca_ext)
    cert $d L leaf "/CN=leaf.example.com" T2 3650 "${LEAF_EXT[@]}"
    finish $d L R "T1 T2"

    d=v1-intermediate
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/CN=V1 Intermediate" R 3650
    cert $d L leaf "/CN=leaf.example.com" I 3650 "${LEAF_EXT[@]}"
    finish $d L R I

    d=v1-root
    mkdir -p $d
    cert $d R root "/CN=V1 Root" self 3650
    cert $d I inter "/CN=Case Intermediate" R 3650 $(ca_ext) -addext subjectKeyIdentifier=hash
    cert $d L leaf "/CN=leaf.example.com" I 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R I

    I_EXT="$(ca_ext 0)" plain pathlen0-leaf; finish pathlen0-leaf L R I

    d=pathlen0-subca
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/CN=Case Intermediate" R 3650 $(ca_ext 0) "${KEYID[@]}"
    cert $d S sub "/CN=Case Sub CA" I 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" S 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R "I S"

    d=pathlen0-rollover
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/CN=Rollover CA" R 3650 $(ca_ext 0) "${KEYID[@]}"
    cert $d N new "/CN=Rollover CA" I 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" N 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R "I N"

    d=deep
    mkdir -p $d
    cert $d R root "/CN=Deep Root" self 3650 $(ca_ext) "${KEYID[@]}"
    local up=R names="" i
    for i in $(seq 1 20); do
        cert $d "D$i" inter "/CN=Deep $i" $up 3650 $(ca_ext) "${KEYID[@]}"
        up=D$i
        names="$names D$i"
    done
    cert $d L leaf "/CN=leaf.example.com" $up 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R "$names"
}
case_names() {
    local permit="-addext nameConstraints=critical,permitted;DNS:example.com"
    I_EXT="$(ca_ext) $permit" L_EXT="-addext subjectAltName=DNS:www.example.com" plain nc-permitted-ok
    finish nc-permitted-ok L R I
    I_EXT="$(ca_ext) $permit" L_EXT="-addext subjectAltName=DNS:www.evil.test" plain nc-permitted-bad
    finish nc-permitted-bad L R I
    I_EXT="$(ca_ext) -addext nameConstraints=permitted;DNS:example.com" \
        L_EXT="-addext subjectAltName=DNS:www.evil.test" plain nc-noncritical-bad
    finish nc-noncritical-bad L R I
    I_EXT="$(ca_ext) -addext nameConstraints=excluded;DNS:bad.example.com" \
        L_EXT="-addext subjectAltName=DNS:host.bad.example.com" plain nc-excluded
    finish nc-excluded L R I

    local d=nc-cn-bad
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/CN=Case Intermediate" R 3650 $(ca_ext) $permit "${KEYID[@]}"
    cert $d L leaf "/CN=www.evil.test" I 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R I

    d=name-forms
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d P inter "/O=Quorvex Test/CN=Name CA" R 3650 -config "$K/printable.cnf" $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/O=quorvex test/CN=name  ca" R 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" P 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R I
}
case_weak() {
    local d=weak-md5
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I rsa2048 "/CN=Case RSA Intermediate" R 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" I 3650 -md5 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R I

    d=weak-rsa512
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I rsa512 "/CN=Case Short Key CA" R 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" I 3650 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R I

    d=sha1-leaf
    mkdir -p $d
    cert $d R root "/CN=Case Root" self 3650 $(ca_ext) "${KEYID[@]}"
    cert $d I inter "/CN=Case Intermediate" R 3650 $(ca_ext) "${KEYID[@]}"
    cert $d L leaf "/CN=leaf.example.com" I 3650 -sha1 "${LEAF_EXT[@]}" "${KEYID[@]}"
    finish $d L R I
}

pids=()
for step in case_good case_expired case_badsig case_trust case_ca case_paths case_names case_weak; do
    $step &
    pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
rm -rf "$K"
exit $rc
