#!/usr/bin/env bash
# The layers point down only: each folder may include the folders below it
# and nothing above. Prints every include that points up and fails on one.
#   check-layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
status=0
# folder | what its includes may name (extended regular expression)
rules=(
  "src/base|(quorvex/)?base/"
  "src/platform|(quorvex/)?(base|platform)/"
  "src/msg|(quorvex/)?(base|platform|msg)/"
  "include/quorvex/base|quorvex/base/"
  "include/quorvex/platform|quorvex/(base|platform)/"
  "include/quorvex/msg|quorvex/(base|platform|msg)/"
  "src/foundation src/request src/policy src/transport|(quorvex/)?(base|platform|msg|foundation|request|policy|transport|response)/|quorvex/[A-Za-z]+\.h"
  # The request makes responses and judges them; the response knows nothing
  # of the request's inside (only the public CRequest).
  "src/response|(quorvex/)?(base|platform|msg|foundation|policy|transport|response)/|quorvex/[A-Za-z]+\.h"
  # The page model stands on the whole system, and nothing of the system on it.
  "src/ui/model|(quorvex/)?(base|platform|msg|foundation|request|policy|transport|response|ui)/|quorvex/[A-Za-z]+\.h"
  # The Qt viewer stands on the public headers only.
  "src/ui/qt|quorvex/"
)
for rule in "${rules[@]}"; do
  dirs=${rule%%|*}
  allowed=${rule#*|}
  for dir in $dirs; do
    [ -d "$dir" ] || continue
    while IFS= read -r line; do
      target=$(sed -E 's/^[^:]*:[0-9]+:#include +["<]([^">]+)[">].*/\1/' <<<"$line")
      # standard and third-party headers have no folder of ours
      case "$target" in
        base/*|platform/*|msg/*|foundation/*|request/*|policy/*|transport/*|response/*|ui/*|quorvex/*) ;;
        *) continue ;;
      esac
      if ! grep -qE "^($allowed)" <<<"$target"; then
        echo "points up: $line"
        status=1
      fi
    done < <(grep -rnE '^#include +["<]' "$dir" --include='*.h' --include='*.cpp' || true)
  done
done
# The tool stands on the public headers and its own files.
while IFS= read -r line; do
  target=$(sed -E 's/^[^:]*:[0-9]+:#include +["<]([^">]+)[">].*/\1/' <<<"$line")
  case "$target" in
    base/*|platform/*|msg/*|foundation/*|request/*|policy/*|transport/*|response/*|ui/*)
      echo "tool reaches inside: $line"; status=1 ;;
  esac
done < <(grep -rnE '^#include +["<]' tools/quorvex --include='*.h' --include='*.cpp' || true)
[ $status -eq 0 ] && echo "every include points down"
exit $status
