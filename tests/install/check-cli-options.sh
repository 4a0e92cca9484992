#!/usr/bin/env bash
# Every option of a Markdown option table (the "| `--option ...` | meaning |"
# rows of the tool's command-line contract) is in the --help of some
# subcommand of the built tool and in the manual page:
#   check-cli-options.sh TABLE_FILE TOOL MAN_PAGE
set -euo pipefail
table=$1
tool=$2
man=$3
help=$(for c in $("$tool" --help | awk '/^Subcommands:/ {on=1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}'); do
  "$tool" "$c" --help
done)
# The man page's text with roff's escaped hyphens read back.
page=$(sed 's/\\-/-/g' "$man")
options=$(grep -E '^\| `--' "$table" | cut -d'|' -f2 | grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u)
[ -n "$options" ] || { echo "no options in $table"; exit 1; }
status=0
for o in $options; do
  grep -qE -- "$o([^a-z0-9-]|\$)" <<<"$help" || { echo "not in any --help: $o"; status=1; }
  grep -qE -- "$o([^a-z0-9-]|\$)" <<<"$page" || { echo "not in the manual page: $o"; status=1; }
done
[ $status -eq 0 ] && echo "$(wc -w <<<"$options") options of the table, each in --help and the manual page"
exit $status
