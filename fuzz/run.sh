#!/bin/sh
# SPDX-License-Identifier: MIT
# fuzz/run.sh [SECONDS]: builds the fuzz targets with clang-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer, makes the seed corpus and runs each target for SECONDS (default 30).
# Fails on any finding; what a target found is kept as build-fuzz/findings/<target>-*.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-30}
sh scripts/need-packages.sh clang-14 libclang-rt-14-dev cmake make python3 python3-pil pkg-config libspng-dev \
    libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libimagequant-dev libheif-dev libheif-examples
# A folder configured from elsewhere (fuzz/ was once a project of its own) is made anew.
if [ -f build-fuzz/CMakeCache.txt ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)" build-fuzz/CMakeCache.txt; then
    rm -rf build-fuzz
fi
# The main project with the fuzz targets alone: the library's and the command's own code under
# the sanitizers and libFuzzer's coverage.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_FUZZ=ON -DQUORVEL_WERROR=ON -DBUILD_TESTING=OFF -DQUORVEL_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target quorvel_fuzzers
rm -rf build-fuzz/seeds
# Debian's own Python, which python3-pil belongs to.
/usr/bin/python3 fuzz/make_seeds.py build-fuzz/seeds
mkdir -p build-fuzz/findings
# The public corpora beside the project, where this machine has them, seed the readers of their
# formats too; they are read where they are, never copied.
bmps=${QUORVEL_BMPSUITE:-../shared/bmpsuite}
pngs=${QUORVEL_PNGSUITE:-../shared/pngsuite/png}
public() {
    case $1 in
    file_pass | bmp_pass) [ -d "$bmps" ] && find "$bmps" -mindepth 1 -maxdepth 1 -type d | sort ;;
    png_pass) [ -d "$pngs" ] && echo "$pngs" ;;
    esac
    return 0
}
for target in file_pass block_filter sample_filter regions_file metadata png_pass jpeg_pass bmp_pass webp_pass tiff_pass gif_pass heif_pass; do
    # New inputs go to the first folder, which lasts from run to run; the seeds are read only.
    mkdir -p "build-fuzz/corpus/$target"
    # Files long enough for rows of over 4096 bytes, which the call writes another way.
    longest=$(case $target in file_pass | png_pass | jpeg_pass | bmp_pass | webp_pass | tiff_pass | gif_pass | heif_pass) echo 16384 ;; *) echo 4096 ;; esac)
    echo "Fuzzing $target for $seconds s"
    "build-fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len="$longest" -dict=fuzz/bmp.dict \
        -print_final_stats=1 \
        -artifact_prefix="build-fuzz/findings/$target-" "build-fuzz/corpus/$target" "build-fuzz/seeds/$target" \
        $(public "$target") \
        2>"build-fuzz/$target.log" || { tail -60 "build-fuzz/$target.log"; echo "error: $target found a fault"; exit 1; }
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+.*DONE' "build-fuzz/$target.log" || true
done
