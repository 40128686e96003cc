#!/bin/sh
# SPDX-License-Identifier: MIT
# consumer.sh BUILD_DIR REFERENCE_COMMAND: the project as a consumer on a bare machine builds it.
# GoogleTest, Google Benchmark and pkg-config are hidden from CMake and no option is given but a
# static library of the plain filter alone; the configure must pass and leave the tests, the
# benchmarks and the command out. The installed libquorvel.a must hold one global symbol,
# ROZOzivode, and none of the vector forms; a C host linked through `pkg-config --static` must write
# the same bytes as REFERENCE_COMMAND, the command of a full build, with its default settings.
set -eu
build=$1 reference=$2
here=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$build"
prefix=$build/prefix
fail() { echo "consumer: $*"; exit 1; }

cmake -S "$here" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DBUILD_SHARED_LIBS=OFF -DQUORVEL_SIMD=OFF >"$build.log" 2>&1 ||
    { cat "$build.log"; fail "configure failed on a bare machine"; }
for left_out in "the tests are not built" "the quorvel command is not built"; do
    grep -q "$left_out" "$build.log" || { cat "$build.log"; fail "configure did not say $left_out"; }
done
cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 || { tail -30 "$build.log"; fail "build failed"; }
cmake --install "$build" --prefix "$prefix" >>"$build.log"

archive=$(find "$prefix" -name libquorvel.a)
[ -n "$archive" ] || fail "libquorvel.a not installed"
[ -z "$(find "$prefix" -name 'libquorvel.so*')" ] || fail "a shared library was installed too"
[ ! -e "$prefix/bin/quorvel" ] || fail "the command was built without its codecs"
globals=$(nm --defined-only -g "$archive" | awk 'NF == 3 {print $3}')
[ "$globals" = "ROZOzivode" ] || fail "libquorvel.a defines more than ROZOzivode: $globals"
# The plain form alone: no function of a vector form (their names end in the unit's), and no AVX2
# register, which x86-64's baseline, whose SSE2 the compiler may use anywhere, does not have.
forms=$(nm -C "$archive" | grep -ciE 'sse2|avx2|neon' || true)
[ "$forms" = 0 ] || fail "libquorvel.a holds $forms functions of vector forms"
wide=$(objdump -d "$archive" | grep -c '%ymm' || true)
[ "$wide" = 0 ] || fail "libquorvel.a holds $wide AVX2 instructions"

pc=$(dirname "$archive")/pkgconfig
cc -o "$build/host" "$here/tests/package/host.c" $(PKG_CONFIG_PATH=$pc pkg-config --static --cflags --libs quorvel) ||
    fail "a C host does not link through pkg-config --static"
picture=$here/docs/sample.bmp
line=$("$build/host" "$picture" "$build/host.bmp") || fail "the host failed: $line"
"$reference" "$picture" "$build/reference.bmp" || fail "the reference command failed"
cmp -s "$build/host.bmp" "$build/reference.bmp" || fail "the static plain library wrote other bytes than the command"
echo "consumer: configured bare, static libquorvel.a exports ROZOzivode alone, no vector code, same bytes"
