#!/usr/bin/env bash
# Writes the manual page quorvex(1) from the help texts as they stand in the
# tool's sources (help-texts.py), so the page and --help never differ and a
# cross-build, which cannot run the tool it makes, makes the page too:
#   make-man.sh TOOL_SOURCE_DIR OUTPUT VERSION MACHINE_HIVE
# The date is SOURCE_DATE_EPOCH's when it is set (a reproducible build), else
# today's.
set -euo pipefail
tool_dir=$1
out=$2
version=$3
machine_hive=$4
mkdir -p "$(dirname "$out")"

# roff: backslashes and hyphens escaped, a line starting with '.' or "'"
# kept as text.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }
help() { python3 "$tool_dir/help-texts.py" "$tool_dir" "$@"; }

date=$(date -u ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"} +%Y-%m-%d)
overview=$(help)
commands=$(help --commands)

{
  # The page has a table: this first line asks man(1) for tbl.
  echo "'\\\" t"
  echo ".TH QUORVEX 1 \"$date\" \"quorvex $version\" \"User Commands\""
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
    help "$c" | roff
    echo ".fi"
  done
  cat <<'END'
.SH POLICY
Group policy lies in the key
.I Software\ePolicies\eVelkaro\eOCSP
of the machine hive and of the user hive (see FILES), files in the text form
of a Windows registry export. A value of the machine hive wins over the user
hive's; a value in neither has its default. A list is the REG_SZ values of the
subkey of its name, in force while its switch value is not 0.
.B quorvex policy
prints every value in force with where it came from. The values:
.TS
l l l.
\fBvalue\fP	\fBtype\fP	\fBdefault\fP
END
  help --policy | roff
  cat <<'END'
.TE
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
  cat <<'END'
.SH ENVIRONMENT
.TP
.BR http_proxy ", " https_proxy ", " all_proxy ", " no_proxy
(and their upper-case forms) the proxy of an exchange when neither
\fB\-\-proxy\fP nor the policy's "DefaultProxy" names one, and the hosts
reached without it; without them the desktop's proxy settings count
.TP
.B XDG_CONFIG_HOME
where the user policy hive lies (see FILES)
.TP
.B XDG_DATA_HOME
where the user's certificate stores lie:
\fI$XDG_DATA_HOME/quorvex/stores\fP (\fI~/.local/share/quorvex/stores\fP
when not set)
.TP
.B SSL_CERT_DIR
the folder of OpenSSL's trust anchors, which count as the system's "ROOT"
store
.TP
.BR LANG ", " LANGUAGE ", " LC_ALL ", " LC_MESSAGES
the language of error texts: the first set decides, "ru..." reads Russian,
anything else English (\fBquorvex error \-\-lang\fP overrides it)
.SH EXIT STATUS
.TP
.B 0
every certificate is good and the response was accepted (or, for the other
subcommands, the work was done)
.TP
.B 1
a certificate is revoked
.TP
.B 2
a certificate's status is unknown, or the response has no status for it
.TP
.B 3
the response was rejected, the exchange failed, or policy forbade it
(\fBquorvex show\fP: the file holds no request or response, or the page
stopped at an error)
.TP
.B 64
wrong usage: nothing was tried
.TP
.B 65
\fBquorvex error\fP: no text is known for the code
.TP
.B 69
\fBquorvex view\fP: the desktop viewer quorvex\-view is not installed
.PP
With several certificates the first that applies of 1, 3 and 2 decides; a
certificate file that cannot be read counts as failed.
.SH EXAMPLES
Check a server's certificate, the issuer found by building its chain:
.PP
.nf
.RS
quorvex check /etc/ssl/certs/server.pem
.RE
.fi
.PP
The same with the issuer given, a responder of one's own and JSON output:
.PP
.nf
.RS
quorvex check leaf.pem \-\-issuer ca.pem \-\-url http://ocsp.example.com/ \-\-json
.RE
.fi
.PP
Make a request, send it later, and verify the saved response offline:
.PP
.nf
.RS
quorvex request leaf.pem \-\-issuer ca.pem \-o req.der
quorvex send req.der \-\-url http://ocsp.example.com/ \-o resp.der
quorvex verify resp.der \-\-request req.der
.RE
.fi
.PP
Look at a saved response's single responses, in a terminal or in the viewer:
.PP
.nf
.RS
quorvex show resp.ors \-\-filter singles \-\-trust ca.pem
quorvex view resp.ors \-\-trust ca.pem
.RE
.fi
.PP
See the policy in force and what a result code means:
.PP
.nf
.RS
quorvex policy
quorvex error 0xC2110126
.RE
.fi
.SH FILES
.TP
END
  echo ".I $(roff <<<"$machine_hive")"
  echo "the machine policy hive (the path is fixed when the library is built)"
  echo ".TP"
  echo ".I \$XDG_CONFIG_HOME/quorvex/user.reg"
  echo "the user policy hive (\\fI~/.config/quorvex/user.reg\\fP when XDG_CONFIG_HOME is not set)"
  echo ".TP"
  echo ".I applications/quorvex\-view.desktop, mime/packages/quorvex.xml"
  echo "in the installation's data folder (\fI/usr/share\fP for a distribution): the desktop entry that opens"
  echo ".I .orq"
  echo "and"
  echo ".I .ors"
  echo "files with the viewer, and their media types application/ocsp\-request and"
  echo "application/ocsp\-response"
  echo ".SH SEE ALSO"
  echo ".BR openssl\-ocsp (1),"
  echo ".BR ocsptool (1)"
} >"$out.tmp"
mv "$out.tmp" "$out"
