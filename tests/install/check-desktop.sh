#!/usr/bin/env bash
# The desktop opens .orq and .ors files with the viewer:
#   - the desktop entry passes desktop-file-validate, runs quorvex-view with
#     the file and names both OCSP media types;
#   - the shared-mime-info package installs into a fresh data folder with
#     update-mime-database, which then maps *.orq to application/ocsp-request
#     and *.ors to application/ocsp-response (and xdg-mime, where it is
#     installed, says so of real files);
#   - both are installed by the install rules, where the desktop looks.
# A check whose program is missing is skipped (exit 77 when all are).
#   check-desktop.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
entry=$src/share/applications/quorvex-view.desktop
package=$src/share/mime/packages/quorvex.xml
status=0
ran=0
fail() { echo "FAIL: $*" >&2; status=1; }

grep -qx 'Exec=quorvex-view %f' "$entry" || fail "the entry does not run quorvex-view with the file"
grep -qx 'MimeType=application/ocsp-request;application/ocsp-response;' "$entry" || fail "the entry lacks the media types"

if command -v desktop-file-validate >/dev/null; then
  ran=1
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
  # Hints are advice; errors and warnings are not taken.
  ! grep -qE 'error|warning' <<<"$out" || fail "desktop-file-validate: $out"
else
  echo "skipped: desktop-file-validate is not installed"
fi

if command -v update-mime-database >/dev/null; then
  ran=1
  export XDG_DATA_HOME=$tmp/data XDG_DATA_DIRS=$tmp/none
  mkdir -p "$XDG_DATA_HOME/mime/packages"
  cp "$package" "$XDG_DATA_HOME/mime/packages/"
  update-mime-database "$XDG_DATA_HOME/mime" >"$tmp/update.log" 2>&1 || fail "update-mime-database: $(cat "$tmp/update.log")"
  grep -q 'Unknown\|error' -i "$tmp/update.log" && fail "update-mime-database: $(cat "$tmp/update.log")"
  globs=$XDG_DATA_HOME/mime/globs2
  grep -qE '^[0-9]+:application/ocsp-request:\*\.orq$' "$globs" || fail "*.orq is not application/ocsp-request: $(cat "$globs")"
  grep -qE '^[0-9]+:application/ocsp-response:\*\.ors$' "$globs" || fail "*.ors is not application/ocsp-response: $(cat "$globs")"
  for type in ocsp-request ocsp-response; do
    grep -q 'xml:lang="ru"' "$XDG_DATA_HOME/mime/application/$type.xml" || fail "$type has no Russian comment"
  done
  if command -v xdg-mime >/dev/null; then
    touch "$tmp/a.orq" "$tmp/a.ors"
    [ "$(xdg-mime query filetype "$tmp/a.orq")" = application/ocsp-request ] || fail "xdg-mime: a.orq is $(xdg-mime query filetype "$tmp/a.orq")"
    [ "$(xdg-mime query filetype "$tmp/a.ors")" = application/ocsp-response ] || fail "xdg-mime: a.ors is $(xdg-mime query filetype "$tmp/a.ors")"
  fi
else
  echo "skipped: update-mime-database is not installed"
fi

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
[ -f "$tmp/prefix/share/applications/quorvex-view.desktop" ] || fail "the desktop entry is not installed"
[ -f "$tmp/prefix/share/mime/packages/quorvex.xml" ] || fail "the media types are not installed"

[ $ran -eq 1 ] || exit 77
[ $status -eq 0 ] && echo "the desktop entry and the media types are valid and installed"
exit $status
