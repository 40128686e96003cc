#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/heif.sh [--install]: builds the command in build-bench-heif/, times it and measures its
# peak memory on a 4000 x 3000 HEIC (made with libheif's heif-enc) written as HEIC again, against
# libvips, ImageMagick and Pillow, and writes the section on HEIC of docs/benchmarks.md. With
# --install, the other tools are installed from Debian's packages first; without it, those missing
# are left out.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev \
    libimagequant-dev libheif-dev libheif-examples time python3 python3-numpy python3-pil
if [ "${1:-}" = "--install" ]; then
    sh scripts/need-packages.sh imagemagick libvips-tools
fi
cmake -S . -B build-bench-heif -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-heif -j6 --target quorvel_command
# Debian's own Python, which the numpy and Pillow packages belong to.
/usr/bin/python3 bench/heif.py build-bench-heif/quorvel docs/benchmarks.md
