#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, fuzzing and the
# demo need. Safe to run again; needs root (or sudo).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev openssl ca-certificates libengine-gost-openssl libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3
  apache2 apache2-utils squid socat gdb
  strace groff-base
  krb5-kdc krb5-admin-server krb5-user libapache2-mod-auth-gssapi
  libproxy1v5 libproxy1-plugin-gsettings gsettings-desktop-schemas libproxy-tools
  libp11-dev softhsm2 p11-kit-modules
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins xvfb xauth desktop-file-utils shared-mime-info fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The servers among the packages (apache2, squid, the Kerberos KDC and
  # admin server) are started by the tests themselves, on ports of their
  # own: the packages' own services are not started at installation. Where
  # the machine has no start policy, one that refuses every start is put in
  # place for the installation (the admin server's installation fails
  # when its service cannot start, which it cannot without a realm).
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  # Through env: sudo drops the caller's variables, and krb5-config would
  # otherwise stop to ask for a default realm.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
