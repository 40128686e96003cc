#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/formats.sh [--install]: builds the command in build-bench-formats/, times it on an
# 8000 x 6000 PNG and JPEG against cp and the tools people use instead (libvips, ImageMagick,
# GraphicsMagick, Pillow, OpenCV), measures its peak memory at 6000 and 24000 rows, and writes the
# section on PNG and JPEG of docs/benchmarks.md and docs/benchmarks-formats.png. With --install,
# the other tools are installed from Debian's packages first; without it, those missing are
# listed as not installed.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev libimagequant-dev libbenchmark-dev time \
    valgrind python3 python3-numpy python3-matplotlib libjpeg-turbo-progs
if [ "${1:-}" = "--install" ]; then
    sh scripts/need-packages.sh imagemagick graphicsmagick python3-pil python3-opencv libvips-tools
fi
cmake -S . -B build-bench-formats -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-formats -j"$(nproc)" --target quorvel_command
# Debian's own Python, which the numpy, matplotlib, Pillow and OpenCV packages belong to.
/usr/bin/python3 bench/formats.py build-bench-formats/quorvel docs/benchmarks.md docs/benchmarks-formats.png
