#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/jpeg_blocks.sh: builds the command in build-bench-jpeg-blocks/, times a JPEG's regions
# painted in its blocks against the pass that encodes the whole picture anew and against ImageMagick
# and libvips doing the same regions, and writes that section of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev libimagequant-dev time python3 python3-numpy \
    python3-pil python3-matplotlib libjpeg-turbo-progs imagemagick libvips-tools
cmake -S . -B build-bench-jpeg-blocks -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-jpeg-blocks -j"$(nproc)" --target quorvel_command
/usr/bin/python3 bench/jpeg_blocks.py build-bench-jpeg-blocks/quorvel docs/benchmarks.md
