#!/usr/bin/env bash
# Builds the shared test PKI with the real openssl program.
#
#   tests/pki/make-pki.sh OUTDIR
#
# Every certificate is written as NAME.pem and NAME.der, every private key as
# NAME.key (PEM, PKCS#8) and NAME.key.der. Keys are reused where the tests do
# not care which key a certificate carries, so the whole run stays fast.
#
# Certificates (NAME):
#   root-ca               self-signed RSA root CA, "Quorvex Test Root CA"
#   intermediate-ca       RSA CA issued by root-ca, "Quorvex Test Intermediate CA"
#   leaf-rsa              RSA leaf by intermediate-ca; AIA: one OCSP URI
#                         http://127.0.0.1:8888/ocsp + caIssuers
#                         http://127.0.0.1:8888/ca/intermediate-ca.der; CRL
#                         distribution point http://127.0.0.1:8888/crl/intermediate-ca.crl
#                         (listed as good in index.txt)
#   leaf-revoked          like leaf-rsa, a different serial; revoked in
#                         index.txt with reason keyCompromise
#   leaf-ec               EC P-256 leaf by intermediate-ca; AIA: two OCSP URIs
#                         http://127.0.0.1:8888/ocsp and http://127.0.0.1:8889/ocsp
#   leaf-noaia            EC leaf by intermediate-ca with neither AIA nor CDP
#   leaf-md5              RSA leaf by intermediate-ca signed md5WithRSAEncryption
#                         (left out when this openssl refuses MD5)
#   leaf-selfsigned       self-signed EC leaf (not a CA)
#   leaf-badsig           copy of leaf-rsa with one signature byte flipped
#   leaf-expired          EC leaf by intermediate-ca, valid 2000-01-01 .. 2001-01-01
#   leaf-lone             EC leaf issued by "Quorvex Stray CA", which is not shipped
#   leaf-v1               version 1 EC leaf by intermediate-ca: no extensions at all
#   leaf-highserial       EC leaf by intermediate-ca, serial 0xFF01 (its DER carries
#                         the sign byte: 00 FF 01); subjectAltName DNS:leaf-highserial.test,
#                         DNS:www.leaf-highserial.test; in no CA database
#   ocsp-responder        EC responder by intermediate-ca: extendedKeyUsage
#                         OCSPSigning + id-pkix-ocsp-nocheck
#   ocsp-responder-root   EC responder by root-ca, same extensions
#   ocsp-responder-rsa    RSA-2048 responder by intermediate-ca, same extensions
#   pss-ca                self-signed RSA-PSS CA, "Quorvex Test RSA-PSS CA", signed
#                         RSASSA-PSS with SHA-384 and a salt of 32 bytes
#   gost-ca, gost-leaf    GOST R 34.10-2001 (paramset A) CA and leaf signed with
#                         GOST R 34.11-94; only where `openssl engine gost` works
#
# Keys: root-ca, intermediate-ca, rsa-leaf (leaf-rsa, leaf-revoked, leaf-md5,
# leaf-badsig), ec-leaf (leaf-ec, leaf-noaia, leaf-selfsigned, leaf-expired,
# leaf-lone, leaf-v1, leaf-highserial), ocsp-responder (both EC responders),
# ocsp-responder-rsa, pss-ca (RSA-PSS), gost-ca, gost-leaf.
#
# Other files:
#   index.txt             openssl ca database of intermediate-ca (leaf-rsa good,
#                         leaf-revoked revoked, keyCompromise); usable with
#                         `openssl ocsp -index index.txt -CA intermediate-ca.pem`
#   intermediate-ca.crl   CRL of intermediate-ca (.pem and .der) listing leaf-revoked
#   chain.pem             intermediate-ca followed by root-ca
#   serials.txt           NAME SERIAL-HEX lines (the serial numbers set here)
#   ocsp/                 messages made by `openssl ocsp`, for benchmarks and
#                         fuzz seeds (a folder of their own, so that the main
#                         folder holds certificates, keys and the CRL only):
#     request.der         the request for leaf-rsa (SHA-1 CertID, nonce)
#     request-signed.der  a request for leaf-rsa and leaf-revoked signed with
#                         leaf-rsa's key, carrying leaf-rsa
#     response.der        ocsp-responder's answer to request.der from index.txt
#                         (good), its certificate embedded, responder ID by name
#     response-revoked.der  its answer to request-signed.der (one revoked), by key
#     response-rsa.der    ocsp-responder-rsa's answer to request.der (good), its
#                         certificate embedded, responder ID by name
#   gost.available        present only when the GOST files were made
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
OUT=$1
mkdir -p "$OUT"
cd "$OUT"
OUT=$(pwd)
WORK=$OUT/.work
rm -rf "$WORK"
mkdir -p "$WORK"
export OPENSSL_CONF=/dev/null   # no site configuration changes what we make

PORT=8888
URL=http://127.0.0.1:$PORT
DAYS=3650

key_rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
key_ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
key_pss() { openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# Independent steps run in the background; `settle` waits for all of them and
# fails when one failed.
jobs_started=()
bg() {
    "$@" &
    jobs_started+=($!)
}
settle() {
    local pid rc=0
    for pid in "${jobs_started[@]}"; do
        wait "$pid" || rc=1
    done
    jobs_started=()
    [ $rc -eq 0 ] || { echo "make-pki: a step failed" >&2; exit 1; }
}

# issue NAME KEY ISSUER SERIAL SUBJECT [extra req options...]: a certificate
# for KEY signed by ISSUER (subject and authority key identifiers are added
# by openssl itself).
issue() {
    local name=$1 key=$2 issuer=$3 serial=$4 subject=$5
    shift 5
    openssl req -new -x509 -key "$key.key" -CA "$issuer.pem" -CAkey "$issuer.key" -subj "$subject" \
        -set_serial "$serial" -days $DAYS -out "$name.pem" "$@"
}

CA_EXT=(-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
AIA_EXT=(-addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature,keyEncipherment"
    -addext "extendedKeyUsage=serverAuth,clientAuth"
    -addext "authorityInfoAccess=OCSP;URI:$URL/ocsp,caIssuers;URI:$URL/ca/intermediate-ca.der"
    -addext "crlDistributionPoints=URI:$URL/crl/intermediate-ca.crl")
EC_EXT=(-addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature"
    -addext "authorityInfoAccess=OCSP;URI:$URL/ocsp,OCSP;URI:http://127.0.0.1:8889/ocsp")
PLAIN_EXT=(-addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature")
RESPONDER_EXT=(-addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature"
    -addext "extendedKeyUsage=OCSPSigning" -addext "noCheck=ignored")

# Keys.
bg key_rsa root-ca
bg key_rsa intermediate-ca
bg key_rsa rsa-leaf
bg key_ec ec-leaf
bg key_ec ocsp-responder
bg key_rsa ocsp-responder-rsa
bg key_ec "$WORK/stray-ca"
bg key_pss pss-ca
settle

# CAs.
openssl req -new -x509 -key root-ca.key -subj "/C=US/O=Quorvex Test/CN=Quorvex Test Root CA" \
    -days 7300 -set_serial 0x01 -sha256 "${CA_EXT[@]}" -out root-ca.pem
bg issue intermediate-ca intermediate-ca root-ca 0x02 "/C=US/O=Quorvex Test/CN=Quorvex Test Intermediate CA" \
    -sha256 "${CA_EXT[@]}"
bg openssl req -new -x509 -key "$WORK/stray-ca.key" -subj "/O=Quorvex Test/CN=Quorvex Stray CA" -days $DAYS \
    -set_serial 0x03 "${CA_EXT[@]}" -out "$WORK/stray-ca.pem"
bg issue ocsp-responder-root ocsp-responder root-ca 0x2002 "/O=Quorvex Test/CN=Quorvex Test Root OCSP Responder" \
    -sha256 "${RESPONDER_EXT[@]}"
bg openssl req -new -x509 -key ec-leaf.key -subj "/O=Quorvex Test/CN=leaf-selfsigned.test" -days $DAYS \
    -set_serial 0x1006 -sha256 "${PLAIN_EXT[@]}" -out leaf-selfsigned.pem
bg openssl req -new -x509 -key pss-ca.key -subj "/O=Quorvex Test/CN=Quorvex Test RSA-PSS CA" -days $DAYS \
    -set_serial 0x4001 -sha384 -sigopt rsa_pss_saltlen:32 "${CA_EXT[@]}" -out pss-ca.pem
settle

# Leaves.
bg issue leaf-rsa rsa-leaf intermediate-ca 0x1001 "/O=Quorvex Test/CN=leaf-rsa.test" -sha256 "${AIA_EXT[@]}"
bg issue leaf-revoked rsa-leaf intermediate-ca 0x1002 "/O=Quorvex Test/CN=leaf-revoked.test" -sha256 "${AIA_EXT[@]}"
bg issue leaf-ec ec-leaf intermediate-ca 0x1003 "/O=Quorvex Test/CN=leaf-ec.test" -sha256 "${EC_EXT[@]}"
bg issue leaf-noaia ec-leaf intermediate-ca 0x1004 "/O=Quorvex Test/CN=leaf-noaia.test" -sha256 "${PLAIN_EXT[@]}"
bg issue "$WORK/leaf-lone" ec-leaf "$WORK/stray-ca" 0x1007 "/O=Quorvex Test/CN=leaf-lone.test" -sha256 "${PLAIN_EXT[@]}"
bg issue ocsp-responder ocsp-responder intermediate-ca 0x2001 "/O=Quorvex Test/CN=Quorvex Test OCSP Responder" \
    -sha256 "${RESPONDER_EXT[@]}"
bg issue ocsp-responder-rsa ocsp-responder-rsa intermediate-ca 0x2003 \
    "/O=Quorvex Test/CN=Quorvex Test RSA OCSP Responder" -sha256 "${RESPONDER_EXT[@]}"
md5_leaf() {
    if issue leaf-md5 rsa-leaf intermediate-ca 0x1005 "/O=Quorvex Test/CN=leaf-md5.test" -md5 "${PLAIN_EXT[@]}" \
        2>/dev/null && openssl x509 -in leaf-md5.pem -noout -text | grep -q md5WithRSAEncryption; then
        return 0
    fi
    rm -f leaf-md5.pem
    echo "make-pki: this openssl does not sign with MD5; leaf-md5 left out" >&2
}
bg md5_leaf
# A version 1 certificate: `x509 -req` without an extension file adds none
# here; fail rather than ship a v3 one where an openssl adds some by itself.
v1_leaf() {
    openssl req -new -key ec-leaf.key -subj "/O=Quorvex Test/CN=leaf-v1.test" -out "$WORK/leaf-v1.csr"
    openssl x509 -req -in "$WORK/leaf-v1.csr" -CA intermediate-ca.pem -CAkey intermediate-ca.key \
        -set_serial 0x1009 -days $DAYS -sha256 -out leaf-v1.pem 2>/dev/null
    openssl x509 -in leaf-v1.pem -noout -text | grep -q "Version: 1 (0x0)" \
        || { echo "make-pki: leaf-v1 came out other than version 1" >&2; return 1; }
}
bg v1_leaf
bg issue leaf-highserial ec-leaf intermediate-ca 0xFF01 "/O=Quorvex Test/CN=leaf-highserial.test" -sha256 \
    "${PLAIN_EXT[@]}" -addext "subjectAltName=DNS:leaf-highserial.test,DNS:www.leaf-highserial.test"
settle
mv "$WORK/leaf-lone.pem" leaf-lone.pem

# The openssl ca database of the intermediate: the expired leaf (which needs
# fixed dates, only `openssl ca` sets those), the good leaf, the revoked one
# and the CRL.
ca_database() {
mkdir -p "$WORK/ca"
: >"$WORK/ca/index.txt"
echo 1008 >"$WORK/ca/serial"
echo 01 >"$WORK/ca/crlnumber"
cat >"$WORK/ca.cnf" <<EOF
[ ca ]
default_ca = intermediate
[ intermediate ]
dir = $WORK/ca
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $OUT/intermediate-ca.pem
private_key = $OUT/intermediate-ca.key
default_md = sha256
default_days = $DAYS
default_crl_days = $DAYS
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
organizationName = optional
commonName = supplied
[ leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
openssl req -new -key ec-leaf.key -subj "/O=Quorvex Test/CN=leaf-expired.test" -out "$WORK/leaf-expired.csr"
openssl ca -batch -config "$WORK/ca.cnf" -notext -in "$WORK/leaf-expired.csr" -extensions leaf_ext \
    -startdate 20000101000000Z -enddate 20010101000000Z -out leaf-expired.pem 2>/dev/null
: >"$WORK/ca/index.txt"   # the expired leaf is not part of the OCSP database
openssl ca -config "$WORK/ca.cnf" -valid leaf-rsa.pem 2>/dev/null
openssl ca -config "$WORK/ca.cnf" -valid leaf-revoked.pem 2>/dev/null
openssl ca -config "$WORK/ca.cnf" -revoke leaf-revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config "$WORK/ca.cnf" -gencrl -out intermediate-ca.crl.pem 2>/dev/null
cp "$WORK/ca/index.txt" index.txt
openssl crl -in intermediate-ca.crl.pem -outform DER -out intermediate-ca.crl.der
}

# A certificate whose signature no longer matches: flip the last byte (inside
# the signature BIT STRING).
bad_signature() {
    openssl x509 -in leaf-rsa.pem -outform DER -out leaf-badsig.der
    local size last
    size=$(stat -c %s leaf-badsig.der)
    last=$(tail -c 1 leaf-badsig.der | od -An -tu1 | tr -d ' ')
    printf "\\$(printf '%03o' $((last ^ 0x5a)))" | dd of=leaf-badsig.der bs=1 seek=$((size - 1)) conv=notrunc status=none
    openssl x509 -inform DER -in leaf-badsig.der -out leaf-badsig.pem
}

# GOST, where the engine is installed.
gost() {
    openssl engine gost >/dev/null 2>&1 || return 0
    if openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out gost-ca.key >/dev/null 2>&1 \
        && openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out gost-leaf.key >/dev/null 2>&1 \
        && openssl req -engine gost -new -x509 -key gost-ca.key -md_gost94 -days $DAYS -set_serial 0x3001 \
            -subj "/O=Quorvex Test/CN=Quorvex Test GOST CA" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "subjectKeyIdentifier=hash" \
            -out gost-ca.pem >/dev/null 2>&1 \
        && issue gost-leaf gost-leaf gost-ca 0x3002 "/O=Quorvex Test/CN=gost-leaf.test" -engine gost -md_gost94 \
            "${PLAIN_EXT[@]}" >/dev/null 2>&1; then
        touch gost.available
    else
        rm -f gost-ca.key gost-leaf.key gost-ca.pem gost-leaf.pem
        echo "make-pki: the gost engine did not make certificates; GOST files left out" >&2
    fi
}
rm -f gost.available
bg ca_database
bg bad_signature
bg gost
settle

# DER twins and the chain bundle.
to_der() {
    local name=$1 engine=()
    case $name in gost-*) engine=(-engine gost) ;; esac
    case $name in
    *.key) openssl pkey "${engine[@]}" -in "$name" -outform DER -out "$name.der" 2>/dev/null ;;
    *) openssl x509 "${engine[@]}" -in "$name.pem" -outform DER -out "$name.der" 2>/dev/null ;;
    esac
}
for pem in *.pem; do
    name=${pem%.pem}
    case $name in *.crl | leaf-badsig) continue ;; esac
    bg to_der "$name"
done
for key in *.key; do
    bg to_der "$key"
done
settle
cat intermediate-ca.pem root-ca.pem >chain.pem

# Messages made by openssl itself from this PKI.
rm -rf ocsp
mkdir ocsp
openssl ocsp -issuer intermediate-ca.pem -cert leaf-rsa.pem -reqout ocsp/request.der >/dev/null
openssl ocsp -issuer intermediate-ca.pem -cert leaf-rsa.pem -cert leaf-revoked.pem -signer leaf-rsa.pem \
    -signkey rsa-leaf.key -reqout ocsp/request-signed.der >/dev/null
openssl ocsp -index index.txt -rsigner ocsp-responder.pem -rkey ocsp-responder.key -CA intermediate-ca.pem \
    -reqin ocsp/request.der -respout ocsp/response.der -ndays 7 >/dev/null 2>&1
openssl ocsp -index index.txt -rsigner ocsp-responder.pem -rkey ocsp-responder.key -CA intermediate-ca.pem \
    -reqin ocsp/request-signed.der -respout ocsp/response-revoked.der -resp_key_id -ndays 7 >/dev/null 2>&1
openssl ocsp -index index.txt -rsigner ocsp-responder-rsa.pem -rkey ocsp-responder-rsa.key -CA intermediate-ca.pem \
    -reqin ocsp/request.der -respout ocsp/response-rsa.der -ndays 7 >/dev/null 2>&1
cat >serials.txt <<EOF
root-ca 01
intermediate-ca 02
leaf-rsa 1001
leaf-revoked 1002
leaf-ec 1003
leaf-noaia 1004
leaf-md5 1005
leaf-selfsigned 1006
leaf-lone 1007
leaf-expired 1008
leaf-v1 1009
leaf-highserial FF01
leaf-badsig 1001
ocsp-responder 2001
ocsp-responder-root 2002
ocsp-responder-rsa 2003
gost-ca 3001
gost-leaf 3002
pss-ca 4001
EOF
rm -rf "$WORK"
