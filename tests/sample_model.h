// SPDX-License-Identifier: MIT
// The sample filter as described, one block and one pixel at a time, for its tests.
#ifndef QUORVEL_TESTS_SAMPLE_MODEL_H
#define QUORVEL_TESTS_SAMPLE_MODEL_H

#include <cstddef>
#include <cstdint>

// Paints rowCount rows of stride bytes, each starting with width pixels of channels samples of
// sampleBytes bytes (host byte order), block by block with means taken from a copy; the first
// block row is firstRows tall. With alpha (the last channel), colours are weighted by it. Takes
// only arguments the filter accepts.
void ModelCrystallizeSamples(std::uint8_t* rows, int width, int rowCount, std::ptrdiff_t stride, int channels,
                             int sampleBytes, bool hasAlpha, int blockWidth, int blockHeight, int firstRows);

#endif
