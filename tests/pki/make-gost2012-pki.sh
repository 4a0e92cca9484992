#!/usr/bin/env bash
# Builds a GOST R 34.10-2012 PKI with the real openssl program and the GOST
# engine, as Russian CAs issue them today: certificates, CRLs and OCSP
# responders signed with GOST R 34.10-2012 over GOST R 34.11-2012
# (Streebog), keys of 256 and 512 bits.
#
#   tests/pki/make-gost2012-pki.sh OUTDIR BASEURL
#
# BASEURL is where a test serves OUTDIR/crl/ (http://127.0.0.1:PORT); the
# leaves' CRL distribution points and OCSP addresses name it. Exits 3 when
# the GOST engine is not installed (libengine-gost-openssl), so a caller can
# tell a missing package from a failure.
#
# Every certificate is NAME.pem and NAME.der, every key NAME.key (PEM).
#   g256-root          self-signed, 256-bit key (tc26 paramSetA), Streebog-256
#   g512-inter         CA by g256-root, 512-bit key (tc26 paramset A); CDP BASE/crl/root.crl
#   g256-leaf          by g512-inter, 256-bit key (CryptoPro paramset A), signed with
#                      Streebog-512; CDP BASE/crl/inter.crl, OCSP BASE/ocsp
#   g512-leaf          by g512-inter, 512-bit key (tc26 paramset B)
#   g256-revoked       like g256-leaf, revoked (keyCompromise) on inter.crl
#   g256-resp          delegated responder by g512-inter: OCSPSigning + nocheck, 256-bit key
#   g512-resp          delegated responder by g512-inter: OCSPSigning + nocheck, 512-bit key
#   rsa-root           self-signed RSA-2048 root (SHA-256)
#   mixed-inter        GOST 2012-256 CA by rsa-root (signed sha256WithRSA)
#   mixed-leaf         GOST 2012-256 leaf by mixed-inter (Streebog-256)
#   g256-ca-<SET>      self-signed 256-bit CAs, one per parameter set the engine
#                      knows: TCA TCB TCC TCD (tc26 paramSetA-D) and the CryptoPro
#                      sets A B C XA XB; and g512-ca-<SET> for the 512-bit sets
#                      A B C (tc26)
#   index.txt          openssl ca database of g512-inter (leaves good, g256-revoked revoked),
#                      for `openssl ocsp -index index.txt -CA g512-inter.pem`
#   crl/inter.crl      g512-inter's CRL (DER, Streebog-512) listing g256-revoked
#   crl/root.crl       g256-root's CRL (DER, Streebog-256), empty
#   chain.pem          g512-inter then g256-root
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 OUTDIR BASEURL" >&2
    exit 2
fi
openssl engine gost >/dev/null 2>&1 || { echo "make-gost2012-pki: the GOST engine is not installed" >&2; exit 3; }
mkdir -p "$1"
cd "$1"
OUT=$(pwd)
BASE=$2
WORK=$OUT/.work
rm -rf "$WORK" crl
mkdir -p "$WORK/ca" crl
export OPENSSL_CONF=/dev/null
E=(-engine gost)
DAYS=3650

key() { openssl genpkey "${E[@]}" -algorithm "$2" -pkeyopt "paramset:$3" -out "$1.key" 2>/dev/null; }

CA_EXT=(-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
LEAF_EXT=(-addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature"
    -addext "authorityInfoAccess=OCSP;URI:$BASE/ocsp" -addext "crlDistributionPoints=URI:$BASE/crl/inter.crl")
RESP_EXT=(-addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature"
    -addext "extendedKeyUsage=OCSPSigning" -addext "noCheck=ignored")

# issue NAME KEY ISSUER SERIAL SUBJECT MD [extra req options...]
issue() {
    local name=$1 key=$2 issuer=$3 serial=$4 subject=$5 md=$6
    shift 6
    openssl req "${E[@]}" -new -x509 -key "$key.key" -CA "$issuer.pem" -CAkey "$issuer.key" -subj "$subject" \
        -set_serial "$serial" -days $DAYS "-$md" -out "$name.pem" "$@" 2>/dev/null
}
selfsigned() {
    local name=$1 serial=$2 subject=$3 md=$4
    openssl req "${E[@]}" -new -x509 -key "$name.key" -subj "$subject" -set_serial "$serial" -days $DAYS \
        "-$md" "${CA_EXT[@]}" -out "$name.pem" 2>/dev/null
}

key g256-root gost2012_256 TCA
key g512-inter gost2012_512 A
key g256-leaf gost2012_256 XA
key g512-leaf gost2012_512 B
key g256-resp gost2012_256 B
key g512-resp gost2012_512 C
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-root.key 2>/dev/null
key mixed-inter gost2012_256 C
key mixed-leaf gost2012_256 A

selfsigned g256-root 0x01 "/O=Quorvex Test/CN=Quorvex GOST 2012 Root" md_gost12_256
issue g512-inter g512-inter g256-root 0x02 "/O=Quorvex Test/CN=Quorvex GOST 2012 Intermediate" md_gost12_256 \
    "${CA_EXT[@]}" -addext "crlDistributionPoints=URI:$BASE/crl/root.crl"
openssl req -new -x509 -key rsa-root.key -subj "/O=Quorvex Test/CN=Quorvex RSA Root over GOST" -set_serial 0x10 \
    -days $DAYS -sha256 "${CA_EXT[@]}" -out rsa-root.pem
issue mixed-inter mixed-inter rsa-root 0x11 "/O=Quorvex Test/CN=Quorvex GOST CA under RSA" sha256 "${CA_EXT[@]}"
issue mixed-leaf mixed-leaf mixed-inter 0x12 "/O=Quorvex Test/CN=mixed-leaf.test" md_gost12_256 \
    -addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature"

# The leaves and responders go through `openssl ca`, so that its database
# serves the responder and the CRL.
cat >"$WORK/ca.cnf" <<EOF
[ ca ]
default_ca = inter
[ inter ]
dir = $WORK/ca
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $OUT/g512-inter.pem
private_key = $OUT/g512-inter.key
default_md = md_gost12_512
default_days = $DAYS
default_crl_days = 3000
policy = any
unique_subject = no
copy_extensions = copy
[ any ]
commonName = supplied
organizationName = optional
EOF
: >"$WORK/ca/index.txt"
echo 1001 >"$WORK/ca/serial"
echo 01 >"$WORK/ca/crlnumber"
by_ca() {
    local name=$1 key=$2 subject=$3
    shift 3
    openssl req "${E[@]}" -new -key "$key.key" -subj "$subject" -out "$WORK/$name.csr" "$@" 2>/dev/null
    openssl ca "${E[@]}" -batch -config "$WORK/ca.cnf" -notext -in "$WORK/$name.csr" -out "$name.pem" 2>/dev/null
}
by_ca g256-leaf g256-leaf "/O=Quorvex Test/CN=g256-leaf.test" "${LEAF_EXT[@]}"
by_ca g512-leaf g512-leaf "/O=Quorvex Test/CN=g512-leaf.test" "${LEAF_EXT[@]}"
by_ca g256-revoked g256-leaf "/O=Quorvex Test/CN=g256-revoked.test" "${LEAF_EXT[@]}"
by_ca g256-resp g256-resp "/O=Quorvex Test/CN=Quorvex GOST 2012-256 Responder" "${RESP_EXT[@]}"
by_ca g512-resp g512-resp "/O=Quorvex Test/CN=Quorvex GOST 2012-512 Responder" "${RESP_EXT[@]}"
openssl ca "${E[@]}" -batch -config "$WORK/ca.cnf" -revoke g256-revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca "${E[@]}" -batch -config "$WORK/ca.cnf" -gencrl -out "$WORK/inter.crl.pem" 2>/dev/null
openssl crl -in "$WORK/inter.crl.pem" -outform DER -out crl/inter.crl
cp "$WORK/ca/index.txt" index.txt

# The root's CRL, through a database of its own.
sed -e "s|$OUT/g512-inter|$OUT/g256-root|g" -e "s|$WORK/ca|$WORK/root|" -e "s|md_gost12_512|md_gost12_256|" \
    "$WORK/ca.cnf" >"$WORK/root.cnf"
mkdir -p "$WORK/root"
: >"$WORK/root/index.txt"
echo 01 >"$WORK/root/crlnumber"
openssl ca "${E[@]}" -batch -config "$WORK/root.cnf" -gencrl -out "$WORK/root.crl.pem" 2>/dev/null
openssl crl -in "$WORK/root.crl.pem" -outform DER -out crl/root.crl

# One self-signed CA per parameter set.
serial=0x100
for set in TCA TCB TCC TCD A B C XA XB; do
    key "g256-ca-$set" gost2012_256 "$set"
    selfsigned "g256-ca-$set" $serial "/O=Quorvex Test/CN=GOST 2012-256 $set" md_gost12_256
    serial=$((serial + 1))
done
for set in A B C; do
    key "g512-ca-$set" gost2012_512 "$set"
    selfsigned "g512-ca-$set" $serial "/O=Quorvex Test/CN=GOST 2012-512 $set" md_gost12_512
    serial=$((serial + 1))
done

for pem in *.pem; do
    openssl x509 "${E[@]}" -in "$pem" -outform DER -out "${pem%.pem}.der" 2>/dev/null
done
cat g512-inter.pem g256-root.pem >chain.pem
rm -rf "$WORK"
