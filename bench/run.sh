#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/run.sh [--install]: builds the benchmarks in build-bench/, measures quorvel against cp and
# the tools people use instead, and writes docs/benchmarks.md and docs/benchmarks.png. With
# --install, the other tools (ImageMagick, GraphicsMagick, Pillow, OpenCV) are installed from
# Debian's packages first; without it, those missing are listed as not installed.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make libbenchmark-dev valgrind strace time python3 python3-numpy \
    python3-matplotlib
if [ "${1:-}" = "--install" ]; then
    sh scripts/need-packages.sh imagemagick graphicsmagick python3-pil python3-opencv
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DBUILD_TESTING=OFF
cmake --build build-bench -j"$(nproc)"
# Debian's own Python, which the numpy, matplotlib, Pillow and OpenCV packages belong to.
/usr/bin/python3 bench/run.py build-bench docs/benchmarks.md docs/benchmarks.png
