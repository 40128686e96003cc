#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/png_threads.sh: builds the command in build-bench-png-threads/, times it writing PNG from
# the 8000 x 6000 RGB, RGBA and 16-bit RGB PNGs and from a BMP on 1, 2, 4 and all cores beside
# libvips decoding the same PNG (the floor), compares its files with Pillow's default save of the
# same mosaic, and writes the section on PNG threads of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev libimagequant-dev libheif-dev time \
    python3 python3-numpy python3-pil libvips-tools util-linux
cmake -S . -B build-bench-png-threads -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-png-threads -j"$(nproc)" --target quorvel_command
/usr/bin/python3 bench/png_threads.py build-bench-png-threads/quorvel docs/benchmarks.md
