#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/batch.sh: builds the command in build-bench/, times it on a batch of 1,000 small pictures
# against cp -r, ImageMagick and libvips, under /dev/shm and on the disk that holds build-bench/,
# and writes the section on many small files of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libimagequant-dev python3 util-linux imagemagick libvips-tools
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target quorvel_command
/usr/bin/python3 bench/batch.py build-bench/quorvel build-bench docs/benchmarks.md
