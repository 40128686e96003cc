#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix, checks that its manual pages render, then builds a C
# host against it twice, through the CMake package and through pkg-config, and runs both on a
# picture.
# Usage: run.sh CMAKE BUILD_DIR WORK_DIR PICTURE CC TOOLCHAIN_FILE HOST_FLAGS [EMULATOR...]
# CC and TOOLCHAIN_FILE are the build's (no toolchain file for a native build), so that the hosts
# are built for the library's target. HOST_FLAGS are added to the hosts' compile and link lines: a
# sanitized library needs sanitized hosts. The hosts and the installed command of a cross build
# run under the EMULATOR, with its arguments.
set -eu
cmake=$1 build=$2 work=$3 picture=$4 cc=$5 toolchain=$6 flags=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
# The line a call answers 999 with, from the one copy every test reads.
applied=$(sed -n 's/^inline const std::string kApplied = "\(.*\)\\n";$/\1/p' "$here/../library_lines.h")
[ -n "$applied" ] || { echo "no kApplied line in $here/../library_lines.h"; exit 1; }
rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

library=$(find "$prefix" -name 'libquorvel.so.1' -type l)
[ -n "$library" ] || { echo "libquorvel.so.1 link not installed"; exit 1; }
libdir=$(dirname "$library")
[ -L "$libdir/libquorvel.so" ] || { echo "libquorvel.so link not installed"; exit 1; }
[ -f "$prefix/include/quorvel.h" ] || { echo "quorvel.h not installed"; exit 1; }
[ -x "$prefix/bin/quorvel" ] || { echo "quorvel command not installed"; exit 1; }
[ -f "$prefix/share/bash-completion/completions/quorvel" ] || { echo "bash completion not installed"; exit 1; }
# The manual pages, compressed as installed, render without warnings.
sh "$here/../manual_page.sh" "$prefix/share/man/man1/quorvel.1.gz" "$prefix/share/man/man3/ROZOzivode.3.gz"

# check NAME COMMAND...: runs a host (the emulator's words, if any, then the program) on the picture.
check() {
    name=$1
    shift
    out=$work/$name.bmp
    line=$("$@" "$picture" "$out") || { echo "$name host failed: $line"; exit 1; }
    [ "$line" = "$applied
result 999" ] || { echo "$name host printed: $line"; exit 1; }
    [ "$(wc -c <"$out")" = "$(wc -c <"$picture")" ] || { echo "$name host output has the wrong size"; exit 1; }
    echo "$name host: ok"
}

# A cross build searches for packages only under its roots, so the prefix becomes one of them.
"$cmake" -S "$here" -B "$work/cmake-host" -DCMAKE_C_COMPILER="$cc" \
    ${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DCMAKE_FIND_ROOT_PATH=$prefix"} \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
"$cmake" --build "$work/cmake-host" >/dev/null
LD_LIBRARY_PATH=$libdir check cmake-package "$@" "$work/cmake-host/host"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $flags "$here/host.c" -o "$work/pkg-config-host" \
    $(pkg-config --cflags --libs quorvel) -Wl,-rpath,"$libdir"
check pkg-config "$@" "$work/pkg-config-host"

# The installed command holds the effect itself, and writes what the library writes.
"$@" "$prefix/bin/quorvel" "$picture" "$work/command.bmp"
cmp -s "$work/command.bmp" "$work/cmake-package.bmp" || { echo "installed command differs"; exit 1; }
echo "installed command: ok"
