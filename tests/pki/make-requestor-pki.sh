#!/usr/bin/env bash
# Builds the PKI of the signed-request tests with the real openssl program,
# and requests signed by `openssl ocsp` with its certificates.
#
#   tests/pki/make-requestor-pki.sh OUTDIR
#
# Certificates are NAME.pem and NAME.der, keys NAME.key. None names a CRL
# distribution point or an OCSP responder: revocation comes from the CRLs
# given beside them.
#
#   root            self-signed EC root CA "Requestor Test Root"
#   inter           EC CA by root
#   req-good        RSA-2048 requestor by inter, keyUsage digitalSignature
#   req-revoked     by inter, revoked (keyCompromise) on inter.crl
#   req-noku        by inter, keyUsage keyEncipherment only
#   req-expired     by inter, valid 2000-01-01 .. 2001-01-01
#   req-stray       self-signed EC requestor (a root nobody trusts)
#   req-rsa512      by inter, its own 512-bit RSA key (too weak to trust)
#   target          the certificate the requests ask about, by inter
#
#   root.crl inter.crl   DER CRLs of root (empty) and inter (req-revoked);
#                        root-crl.pem and inter-crl.pem the same in PEM
#   chain.pem            inter then root
#   bundle.pem           inter and both CRLs (PEM): what a requestor's chain
#                        needs besides its root
#
# Requests (openssl ocsp -issuer inter.pem -cert target.pem -reqout F):
#   unsigned.der         not signed, with a nonce
#   signed.der           -signer req-good -signkey: carries req-good
#   signed-nocerts.der   the same with -no_certs: carries nothing
#   signed-chain.der     -sign_other chain.pem: carries req-good, inter, root
#   signed-revoked.der signed-noku.der signed-expired.der signed-stray.der
#   signed-rsa512.der
#                        signed by those requestors, carrying their certificate
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
mkdir -p "$1"
cd "$1"
export OPENSSL_CONF=/dev/null
DAYS=3650

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

ec_key root
openssl req -new -x509 -key root.key -subj "/CN=Requestor Test Root" -days $DAYS -set_serial 1 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem
ec_key inter
openssl req -new -x509 -key inter.key -CA root.pem -CAkey root.key -subj "/CN=Requestor Test Inter" \
    -days $DAYS -set_serial 2 -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out inter.pem

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out req-good.key 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out req-rsa512.key 2>/dev/null
for k in req-revoked req-noku req-expired req-stray target; do ec_key $k; done

leaf() {
    local name=$1 serial=$2 usage=$3
    shift 3
    openssl req -new -x509 -key "$name.key" -CA inter.pem -CAkey inter.key -subj "/CN=$name/O=Quorvex Requestors" \
        -set_serial "$serial" -addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,$usage" \
        -out "$name.pem" "$@"
}
leaf req-good 10 digitalSignature -days $DAYS
leaf req-revoked 11 digitalSignature -days $DAYS
leaf req-noku 12 keyEncipherment -days $DAYS
leaf target 14 digitalSignature -days $DAYS
leaf req-rsa512 15 digitalSignature -days $DAYS
# Fixed validity in the past: openssl x509 -not_before/-not_after is newer
# than Debian 12's openssl, so the CA command sets the dates.
openssl req -new -key req-expired.key -subj "/CN=req-expired/O=Quorvex Requestors" -out .expired.csr
openssl req -new -x509 -key req-stray.key -subj "/CN=req-stray/O=Quorvex Requestors" -days $DAYS \
    -addext "keyUsage=critical,digitalSignature,keyCertSign" -out req-stray.pem

# A CA database per CA for the CRLs (and the expired certificate's dates).
ca_conf() {
    local ca=$1
    mkdir -p ".ca-$ca"
    : >".ca-$ca/index.txt"
    echo 01 >".ca-$ca/crlnumber"
    cat >".ca-$ca/ca.cnf" <<CNF
[ca]
default_ca = the_ca
[the_ca]
dir = .ca-$ca
database = \$dir/index.txt
new_certs_dir = \$dir
certificate = $ca.pem
private_key = $ca.key
serial = \$dir/serial
crlnumber = \$dir/crlnumber
default_md = sha256
default_crl_days = $DAYS
policy = any
unique_subject = no
[any]
commonName = supplied
organizationName = optional
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
CNF
    echo 0D >".ca-$ca/serial"
}
ca_conf root
ca_conf inter
openssl ca -batch -config .ca-inter/ca.cnf -in .expired.csr -startdate 20000101000000Z -enddate 20010101000000Z \
    -extensions leaf_ext -notext -out req-expired.pem 2>/dev/null
openssl ca -config .ca-inter/ca.cnf -valid req-revoked.pem 2>/dev/null
openssl ca -config .ca-inter/ca.cnf -revoke req-revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config .ca-inter/ca.cnf -gencrl -out .inter.crl.pem 2>/dev/null
openssl ca -config .ca-root/ca.cnf -gencrl -out .root.crl.pem 2>/dev/null
openssl crl -in .inter.crl.pem -outform DER -out inter.crl
openssl crl -in .root.crl.pem -outform DER -out root.crl
cp .inter.crl.pem inter-crl.pem
cp .root.crl.pem root-crl.pem
cat inter.pem root.pem >chain.pem
cat inter.pem inter-crl.pem root-crl.pem >bundle.pem

for pem in *.pem; do
    case $pem in chain.pem | bundle.pem | *-crl.pem) continue ;; esac
    openssl x509 -in "$pem" -outform DER -out "${pem%.pem}.der"
done

ask=(-issuer inter.pem -cert target.pem)
openssl ocsp "${ask[@]}" -reqout unsigned.der >/dev/null
openssl ocsp "${ask[@]}" -signer req-good.pem -signkey req-good.key -reqout signed.der >/dev/null
openssl ocsp "${ask[@]}" -signer req-good.pem -signkey req-good.key -no_certs -reqout signed-nocerts.der >/dev/null
openssl ocsp "${ask[@]}" -signer req-good.pem -signkey req-good.key -sign_other chain.pem \
    -reqout signed-chain.der >/dev/null
for who in revoked noku expired stray rsa512; do
    openssl ocsp "${ask[@]}" -signer req-$who.pem -signkey req-$who.key -reqout signed-$who.der >/dev/null
done
rm -rf .ca-root .ca-inter .expired.csr .inter.crl.pem .root.crl.pem
