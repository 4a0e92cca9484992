#!/usr/bin/env bash
# The shared library exports its interface and nothing else: no instances of
# standard templates, no implementation objects, no internal namespaces, no
# test hooks. The same for the viewer's library (libquorvex-ui, node
# QUORVEX_UI_0), which also exports the two shell handlers by their plain C
# names; the display members that the core headers declare are defined
# there, and never in libquorvex.
#   check-exports.sh LIBRARY [NODE]
set -euo pipefail
lib=$1
node=${2:-QUORVEX_0}
if [ "$node" = QUORVEX_UI_0 ]; then
  plain='^CryptExtOpenOCSP(Request|Response)$'
  outside='^$'
  expected=('Velkaro::PKI::OCSP::Client::CRequest::get_PropPage(' 'Velkaro::PKI::OCSP::Client::CRequest::Display('
            'Velkaro::PKI::OCSP::Client::CResponse::get_PropPage(' 'Velkaro::PKI::OCSP::Client::CResponse::Display('
            'Velkaro::PKI::OCSP::UI::ShowSheet(' 'Velkaro::PKI::OCSP::UI::PropSheetPageWidget('
            'Velkaro::PKI::OCSP::UI::OpenMessageFile(' 'CryptExtOpenOCSPRequest' 'CryptExtOpenOCSPResponse')
else
  plain='^$'
  outside='::get_PropPage\(|Client::C(Request|Response)::Display\(|CryptExtOpenOCSP'
  expected=('Velkaro::PKI::OCSP::Client::CRequest::Export(' 'Velkaro::PKI::OCSP::Client::CRequest::CRequest('
            'Velkaro::PKI::OCSP::Client::CResponse::Import(' 'Velkaro::PKI::OCSP::Client::CVerifyingResponseHandler::OnResponse('
            'Velkaro::GetErrorText' 'Velkaro::CertCreateCertificateContext(' 'typeinfo for Velkaro::CAtlException'
            'Velkaro::Administration::LoadPolicyListing(' 'Velkaro::Administration::HiveStates(')
fi
# Every exported symbol carries the version node, as a symbols file of a
# distribution tracks it; the node itself shows as an absolute symbol.
versioned=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 != "A" { print $3 }')
[ -n "$versioned" ] || { echo "no exported symbols in $lib"; exit 1; }
unversioned=$(grep -vE "@@$node\$" <<<"$versioned" || true)
if [ -n "$unversioned" ]; then
  echo "exported without the version node $node:"
  printf '%s\n' "$unversioned" | head -20
  exit 1
fi
# Read whole first: grep -q stopping early would end readelf with SIGPIPE,
# which pipefail reports as a failure.
versions=$(readelf -V "$lib")
grep -qE "Name: $node\b" <<<"$versions" || { echo "no version definition $node in $lib"; exit 1; }
symbols=$(nm -DC --defined-only --without-symbol-versions "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }')
bad=$(printf '%s\n' "$symbols" |
  grep -vE '^((typeinfo|typeinfo name|vtable|VTT) for |(non-)?virtual thunk to )?Velkaro::' | grep -vE "$plain" || true)
bad+=$(printf '%s\n' "$symbols" | grep -E "$outside" || true)
bad+=$(printf '%s\n' "$symbols" |
  grep -E '^([a-z ]+ for )?Velkaro::(DER|X509|Calendar|Texts|Trace|Registry|Policy)::|::Impl\b|ForTesting|Velkaro::ASN1::detail::|Client::CClientPolicy|Client::CHttpSettings' || true)
if [ -n "$bad" ]; then
  echo "exported beyond the interface:"
  printf '%s\n' "$bad" | head -40
  exit 1
fi
# ...and the interface is there: a forward declaration outside the exported
# region would hide a whole class.
for name in "${expected[@]}" ${QUORVEX_EXPECTED_EXPORTS:-}; do
  grep -qF "$name" <<<"$symbols" || { echo "not exported: $name"; status=1; }
done
[ "${status:-0}" -eq 0 ] || exit 1
echo "$(printf '%s\n' "$symbols" | wc -l) exported symbols, all of the interface, all in $node"
