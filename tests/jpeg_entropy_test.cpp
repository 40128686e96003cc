// SPDX-License-Identifier: MIT
// The Huffman tables the JPEG encoder makes for the symbols it counted, against Huffman's code as
// a model builds it: every counted symbol coded, none else, a prefix code with no code all ones,
// no longer than 16 bits, and no more bits than Huffman's own where that fits in 16; and the bit
// writer against a model that writes a bit at a time.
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

namespace {

bool Collect(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), bytes, bytes + count);
    return true;
}

struct BitsCase {
    const char* name;
    std::uint32_t seed;
    bool ones;       // every bit a one, so every byte is stuffed
    int bytesEvery;  // every so many steps a run of bytes goes in as PutJpegBytes, 0 never
};

const BitsCase kBitsCases[] = {
    {"codes of every length up to 32 bits", 1, false, 0},
    {"all ones: a zero after every byte", 2, true, 0},
    {"runs of bytes on and off a whole byte", 3, false, 3},
    {"runs of 0xFF bytes off a whole byte", 4, true, 2},
};

}  // namespace

// The writer against a model that lays the bits down one at a time, a zero byte after each 0xFF,
// the last byte filled with ones; a buffer of sixteen bytes makes it write out often.
TEST(JpegBits, WritesEveryBitInOrderWithAZeroAfterEach0xFF) {
    for (const BitsCase& test : kBitsCases) {
        SCOPED_TRACE(test.name);
        std::vector<std::uint8_t> out;
        std::uint8_t buffer[16];
        JpegBitWriter writer{0, 0, buffer, 0, sizeof buffer, &out, Collect, false, true};
        std::vector<bool> model;
        std::uint32_t state = test.seed;
        const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
        for (int step = 0; step < 2000; ++step) {
            if (test.bytesEvery != 0 && step % test.bytesEvery == 0) {
                std::vector<std::uint8_t> bytes(next() % 11);
                for (std::uint8_t& byte : bytes) byte = test.ones ? 0xff : static_cast<std::uint8_t>(next() >> 24);
                for (const std::uint8_t byte : bytes)
                    for (int bit = 7; bit >= 0; --bit) model.push_back((byte >> bit & 1) != 0);
                PutJpegBytes(&writer, bytes.data(), bytes.size());
                continue;
            }
            const int count = 1 + static_cast<int>(next() % 32);
            std::uint32_t bits = test.ones ? ~0u : next();
            if (count < 32) bits &= (1u << count) - 1;
            for (int bit = count - 1; bit >= 0; --bit) model.push_back((bits >> bit & 1) != 0);
            PutJpegBits(&writer, bits, count);
        }
        EndJpegScan(&writer);
        ASSERT_TRUE(FlushJpegBits(&writer));
        while (model.size() % 8 != 0) model.push_back(true);
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < model.size(); i += 8) {
            std::uint8_t byte = 0;
            for (std::size_t bit = 0; bit < 8; ++bit) byte = static_cast<std::uint8_t>(byte << 1 | model[i + bit]);
            expected.push_back(byte);
            if (byte == 0xff) expected.push_back(0);
        }
        EXPECT_TRUE(out == expected) << out.size() << " bytes against " << expected.size();
    }
}
