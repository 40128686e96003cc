#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/run.sh [--install] [--quick] [--disk FOLDER]: builds the benchmarks in build-bench/,
# measures quorvel against cp, the floors of a copy and the tools people use instead, on tmpfs
# (/dev/shm) and on a disk file system (the one holding build-bench/, or FOLDER's), and writes
# docs/benchmarks.md and docs/benchmarks.png. With --install, the other tools (ImageMagick,
# GraphicsMagick, Pillow, OpenCV) are installed from Debian's packages first; without it, those
# missing are listed as not installed. --quick runs a few rounds of everything and writes
# build-bench/benchmarks-quick.md and .png instead, leaving docs/ as it is.
set -eu
cd "$(dirname "$0")/.."
install=no
quick=no
disk=build-bench
while [ $# -gt 0 ]; do
    case $1 in
        --install) install=yes; shift ;;
        --quick) quick=yes; shift ;;
        --disk) [ $# -ge 2 ] || { echo "bench/run.sh: --disk needs a folder" >&2; exit 2; }; disk=$2; shift 2 ;;
        --disk=*) disk=${1#--disk=}; shift ;;
        *) echo "usage: sh bench/run.sh [--install] [--quick] [--disk FOLDER]" >&2; exit 2 ;;
    esac
done
sh scripts/need-packages.sh cmake g++ make libbenchmark-dev valgrind strace time python3 python3-numpy \
    python3-matplotlib util-linux
if [ "$install" = yes ]; then
    sh scripts/need-packages.sh imagemagick graphicsmagick python3-pil python3-opencv
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DBUILD_TESTING=OFF
cmake --build build-bench -j"$(nproc)"
# Debian's own Python, which the numpy, matplotlib, Pillow and OpenCV packages belong to.
if [ "$quick" = yes ]; then
    cp docs/benchmarks.md build-bench/benchmarks-quick.md
    /usr/bin/python3 bench/run.py --quick --disk "$disk" build-bench build-bench/benchmarks-quick.md \
        build-bench/benchmarks-quick.png
else
    /usr/bin/python3 bench/run.py --disk "$disk" build-bench docs/benchmarks.md docs/benchmarks.png
fi
