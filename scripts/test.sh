#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite, after installing
# what it needs from Debian's packages.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make libgtest-dev pkg-config binutils
cmake -S . -B build-tests -DQUORVEL_WERROR=ON
cmake --build build-tests -j"$(nproc)"
ctest --test-dir build-tests --output-on-failure -j"$(nproc)"
