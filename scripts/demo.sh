#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library and the command (Release) and crystallizes the bundled sample picture.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need-packages.sh cmake g++ make pkg-config libspng-dev libjpeg62-turbo-dev
cmake -S . -B build -DBUILD_TESTING=OFF -DQUORVEL_COMMAND=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
./build/quorvel docs/sample.bmp build/sample-crystallized.bmp
echo "The result is build/sample-crystallized.bmp (input: docs/sample.bmp)."
