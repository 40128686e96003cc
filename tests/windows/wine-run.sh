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
