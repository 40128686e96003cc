// SPDX-License-Identifier: MIT
// The Huffman tables the JPEG encoder makes for the symbols it counted, against Huffman's code as
// a model builds it: every counted symbol coded, none else, a prefix code with no code all ones,
// no longer than 16 bits, and no more bits than Huffman's own where that fits in 16.
#include "jpeg_entropy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace {

// Huffman's code lengths for the counted symbols and one more of count 1, as a heap merges them.
std::uint64_t HuffmanBits(const std::vector<std::uint64_t>& counts, int* longest) {
    struct Node {
        std::uint64_t weight;
        std::vector<int> symbols;
    };
    auto heavier = [](const Node& a, const Node& b) { return a.weight > b.weight; };
    std::priority_queue<Node, std::vector<Node>, decltype(heavier)> heap(heavier);
    std::vector<int> depth(257, 0);
    for (int i = 0; i < 256; ++i)
        if (counts[i] != 0) heap.push({counts[i], {i}});
    heap.push({1, {256}});
    while (heap.size() > 1) {
        Node a = heap.top();
        heap.pop();
        Node b = heap.top();
        heap.pop();
        for (const int s : a.symbols) ++depth[s];
        for (const int s : b.symbols) ++depth[s];
        a.symbols.insert(a.symbols.end(), b.symbols.begin(), b.symbols.end());
        heap.push({a.weight + b.weight, a.symbols});
    }
    std::uint64_t bits = 0;
    *longest = 0;
    for (int i = 0; i < 256; ++i) {
        bits += counts[i] * static_cast<std::uint64_t>(depth[i]);
        *longest = std::max(*longest, depth[i]);
    }
    return bits;
}

struct CountsCase {
    const char* name;
    std::function<std::uint64_t(int)> count;
};

const CountsCase kCountsCases[] = {
    {"one symbol", [](int s) { return s == 0 ? 1000u : 0u; }},
    {"two symbols", [](int s) { return s == 0 || s == 0xf0 ? 5u : 0u; }},
    {"all 256 alike", [](int) { return 7u; }},
    {"skewed, as a mosaic's AC symbols are", [](int s) { return s < 20 ? (1u << (20 - s)) : (s % 9 == 0 ? 1u : 0u); }},
    // Fibonacci counts make Huffman's code as deep as there are symbols: past 16 bits it is cut.
    {"Fibonacci, cut to 16 bits",
     [](int s) {
         if (s >= 40) return std::uint64_t{0};
         std::uint64_t a = 1, b = 1;
         for (int i = 0; i < s; ++i) {
             const std::uint64_t next = a + b;
             a = b;
             b = next;
         }
         return a;
     }},
};

}  // namespace

TEST(JpegTables, CodeEveryCountedSymbolInAPrefixCodeOfAtMost16BitsAndNoMoreBitsThanHuffmans) {
    for (const CountsCase& test : kCountsCases) {
        SCOPED_TRACE(test.name);
        std::vector<std::uint64_t> counts(256);
        for (int s = 0; s < 256; ++s) counts[s] = test.count(s);
        JpegHuffmanTable table;
        MakeOptimalJpegTable(counts.data(), &table);
        JpegHuffmanEncoder encoder;
        MakeJpegEncoder(table, &encoder);

        // Kraft's sum in units of 2^-16: below one whole, as no code is all ones.
        std::uint64_t kraft = 0;
        int coded = 0;
        for (int length = 1; length <= 16; ++length) {
            kraft += static_cast<std::uint64_t>(table.lengths[length]) << (16 - length);
            coded += table.lengths[length];
        }
        EXPECT_LT(kraft, std::uint64_t{1} << 16);
        std::uint64_t bits = 0;
        int counted = 0;
        for (int s = 0; s < 256; ++s) {
            EXPECT_EQ(encoder.length[s] != 0, counts[s] != 0) << s;
            if (encoder.length[s] != 0) {
                EXPECT_NE(encoder.code[s], (1u << encoder.length[s]) - 1) << s;
            }
            counted += counts[s] != 0;
            bits += counts[s] * encoder.length[s];
        }
        EXPECT_EQ(coded, counted);
        int longest = 0;
        const std::uint64_t huffman = HuffmanBits(counts, &longest);
        if (longest <= 16) {
            EXPECT_LE(bits, huffman);
        } else {
            EXPECT_GT(bits, huffman);  // the price of the cut, which the model does not pay
        }
    }
}
