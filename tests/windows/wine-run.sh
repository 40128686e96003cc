#!/bin/sh
# SPDX-License-Identifier: MIT
# wine-run.sh PREFIX PROGRAM [ARGUMENT...]: runs a Windows program under Wine, in a Wine prefix
# of the build tree's own that is made on first use.
set -eu
prefix=$1
shift
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || { echo "error: $loader is missing; install the Debian package wine64" >&2; exit 1; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns a Windows file name into a Linux one in the character set of the Linux locale: with
# none set (a bare root, a minimal container) that is ASCII, and a name outside it cannot be
# created at all. C.UTF-8 is in every Debian libc and holds every name, so Wine always runs in it.
export LC_ALL=C.UTF-8
unset LANGUAGE
# Tests start in parallel: the first makes the prefix while the others wait for it.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix.ready" ]; then
    "$loader" wineboot -i >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; exit 1; }
    touch "$prefix.ready"
fi
exec 9>&-
exec "$loader" "$@"
