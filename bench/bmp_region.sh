#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/bmp_region.sh: builds the command in build-bench-bmp-region/, times a 64 x 64 region of an
# 8000 x 6000 BMP written as a BMP against cp of the same file, in each folder of
# QUORVEL_BMP_REGION_FOLDERS (colon-separated; the disk's temporary folder and /dev/shm unless
# set), and writes the section on a BMP region of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev time python3
cmake -S . -B build-bench-bmp-region -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-bmp-region -j"$(nproc)" --target quorvel_command
cc -O2 -o build-bench-bmp-region/quorvel_timed_command bench/timed_command.c
/usr/bin/python3 bench/bmp_region.py build-bench-bmp-region/quorvel build-bench-bmp-region/quorvel_timed_command docs/benchmarks.md
