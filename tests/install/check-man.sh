#!/usr/bin/env bash
# The manual page and the tool's --help say the same, and the page is whole:
#   - help-texts.py (which the page is made from) reads from the sources
#     exactly what the built tool prints for --help and each SUBCOMMAND --help;
#   - the page has its date, its sections, every subcommand and every policy
#     value the tool lists, and groff reads it without a warning;
#   - FILES names the machine hive the build fixed, and a page made for
#     another hive names that one.
#   check-man.sh TOOL TOOL_SOURCE_DIR MAN_PAGE MACHINE_HIVE
set -euo pipefail
tool=$1
tool_dir=$2
man=$3
hive=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
help() { python3 "$tool_dir/help-texts.py" "$tool_dir" "$@"; }

diff <(help) <("$tool" --help) >"$tmp/d" || { fail "--help differs from the sources' text:"; cat "$tmp/d"; }
commands=$(help --commands)
[ -n "$commands" ] || fail "no subcommands read from the sources"
for c in $commands; do
  diff <(help "$c") <("$tool" "$c" --help) >"$tmp/d" || { fail "$c --help differs from the sources' text:"; cat "$tmp/d"; }
  grep -qx "\.SS $c" "$man" || fail "the page lacks the subcommand $c"
done

grep -qE '^\.TH QUORVEX 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" ' "$man" || fail "the page has no date: $(grep '^\.TH' "$man")"
for section in NAME SYNOPSIS DESCRIPTION SUBCOMMANDS POLICY ENVIRONMENT 'EXIT STATUS' EXAMPLES FILES 'SEE ALSO'; do
  grep -qx "\.SH $section" "$man" || fail "the page lacks the section $section"
done
for variable in http_proxy no_proxy XDG_CONFIG_HOME XDG_DATA_HOME SSL_CERT_DIR LANG; do
  sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$man" | grep -q "$variable" || fail "ENVIRONMENT lacks $variable"
done
for code in 0 1 2 3 64 65; do
  sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$man" | grep -qx "\.B $code" || fail "EXIT STATUS lacks $code"
done
# Every value `quorvex policy` lists (two-blank indent, name, source) is in the reference.
values=$(XDG_CONFIG_HOME="$tmp/config" "$tool" policy | awk '/^  [A-Za-z]+ +(default|machine|user) / { print $1 }')
[ -n "$values" ] || fail "quorvex policy listed no values"
for v in $values; do
  sed -n '/^\.SH POLICY/,/^\.SH /p' "$man" | grep -q "^$v	" || fail "the policy reference lacks $v"
done

roffed=$(sed -e 's/\\/\\e/g' -e 's/-/\\-/g' <<<"$hive")
sed -n '/^\.SH FILES/,/^\.SH /p' "$man" | grep -qxF ".I $roffed" || fail "FILES does not name the machine hive $hive"
grep -q 'etc/quorvex/machine\.reg' <<<"$hive" || ! grep -q 'etc/quorvex/machine' "$man" || fail "the page names the default hive"
bash "$tool_dir/make-man.sh" "$tool_dir" "$tmp/other.1" 0 /srv/policy-hives/machine.reg
grep -qxF '.I /srv/policy\-hives/machine.reg' "$tmp/other.1" || fail "a page made for another hive does not name it"

warnings=$(groff -man -t -ww -z "$man" 2>&1 || true)
[ -z "$warnings" ] || fail "groff: $warnings"

[ $status -eq 0 ] && echo "the manual page and --help agree; $(wc -w <<<"$commands") subcommands, $(wc -w <<<"$values") policy values"
exit $status
