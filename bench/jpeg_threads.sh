#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/jpeg_threads.sh: builds the command in build-bench-jpeg-threads/, times the 8000 x 6000
# JPEG mosaicked into JPEG on 1, 2, 4 and all threads beside the decode floors, sets its size
# against cjpeg -optimize of the same mosaic, and writes that section of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev libimagequant-dev time python3 python3-numpy \
    python3-matplotlib libjpeg-turbo-progs libvips-tools
cmake -S . -B build-bench-jpeg-threads -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-jpeg-threads -j"$(nproc)" --target quorvel_command
/usr/bin/python3 bench/jpeg_threads.py build-bench-jpeg-threads/quorvel docs/benchmarks.md
