#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds everything with warnings as errors and runs the whole test suite: the Linux library and
# command, their Debian packages (built, checked by lintian, tried in a scratch root), the same
# again under the sanitizers, then cross-built for 32-bit and 64-bit ARM and run under qemu-user,
# the fuzz targets for half a minute each, then QUORVEL.dll cross-built for Windows and tested
# under Wine; last, the README's two commands again in a fresh Debian root where nothing is
# installed yet (tests/fresh_machine.sh). Installs what it needs from Debian's packages first.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make libgtest-dev googletest libbenchmark-dev pkg-config libspng-dev \
    libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libimagequant-dev libheif-dev libheif-examples checkit-tiff binutils util-linux python3 man-db groff-base clang-14 \
    libclang-rt-14-dev g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user libspng-dev:armhf \
    libjpeg62-turbo-dev:armhf libwebp-dev:armhf libtiff-dev:armhf libgif-dev:armhf libimagequant-dev:armhf libheif-dev:armhf libspng-dev:arm64 libjpeg62-turbo-dev:arm64 \
    libwebp-dev:arm64 libtiff-dev:arm64 libgif-dev:arm64 libimagequant-dev:arm64 libheif-dev:arm64 g++-mingw-w64-x86-64 mingw-w64-tools wine64 \
    dpkg-dev lintian file gzip git libimage-exiftool-perl libjpeg-turbo-progs apngdis acl attr exfatprogs exfat-fuse
jobs=$(nproc)

# The public BMP and PNG corpora, when this machine has them beside the project or
# QUORVEL_BMPSUITE and QUORVEL_PNGSUITE name them. corpus KIND NAMED BESIDE prints the
# folder's absolute path, or nothing.
corpus() {
    for candidate in "$2" "$3"; do
        if [ -n "$candidate" ] && [ -d "$candidate" ]; then
            echo "Running the command over the $1 corpus in $(cd "$candidate" && pwd) as well" >&2
            cd "$candidate" && pwd
            return
        fi
    done
    echo "NOTE: no $1 corpus ($3 or QUORVEL_$1SUITE) on this machine; its run is left out" >&2
}
suite=$(corpus BMP "${QUORVEL_BMPSUITE:-}" ../shared/bmpsuite)
pngs=$(corpus PNG "${QUORVEL_PNGSUITE:-}" ../shared/pngsuite/png)

# The benchmarks are built too, so that they keep compiling; bench/run.sh runs them.
cmake -S . -B build-tests -DQUORVEL_WERROR=ON -DBUILD_TESTING=ON -DQUORVEL_COMMAND=ON -DQUORVEL_BENCHMARKS=ON -DQUORVEL_BMPSUITE="$suite" -DQUORVEL_PNGSUITE="$pngs"
cmake --build build-tests -j"$jobs"
ctest --test-dir build-tests --output-on-failure -j"$jobs"

sh scripts/licence-lines.sh

# The project as a consumer on a bare machine builds it: static, the plain filter, no test tools.
sh tests/consumer.sh build-consumer build-tests/quorvel

# The project added to a parent with add_subdirectory leaves the parent's settings alone, and its
# configure needs only the tools it names.
sh tests/subproject.sh build-subproject

# The Debian packages, built as a distribution would, checked by lintian and tried in a scratch root.
sh tests/package/debian.sh

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-tests-sanitize -DQUORVEL_WERROR=ON -DBUILD_TESTING=ON -DQUORVEL_COMMAND=ON -DQUORVEL_SANITIZE=ON -DQUORVEL_BMPSUITE="$suite" -DQUORVEL_PNGSUITE="$pngs"
cmake --build build-tests-sanitize -j"$jobs"
ctest --test-dir build-tests-sanitize --output-on-failure -j"$jobs"

# The same suite cross-built for ARM, every test run under qemu-user.
for target in armhf:arm-linux-gnueabihf aarch64:aarch64-linux-gnu; do
    build=build-tests-${target%%:*}
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/${target#*:}.cmake" -DQUORVEL_WERROR=ON -DBUILD_TESTING=ON -DQUORVEL_COMMAND=ON \
        -DQUORVEL_BMPSUITE="$suite" -DQUORVEL_PNGSUITE="$pngs"
    cmake --build "$build" -j"$jobs"
    ctest --test-dir "$build" --output-on-failure -j"$jobs"
done

# The fuzz targets, half a minute each, under the same sanitizers.
sh fuzz/run.sh 30

cmake -S . -B build-tests-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUORVEL_WERROR=ON -DBUILD_TESTING=ON
cmake --build build-tests-windows -j"$jobs"
ctest --test-dir build-tests-windows --output-on-failure -j"$jobs"

# The README's commands once more, in a pristine Debian root with no locale: what a new user's
# machine lacks and this one has installed shows only there.
sh tests/fresh_machine.sh
