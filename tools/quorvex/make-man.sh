#!/usr/bin/env bash
# Writes the manual page quorvex(1) from the program's own help texts:
#   make-man.sh PROGRAM OUTPUT
set -euo pipefail
program=$1
out=$2
mkdir -p "$(dirname "$out")"

# roff: backslashes and hyphens escaped, a line starting with '.' or "'"
# kept as text.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

version=$("$program" --version | sed 's/^quorvex //')
overview=$("$program" --help)
commands=$(awk '/^Subcommands:/ {on=1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}' <<<"$overview")

{
  echo ".TH QUORVEX 1 \"\" \"quorvex $version\" \"User Commands\""
  echo ".SH NAME"
  echo "quorvex \\- OCSP requests, responses and group policy from the command line"
  echo ".SH SYNOPSIS"
  echo ".nf"
  sed -n '1,/^$/p' <<<"$overview" | sed '/^$/d' | sed 's/^usage: //; s/^       //' | roff
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo ".nf"
  sed -n '/^Subcommands:/,$p' <<<"$overview" | roff
  echo ".fi"
  echo ".SH SUBCOMMANDS"
  for c in $commands; do
    echo ".SS $c"
    echo ".nf"
    "$program" "$c" --help | roff
    echo ".fi"
  done
  cat <<'END'
.SH RESPONDER CERTIFICATES
A delegated responder's own revocation is checked from its CRL distribution
points unless it carries the id\-pkix\-ocsp\-nocheck extension. A responder
with neither (as an ordinary \fBopenssl ocsp\fP responder certificate is
made) is refused with 0x80092012; \fB\-\-trace\fP names the certificate, its
SHA\-1 thumbprint and what was missing. An administrator accepts such a
responder in the policy key
.I Software\ePolicies\eVelkaro\eOCSP
of a hive:
.TP
.B NocheckOCSPs
REG_DWORD "NocheckOCSPs" not 0 switches the list on; the REG_SZ values of the
subkey \fBNocheckOCSPs\fP are thumbprints of responders whose own revocation
is not checked.
.TP
.B AuthorizedOCSPs
REG_DWORD "AuthorizedOCSPsSetted" not 0 switches the list on; the REG_SZ
values of the subkey \fBAuthorizedOCSPs\fP are thumbprints of responders that
may sign the status of any certificate (their revocation is still checked).
.PP
A thumbprint is the SHA\-1 of the whole certificate in hexadecimal; blanks are
removed and letters made upper case, colons are not removed (take them out of
what \fBopenssl x509 \-noout \-fingerprint \-sha1\fP prints). When the machine
hive holds a list's switch value, its list is the one in force; otherwise the
user hive's. Example:
.PP
.nf
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\eSoftware\ePolicies\eVelkaro\eOCSP]
"NocheckOCSPs"=dword:00000001

[HKEY_LOCAL_MACHINE\eSoftware\ePolicies\eVelkaro\eOCSP\eNocheckOCSPs]
"ordinary responder"="5C2D7A0E4B9F13C8A6D2E07F9B1C4A3D8E6F0E1A"
.fi
END
  echo ".SH FILES"
  echo ".TP"
  echo ".I /etc/quorvex/machine.reg"
  echo "the machine policy hive (the path is fixed when the library is built)"
  echo ".TP"
  echo ".I \$XDG_CONFIG_HOME/quorvex/user.reg"
  echo "the user policy hive (\\fI~/.config/quorvex/user.reg\\fP when XDG_CONFIG_HOME is not set)"
  echo ".SH SEE ALSO"
  echo ".BR openssl-ocsp (1)"
} >"$out.tmp"
mv "$out.tmp" "$out"
