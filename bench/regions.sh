#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/regions.sh: builds the command in build-bench-regions/, times it on the 8000 x 6000 PNG
# and JPEG with no region, one, ten, and ten with --secure and --fill, and writes the section on
# regions of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev libimagequant-dev libbenchmark-dev time \
    valgrind python3 python3-numpy python3-matplotlib libjpeg-turbo-progs
cmake -S . -B build-bench-regions -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-regions -j"$(nproc)" --target quorvel_command
/usr/bin/python3 bench/regions.py build-bench-regions/quorvel docs/benchmarks.md
