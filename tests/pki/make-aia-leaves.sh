#!/usr/bin/env bash
# Leaves of the test PKI's intermediate CA whose Authority Information Access
# names responders chosen by the caller (so that tests can point them at the
# ports their responders got), with the openssl ca database that answers for
# them.
#
#   tests/pki/make-aia-leaves.sh PKIDIR OUTDIR NAME:SERIAL:STATUS:AIA ...
#
#   SERIAL   hexadecimal serial number
#   STATUS   good or revoked (keyCompromise)
#   AIA      an openssl authorityInfoAccess value, "OCSP;URI:http://...,..."
#            ("none": no such extension)
# Writes NAME.pem and NAME.der (key: rsa-leaf.key of the PKI), index.txt:
# the PKI's own database with a line for each leaf, and root-ca.crl.pem: an
# empty CRL of the root, so that the intermediate CA's revocation can be
# checked.
set -euo pipefail
if [ $# -lt 3 ]; then
    echo "usage: $0 PKIDIR OUTDIR NAME:SERIAL:STATUS:AIA ..." >&2
    exit 2
fi
PKI=$(cd "$1" && pwd)
mkdir -p "$2"
cd "$2"
shift 2
export OPENSSL_CONF=/dev/null
cp "$PKI/index.txt" index.txt
for spec in "$@"; do
    IFS=: read -r name serial status aia <<<"$spec"
    # The AIA value itself holds colons: take everything after the third.
    aia=${spec#*:*:*:}
    openssl req -new -key "$PKI/rsa-leaf.key" -subj "/O=Quorvex Test/CN=$name" -out "$name.csr"
    ext=("basicConstraints=CA:FALSE" "keyUsage=digitalSignature")
    [ "$aia" != none ] && ext+=("authorityInfoAccess=$aia")
    openssl x509 -req -in "$name.csr" -CA "$PKI/intermediate-ca.pem" -CAkey "$PKI/intermediate-ca.key" \
        -set_serial "0x$serial" -days 30 -sha256 -out "$name.pem" -extfile <(printf '%s\n' "${ext[@]}") 2>/dev/null
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
    rm -f "$name.csr"
    expiry=$(date -u -d '+30 days' +%y%m%d%H%M%SZ)
    upper=$(printf '%s' "$serial" | tr a-f A-F)
    [ $((${#upper} % 2)) -eq 1 ] && upper=0$upper
    if [ "$status" = revoked ]; then
        printf 'R\t%s\t%s,keyCompromise\t%s\tunknown\t/O=Quorvex Test/CN=%s\n' \
            "$expiry" "$(date -u -d '-1 day' +%y%m%d%H%M%SZ)" "$upper" "$name" >>index.txt
    else
        printf 'V\t%s\t\t%s\tunknown\t/O=Quorvex Test/CN=%s\n' "$expiry" "$upper" "$name" >>index.txt
    fi
done

mkdir -p rootdb
: >rootdb/index.txt
cat >rootdb/ca.cnf <<CNF
[ca]
default_ca = root
[root]
database = $PWD/rootdb/index.txt
crlnumber = $PWD/rootdb/crlnumber
default_md = sha256
default_crl_days = 30
CNF
echo 01 >rootdb/crlnumber
openssl ca -config rootdb/ca.cnf -gencrl -keyfile "$PKI/root-ca.key" -cert "$PKI/root-ca.pem" \
    -out root-ca.crl.pem 2>/dev/null
rm -rf rootdb
