#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/gif.sh [--install]: builds the command in build-bench-gif/, times it and measures its peak
# memory on an animated GIF of 300 frames of 640 x 480 against libvips, ImageMagick and Pillow, and
# writes the section on animated GIF of docs/benchmarks.md. With --install, the other tools are
# installed from Debian's packages first; without it, those missing are left out.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libgif-dev libimagequant-dev time python3 \
    python3-numpy python3-pil
if [ "${1:-}" = "--install" ]; then
    sh scripts/need-packages.sh imagemagick libvips-tools
fi
cmake -S . -B build-bench-gif -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench-gif -j6 --target quorvel_command
# Debian's own Python, which the numpy and Pillow packages belong to.
/usr/bin/python3 bench/gif.py build-bench-gif/quorvel docs/benchmarks.md
