#!/usr/bin/env bash
# A real `openssl ocsp` responder behind a socket on 127.0.0.1 only:
#
#   tests/pki/serve-ocsp.sh PKIDIR PORT [SIGNER]
#
# socat accepts on 127.0.0.1:PORT (openssl's own server would listen on
# every interface) and hands each connection to this script with --answer,
# which reads one HTTP POST, lets openssl answer it from PKIDIR/index.txt
# (signed by SIGNER, default "responder"; "rogue-responder" signs with no
# authority) and writes the reply. Runs until killed.
set -euo pipefail
if [ "${1:-}" = --answer ]; then
    pki=$2 signer=$3
    length=0
    IFS= read -r line || exit 0
    while IFS= read -r line; do
        line=${line%$'\r'}
        [ -z "$line" ] && break
        case "${line,,}" in
        content-length:*) length=${line#*:}; length=${length//[^0-9]/} ;;
        esac
    done
    reply() {
        printf 'HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' \
            "$1" "$2" "$(stat -c %s "$3")"
        cat "$3"
    }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    if [ -z "$length" ] || [ "$length" -le 0 ] || [ "$length" -gt 65536 ]; then
        echo "bad request" >"$work/err"
        reply "400 Bad Request" text/plain "$work/err"
        exit 0
    fi
    head -c "$length" >"$work/req.der"
    if OPENSSL_CONF=/dev/null openssl ocsp -index "$pki/index.txt" -CA "$pki/ca.pem" \
        -rsigner "$pki/$signer.pem" -rkey "$pki/$signer.key" -nmin 5 \
        -reqin "$work/req.der" -respout "$work/resp.der" >/dev/null 2>"$work/err"; then
        reply "200 OK" application/ocsp-response "$work/resp.der"
    else
        reply "500 Internal Server Error" text/plain "$work/err"
    fi
    exit 0
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 PKIDIR PORT [SIGNER]" >&2
    exit 2
fi
pki=$(cd "$1" && pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# -T: a connection idle for 10 s is dropped, so no client holds a worker.
exec socat -T 10 "TCP-LISTEN:$2,bind=127.0.0.1,reuseaddr,fork" \
    "SYSTEM:exec bash '$self' --answer '$pki' '${3:-responder}'"
