#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/sample_filter.sh: builds the general filter's benchmark in build-bench-samples/, times the
# filter of the pass between formats alone for each layout and each vector form this processor
# has, on a band in the cache and on a whole picture in memory, and writes the section "The
# general filter alone" of docs/benchmarks.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libbenchmark-dev libspng-dev libjpeg62-turbo-dev libwebp-dev \
    libtiff-dev libgif-dev libimagequant-dev libheif-dev python3
cmake -S . -B build-bench-samples -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVEL_COMMAND=ON \
    -DQUORVEL_BENCHMARKS=ON >/dev/null
cmake --build build-bench-samples -j6 --target quorvel_sample_filter_benchmark
python3 bench/sample_filter.py build-bench-samples/bench/quorvel_sample_filter_benchmark docs/benchmarks.md
