#!/usr/bin/env bash
# Builds the PKI of the responder-policy and revocation tests with the real
# openssl program.
#
#   tests/pki/make-revocation-pki.sh OUTDIR BASEURL DEADURL
#
# BASEURL is where the test serves OUTDIR/crl/ (http://127.0.0.1:PORT, a port
# the test chose); DEADURL is a loopback URL nobody answers. Both end up in
# the CRL distribution points, so the PKI is made per test run.
#
# Every certificate is NAME.pem and NAME.der; keys are NAME.key. Keys are
# shared where the tests do not care (all EC P-256 but inter-ca's RSA key,
# which can sign with MD5).
#
#   root-ca            self-signed EC root
#   inter-ca           RSA CA by root-ca              CDP BASE/root.crl
#   other-ca           EC CA by root-ca               CDP BASE/root.crl
#   revoked-ca         EC CA by root-ca, revoked (cACompromise) on root.crl
#   resp-delegated     by inter-ca: OCSPSigning, digitalSignature; CDP BASE/inter.crl
#   resp-noeku         by inter-ca: digitalSignature, no extended key usage
#   resp-badku         by inter-ca: OCSPSigning but keyUsage keyEncipherment only
#   resp-nocheck       by inter-ca: OCSPSigning + id-pkix-ocsp-nocheck, no CDP
#   resp-expired       by inter-ca: OCSPSigning, valid 2000-01-01 .. 2001-01-01
#   resp-notyet        by inter-ca: OCSPSigning, valid 2090-01-01 .. 2091-01-01
#   resp-other         by other-ca: OCSPSigning
#   resp-minute        by inter-ca: OCSPSigning, notBefore an hour ago at second 30
#                      (its minute begins 30 s before it)
#   resp-rsa512        by inter-ca: OCSPSigning, its own 512-bit RSA key
#   resp-md5           by inter-ca: OCSPSigning, md5WithRSAEncryption (left out
#                      when this openssl refuses MD5)
#   resp-under-revoked by revoked-ca: OCSPSigning; CDP BASE/revoked.crl
#   leaf-good          by inter-ca                    CDP BASE/inter.crl
#   leaf-revoked       by inter-ca, revoked (keyCompromise) CDP BASE/inter.crl
#   leaf-hold          by inter-ca, on hold (certificateHold) CDP BASE/inter.crl
#   leaf-nocdp         by inter-ca, no CDP
#   leaf-offline       CDP DEADURL/inter.crl
#   leaf-fallback      CDPs DEADURL/inter.crl then BASE/inter.crl
#   leaf-reasonpoint   by inter-ca, its one CDP BASE/inter.crl limited to
#                      keyCompromise
#   leaf-issuerpoint   by inter-ca, its one CDP BASE/inter.crl with a cRLIssuer
#                      (inter-ca's own name)
#   leaf-affiliation leaf-superseded leaf-cessation leaf-removed leaf-privilege
#   leaf-aacompromise  by inter-ca, CDP BASE/reasons.crl, revoked there for
#                      reasons 3, 4, 5, 8, 9 and 10
#   leaf-slow leaf-big leaf-forged leaf-stale leaf-missing leaf-garbage
#                      CDP BASE/NAME.crl with NAME = slow, big, ... (the test
#                      server decides what those answer; forged.crl and
#                      stale.crl are made here)
#
#   crl/root.crl       root-ca's CRL (DER) listing revoked-ca
#   crl/inter.crl      inter-ca's CRL (DER) listing leaf-revoked and leaf-hold
#   crl/revoked.crl    revoked-ca's CRL (empty)
#   crl/stale.crl      inter-ca's CRL of 2001, next update 2002
#   crl/future.crl     inter-ca's CRL of 2090, next update 2091
#   crl/reasons.crl    inter-ca's CRL listing the leaves revoked for the less
#                      common reasons. openssl ca writes none beyond 8, so
#                      privilegeWithdrawn (9) and aACompromise (10) are put
#                      into its entries afterwards and the CRL signed anew
#                      with inter-ca's key.
#   crl/forged.crl     a CRL naming inter-ca as issuer, signed by another key
#   inter.crl.pem      crl/inter.crl as PEM
#   md5.available      present when resp-md5 was made
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 OUTDIR BASEURL DEADURL" >&2
    exit 2
fi
mkdir -p "$1"
cd "$1"
OUT=$(pwd)
BASE=$2
DEAD=$3
WORK=$OUT/.work
rm -rf "$WORK" crl
mkdir -p "$WORK" crl
export OPENSSL_CONF=/dev/null

key_ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
key_ec root-ca
key_ec ca
key_ec ee
key_ec "$WORK/forger"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out inter-ca.key 2>/dev/null
cp ca.key other-ca.key
cp ca.key revoked-ca.key

# One openssl ca database per issuing CA, in one configuration.
for ca in root inter other revoked reasons; do
    mkdir -p "$WORK/$ca"
    : >"$WORK/$ca/index.txt"
    echo 01 >"$WORK/$ca/crlnumber"
done
echo 10 >"$WORK/root/serial"
echo 1000 >"$WORK/inter/serial"
echo 2000 >"$WORK/other/serial"
echo 3000 >"$WORK/revoked/serial"
ca_section() {
    cat <<EOF
[ $1 ]
dir = $WORK/$1
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $OUT/$2.pem
private_key = $OUT/$2.key
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = anything
unique_subject = no
copy_extensions = none
EOF
}
{
    ca_section root root-ca
    ca_section inter inter-ca
    ca_section other other-ca
    ca_section revoked revoked-ca
    ca_section reasons inter-ca
    cat <<EOF
[ anything ]
organizationName = optional
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$BASE/root.crl
[ responder_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$BASE/inter.crl
[ under_revoked_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
crlDistributionPoints = URI:$BASE/revoked.crl
[ noeku_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$BASE/inter.crl
[ badku_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,keyEncipherment
extendedKeyUsage = OCSPSigning
crlDistributionPoints = URI:$BASE/inter.crl
[ nocheck_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
noCheck = ignored
[ leaf_nocdp_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
[ leaf_reasonpoint_ext ]
basicConstraints = CA:FALSE
crlDistributionPoints = reasonpoint_dp
[ reasonpoint_dp ]
fullname = URI:$BASE/inter.crl
reasons = keyCompromise
[ leaf_issuerpoint_ext ]
basicConstraints = CA:FALSE
crlDistributionPoints = issuerpoint_dp
[ issuerpoint_dp ]
fullname = URI:$BASE/inter.crl
CRLissuer = dirName:issuerpoint_name
[ issuerpoint_name ]
O = Quorvex Test
CN = Quorvex Revocation Intermediate
EOF
    for name in affiliation superseded cessation removed privilege aacompromise; do
        printf '[ leaf_%s_ext ]\nbasicConstraints = CA:FALSE\n' "$name"
        printf 'crlDistributionPoints = URI:%s/reasons.crl\n' "$BASE"
    done
    for name in good revoked hold slow big forged stale missing garbage; do
        file=$name
        case $name in good | revoked | hold) file=inter ;; esac
        printf '[ leaf_%s_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n' "$name"
        printf 'crlDistributionPoints = URI:%s/%s.crl\n' "$BASE" "$file"
    done
    printf '[ leaf_offline_ext ]\nbasicConstraints = CA:FALSE\ncrlDistributionPoints = URI:%s/inter.crl\n' "$DEAD"
    printf '[ leaf_fallback_ext ]\nbasicConstraints = CA:FALSE\n'
    printf 'crlDistributionPoints = URI:%s/inter.crl, URI:%s/inter.crl\n' "$DEAD" "$BASE"
} >"$WORK/ca.cnf"

# sign CA NAME KEY SUBJECT EXT [openssl ca options...]
sign() {
    local ca=$1 name=$2 key=$3 subject=$4 ext=$5
    shift 5
    openssl req -new -key "$key.key" -subj "$subject" -out "$WORK/$name.csr"
    openssl ca -batch -config "$WORK/ca.cnf" -name "$ca" -notext -in "$WORK/$name.csr" -extensions "$ext" \
        -out "$name.pem" "$@" 2>"$WORK/$name.log" || { cat "$WORK/$name.log" >&2; return 1; }
}

openssl req -new -x509 -key root-ca.key -subj "/O=Quorvex Test/CN=Quorvex Revocation Root" -days 7300 \
    -set_serial 1 -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out root-ca.pem
sign root inter-ca inter-ca "/O=Quorvex Test/CN=Quorvex Revocation Intermediate" ca_ext
sign root other-ca other-ca "/O=Quorvex Test/CN=Quorvex Revocation Other CA" ca_ext
sign root revoked-ca revoked-ca "/O=Quorvex Test/CN=Quorvex Revocation Revoked CA" ca_ext

sign inter resp-delegated ee "/O=Quorvex Test/CN=Delegated Responder" responder_ext
sign inter resp-noeku ee "/O=Quorvex Test/CN=Responder Without OCSPSigning" noeku_ext
sign inter resp-badku ee "/O=Quorvex Test/CN=Responder With Wrong Key Usage" badku_ext
sign inter resp-nocheck ee "/O=Quorvex Test/CN=Nocheck Responder" nocheck_ext
sign inter resp-expired ee "/O=Quorvex Test/CN=Expired Responder" responder_ext \
    -startdate 20000101000000Z -enddate 20010101000000Z
sign inter resp-notyet ee "/O=Quorvex Test/CN=Future Responder" responder_ext \
    -startdate 20900101000000Z -enddate 20910101000000Z
sign other resp-other ee "/O=Quorvex Test/CN=Responder Of Another CA" responder_ext
sign inter resp-minute ee "/O=Quorvex Test/CN=Responder Of This Hour" responder_ext \
    -startdate "$(date -u -d '-1 hour' +%Y%m%d%H%M30Z)" -enddate 20900101000000Z
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out resp-rsa512.key 2>/dev/null
sign inter resp-rsa512 resp-rsa512 "/O=Quorvex Test/CN=Responder With A 512-bit Key" responder_ext
sign revoked resp-under-revoked ee "/O=Quorvex Test/CN=Responder Under A Revoked CA" under_revoked_ext
rm -f md5.available
if sign inter resp-md5 ee "/O=Quorvex Test/CN=MD5 Responder" responder_ext -md md5 2>/dev/null &&
    openssl x509 -in resp-md5.pem -noout -text | grep -q md5WithRSAEncryption; then
    touch md5.available
else
    rm -f resp-md5.pem
fi

for name in good revoked hold slow big forged stale missing garbage offline fallback reasonpoint issuerpoint \
    affiliation superseded cessation removed privilege aacompromise; do
    sign inter "leaf-$name" ee "/O=Quorvex Test/CN=leaf-$name.test" "leaf_${name}_ext"
done
sign inter leaf-nocdp ee "/O=Quorvex Test/CN=leaf-nocdp.test" leaf_nocdp_ext

# CRLs.
openssl ca -config "$WORK/ca.cnf" -name root -revoke revoked-ca.pem -crl_reason cACompromise 2>/dev/null
openssl ca -config "$WORK/ca.cnf" -name inter -revoke leaf-revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config "$WORK/ca.cnf" -name inter -revoke leaf-hold.pem -crl_reason certificateHold 2>/dev/null
crl() {
    local ca=$1 out=$2
    shift 2
    openssl ca -config "$WORK/ca.cnf" -name "$ca" -gencrl -out "$WORK/$out.pem" "$@" 2>/dev/null
    openssl crl -in "$WORK/$out.pem" -outform DER -out "crl/$out.crl"
}
crl root root
crl inter inter
crl revoked revoked
crl inter stale -crl_lastupdate 20010101000000Z -crl_nextupdate 20020101000000Z
crl inter future -crl_lastupdate 20900101000000Z -crl_nextupdate 20910101000000Z

# The less common reasons; the two openssl ca cannot write go in as
# keyCompromise, then become what they are.
for pair in affiliation:affiliationChanged superseded:superseded cessation:cessationOfOperation \
    removed:removeFromCRL privilege:keyCompromise aacompromise:keyCompromise; do
    openssl ca -config "$WORK/ca.cnf" -name reasons -revoke "leaf-${pair%%:*}.pem" -crl_reason "${pair#*:}" 2>/dev/null
done
crl reasons reasons
# set_reason CRL CERT CODE: the crlReason of CERT's entry becomes CODE.
set_reason() {
    local serial
    serial=$(openssl x509 -in "$2" -noout -serial | cut -d= -f2)
    perl -0777 -i -pe 'BEGIN { $s = pack("H*", shift @ARGV); $r = chr(shift @ARGV); $n = chr(length $s) }
        s/(\x02\Q$n$s\E\x17\x0D.{13}\x30\x0C\x30\x0A\x06\x03\x55\x1D\x15\x04\x03\x0A\x01)\x01/$1$r/s
            or die "no keyCompromise entry for the serial\n"' "$serial" "$3" "$1"
}
set_reason crl/reasons.crl leaf-privilege.pem 9
set_reason crl/reasons.crl leaf-aacompromise.pem 10
# The signature over the changed tbsCertList, in place of the old one (an
# RSA-2048 signature: the last 256 octets either way).
read -r tbs_offset tbs_header tbs_length < <(openssl asn1parse -inform DER -in crl/reasons.crl |
    sed -n '2s/^ *\([0-9]*\):d=1 *hl=\([0-9]*\) *l= *\([0-9]*\).*/\1 \2 \3/p')
tail -c +$((tbs_offset + 1)) crl/reasons.crl | head -c $((tbs_header + tbs_length)) >"$WORK/reasons.tbs"
openssl dgst -sha256 -sign inter-ca.key -out "$WORK/reasons.sig" "$WORK/reasons.tbs"
[ "$(stat -c %s "$WORK/reasons.sig")" -eq 256 ]
head -c -256 crl/reasons.crl >"$WORK/reasons.crl"
cat "$WORK/reasons.sig" >>"$WORK/reasons.crl"
mv "$WORK/reasons.crl" crl/reasons.crl
openssl crl -inform DER -in crl/reasons.crl -CAfile inter-ca.pem -noout 2>&1 | grep -q "verify OK"
cp "$WORK/inter.pem" inter.crl.pem

# A CRL that names inter-ca as its issuer but was signed by another key.
openssl req -new -x509 -key "$WORK/forger.key" -subj "/O=Quorvex Test/CN=Quorvex Revocation Intermediate" \
    -days 3650 -out "$WORK/forger.pem"
sed -e "s|^private_key = $OUT/inter-ca.key|private_key = $WORK/forger.key|" \
    -e "s|^certificate = $OUT/inter-ca.pem|certificate = $WORK/forger.pem|" "$WORK/ca.cnf" >"$WORK/forger.cnf"
openssl ca -config "$WORK/forger.cnf" -name inter -gencrl -out "$WORK/forged.pem" 2>/dev/null
openssl crl -in "$WORK/forged.pem" -outform DER -out crl/forged.crl

for pem in *.pem; do
    case $pem in *.crl.pem) continue ;; esac
    openssl x509 -in "$pem" -outform DER -out "${pem%.pem}.der"
done
rm -rf "$WORK"
