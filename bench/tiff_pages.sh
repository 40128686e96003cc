#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/tiff_pages.sh [--install]: builds the command in build-bench-tiff/, times its mosaic of a
# TIFF of ten A4 pages at 300 dpi (2480 x 3508, RGB, LZW) against ImageMagick, libvips and Pillow,
# every page of it, and writes the section "Multi-page TIFF" of docs/benchmarks.md. With
# --install, the other tools are installed from Debian's packages first; without it, those
# missing are listed as not installed.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libimagequant-dev time python3 \
    python3-numpy python3-pil
if [ "${1:-}" = "--install" ]; then
    sh scripts/need-packages.sh imagemagick libvips-tools
fi
cmake -S . -B build-bench-tiff -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVEL_BENCHMARKS=OFF >/dev/null
cmake --build build-bench-tiff -j6 --target quorvel_command
# Debian's own Python, which the numpy and Pillow packages belong to.
/usr/bin/python3 bench/tiff_pages.py build-bench-tiff/quorvel docs/benchmarks.md
