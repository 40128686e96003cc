#!/bin/sh
# SPDX-License-Identifier: MIT
# need-packages.sh PACKAGE...: installs whichever of the Debian packages are missing, as root
# (directly or through sudo), and fails if any cannot be had. PACKAGE:ARCH is the package for
# another architecture (a cross build's libraries), which is added to dpkg's first if need be.
set -eu
missing=""
for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0
echo "Installing missing packages:$missing"
if [ "$(id -u)" = 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "error: missing packages:$missing (run as root, or install them)" >&2
    exit 1
fi
for package in $missing; do
    case $package in
    *:*)
        architecture=${package##*:}
        if [ "$architecture" != "$(dpkg --print-architecture)" ] &&
            ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
            $as_root dpkg --add-architecture "$architecture"
        fi
        ;;
    esac
done
$as_root apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
for package in $missing; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        { echo "error: could not install $package" >&2; exit 1; }
done
