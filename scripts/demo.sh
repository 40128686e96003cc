#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library and the command (Release) and crystallizes the bundled sample picture.
# Installs what the command needs from Debian's packages first; the configure asks for the
# command outright, so that a missing codec stops it there rather than leaving the command out.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libimagequant-dev libheif-dev
cmake -S . -B build -DBUILD_TESTING=OFF -DQUORVEL_COMMAND=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
./build/quorvel docs/sample.bmp build/sample-crystallized.bmp
echo "The result is $PWD/build/sample-crystallized.bmp (input: docs/sample.bmp)."
