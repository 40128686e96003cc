#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite: the Linux library and
# command, the same again under the sanitizers, then QUORVEL.dll cross-built for Windows and
# tested under Wine. Installs what it needs from Debian's packages first.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make libgtest-dev googletest libbenchmark-dev pkg-config binutils \
    util-linux g++-mingw-w64-x86-64 mingw-w64-tools wine64
jobs=$(nproc)

# The benchmarks are built too, so that they keep compiling; bench/run.sh runs them.
cmake -S . -B build-tests -DQUORVEL_WERROR=ON -DQUORVEL_BENCHMARKS=ON
cmake --build build-tests -j"$jobs"
ctest --test-dir build-tests --output-on-failure -j"$jobs"

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-tests-sanitize -DQUORVEL_WERROR=ON -DQUORVEL_SANITIZE=ON
cmake --build build-tests-sanitize -j"$jobs"
ctest --test-dir build-tests-sanitize --output-on-failure -j"$jobs"

cmake -S . -B build-tests-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUORVEL_WERROR=ON
cmake --build build-tests-windows -j"$jobs"
ctest --test-dir build-tests-windows --output-on-failure -j"$jobs"
