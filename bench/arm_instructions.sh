#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/arm_instructions.sh: cross-builds the command and the filter's probe for 32-bit and 64-bit
# ARM in build-bench-armhf/ and build-bench-aarch64/, counts their instructions per pixel under
# qemu-user and writes them into the ARM section of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake make python3 g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
for target in armhf:arm-linux-gnueabihf aarch64:aarch64-linux-gnu; do
    name=${target%%:*} toolchain=${target#*:}
    cmake -S . -B "build-bench-$name" -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DQUORVEL_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "build-bench-$name" -j"$(nproc)" --target quorvel_command quorvel_filter_instructions
done
python3 bench/arm_instructions.py docs/benchmarks.md build-bench-armhf build-bench-aarch64
