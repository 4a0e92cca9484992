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
