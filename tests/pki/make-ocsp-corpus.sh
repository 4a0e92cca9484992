#!/usr/bin/env bash
# Builds the response test corpus: requests made by `openssl ocsp` and the
# answers of a real `openssl ocsp` responder (index file, no network), over
# the PKI of make-revocation-pki.sh.
#
#   tests/pki/make-ocsp-corpus.sh PKIDIR DEADURL
#
# PKIDIR holds the PKI already; the corpus goes to PKIDIR/ocsp/. DEADURL is a
# loopback URL nobody answers (the CRL source of resp-offline).
#
# Extra certificates made here (PKIDIR/NAME.pem, .der), key ee.key:
#   resp-offline       by inter-ca: OCSPSigning; CDP DEADURL/inter.crl
#   resp-ordinary      by inter-ca: OCSPSigning, digitalSignature; no CDP, no
#                      id-pkix-ocsp-nocheck (as an ordinary responder is made)
#
# Index files: index-inter.txt (leaf-good, leaf-fallback good; leaf-revoked
# revoked 2024-01-02 03:04:05 keyCompromise; leaf-nocdp is not listed, so it
# is unknown).
#
# Corpus (ocsp/req-NAME.der and ocsp/resp-NAME.der; a request file only where
# a test needs it):
#   good          leaf-good by resp-delegated, nonce, -ndays 1
#   revoked       leaf-revoked by resp-delegated, no nonce
#   unknown       leaf-nocdp by resp-delegated
#   multi         request leaf-good, leaf-fallback; answer made for the
#                 request in the other order (no nonce)
#   bykey         leaf-good by resp-delegated, -resp_key_id
#   nocerts       leaf-good by resp-delegated, -resp_no_certs
#   rother        leaf-good by resp-delegated, -rother other-ca and resp-other
#   noeku         leaf-good by resp-noeku
#   nocheck       leaf-good by resp-nocheck
#   other         leaf-good by resp-other (issued by another CA)
#   expired       leaf-good by resp-expired
#   underrevoked  leaf-good by resp-under-revoked (its CA is revoked)
#   offline       leaf-good by resp-offline (its CRL cannot be fetched)
#   ordinary ordinary-revoked ordinary-unknown
#                 leaf-good, leaf-revoked, leaf-nocdp by resp-ordinary
#   ca            leaf-good by inter-ca itself, -nmin 5
#   root-good     inter-ca by root-ca itself (index-root.txt), nonce
#   root-revoked  revoked-ca by root-ca (cACompromise)
#   root-unknown  other-ca by root-ca (not in index-root.txt)
#   root-nocerts  inter-ca by root-ca itself, -resp_no_certs, -ndays 1 (the
#                 request of root-good, nonce and all)
# Responses of root-ca itself involve no revocation check: its chain is the
# root alone.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PKIDIR DEADURL" >&2
    exit 2
fi
cd "$1"
DEAD=$2
export OPENSSL_CONF=/dev/null
mkdir -p ocsp

cat >ocsp/offline.ext <<EOT
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
crlDistributionPoints = URI:$DEAD/inter.crl
EOT
openssl req -new -key ee.key -subj "/O=Quorvex Test/CN=Offline Responder" -out ocsp/offline.csr
openssl x509 -req -in ocsp/offline.csr -CA inter-ca.pem -CAkey inter-ca.key -set_serial 0x5001 -days 3650 \
    -sha256 -extfile ocsp/offline.ext -out resp-offline.pem 2>/dev/null
openssl x509 -in resp-offline.pem -outform DER -out resp-offline.der
cat >ocsp/ordinary.ext <<EOT
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
EOT
openssl req -new -key ee.key -subj "/O=Quorvex Test/CN=Ordinary Responder" -out ocsp/ordinary.csr
openssl x509 -req -in ocsp/ordinary.csr -CA inter-ca.pem -CAkey inter-ca.key -set_serial 0x5002 -days 3650 \
    -sha256 -extfile ocsp/ordinary.ext -out resp-ordinary.pem 2>/dev/null
openssl x509 -in resp-ordinary.pem -outform DER -out resp-ordinary.der

# index line STATUS CERT [REVOCATION]
index_line() {
    local status=$1 cert=$2 rev=${3:-}
    local serial end subject
    serial=$(openssl x509 -in "$cert" -noout -serial | cut -d= -f2)
    end=$(date -u -d "$(openssl x509 -in "$cert" -noout -enddate | cut -d= -f2)" +%y%m%d%H%M%SZ)
    subject=$(openssl x509 -in "$cert" -noout -subject -nameopt compat | sed 's/^subject=//')
    printf '%s\t%s\t%s\t%s\tunknown\t%s\n' "$status" "$end" "$rev" "$serial" "$subject"
}
{
    index_line V leaf-good.pem
    index_line V leaf-fallback.pem
    index_line R leaf-revoked.pem 240102030405Z,keyCompromise
} >index-inter.txt

{
    index_line V inter-ca.pem
    index_line R revoked-ca.pem 240102030405Z,cACompromise
} >index-root.txt

req() {  # req NAME NONCE-OPTION CERT...
    local name=$1 nonce=$2
    shift 2
    local args=()
    for c in "$@"; do args+=(-cert "$c"); done
    openssl ocsp -issuer inter-ca.pem "${args[@]}" "$nonce" -reqout "ocsp/req-$name.der" >/dev/null
}
resp() {  # resp NAME REQUEST SIGNER KEY [options...]
    local name=$1 request=$2 signer=$3 key=$4
    shift 4
    openssl ocsp -index index-inter.txt -CA inter-ca.pem -rsigner "$signer.pem" -rkey "$key" \
        -reqin "ocsp/req-$request.der" -respout "ocsp/resp-$name.der" "$@" >/dev/null 2>&1
}

req good -nonce leaf-good.pem
req plain -no_nonce leaf-good.pem
req revoked -no_nonce leaf-revoked.pem
req unknown -no_nonce leaf-nocdp.pem
req multi -no_nonce leaf-good.pem leaf-fallback.pem
req multi-reversed -no_nonce leaf-fallback.pem leaf-good.pem

resp good good resp-delegated ee.key -ndays 1
resp revoked revoked resp-delegated ee.key
resp unknown unknown resp-delegated ee.key
resp multi multi-reversed resp-delegated ee.key
resp bykey plain resp-delegated ee.key -resp_key_id
resp nocerts plain resp-delegated ee.key -resp_no_certs
cat other-ca.pem resp-other.pem >ocsp/rother.pem
resp rother plain resp-delegated ee.key -rother ocsp/rother.pem
resp noeku plain resp-noeku ee.key
resp nocheck plain resp-nocheck ee.key
resp other plain resp-other ee.key
resp expired plain resp-expired ee.key
resp underrevoked plain resp-under-revoked ee.key
resp offline plain resp-offline ee.key
resp ca plain inter-ca inter-ca.key -nmin 5
resp ordinary plain resp-ordinary ee.key
resp ordinary-revoked revoked resp-ordinary ee.key
resp ordinary-unknown unknown resp-ordinary ee.key
openssl ocsp -issuer root-ca.pem -cert inter-ca.pem -nonce -reqout ocsp/req-root-good.der >/dev/null
openssl ocsp -issuer root-ca.pem -cert revoked-ca.pem -no_nonce -reqout ocsp/req-root-revoked.der >/dev/null
openssl ocsp -issuer root-ca.pem -cert other-ca.pem -no_nonce -reqout ocsp/req-root-unknown.der >/dev/null
for name in root-good root-revoked root-unknown; do
    openssl ocsp -index index-root.txt -CA root-ca.pem -rsigner root-ca.pem -rkey root-ca.key \
        -reqin "ocsp/req-$name.der" -respout "ocsp/resp-$name.der" >/dev/null 2>&1
done
openssl ocsp -index index-root.txt -CA root-ca.pem -rsigner root-ca.pem -rkey root-ca.key -resp_no_certs \
    -ndays 1 -reqin ocsp/req-root-good.der -respout ocsp/resp-root-nocerts.der >/dev/null 2>&1
rm -f ocsp/*.csr ocsp/*.ext ocsp/rother.pem
