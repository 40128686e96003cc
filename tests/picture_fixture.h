// SPDX-License-Identifier: MIT
// Pictures in the command's other formats, made and read back with the codecs themselves (libspng
// and libjpeg), for the tests of the pass between formats; and a watch that keeps what the pass
// hands its encoder.
#ifndef QUORVEL_TESTS_PICTURE_FIXTURE_H
#define QUORVEL_TESTS_PICTURE_FIXTURE_H

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>

#include "bmp_fixture.h"

struct PngPicture {
    spng_ihdr header{};
    std::vector<std::uint8_t> pixels;  // as libspng's SPNG_FMT_PNG has them: host order for 16 bits
    bool hasPalette = false;
    spng_plte palette{};
    bool hasTrns = false;
    spng_trns trns{};
};

// Samples that differ from pixel to pixel, seeded so that each picture has its own.
PngPicture MakePngPicture(std::uint32_t width, std::uint32_t height, int colorType, int depth, bool interlaced = false);

Bytes EncodePng(const PngPicture& picture, const std::function<void(spng_ctx*)>& chunks = {});

struct PngDecoded {
    spng_ihdr header{};
    std::vector<std::uint8_t> pixels;
};

// Decodes with transparency applied; the decoder is kept in *keep, for its chunks, when asked.
PngDecoded DecodePng(const Bytes& png, int format, spng_ctx** keep = nullptr);

struct JpegMarker {
    int code;
    Bytes data;
    bool operator==(const JpegMarker&) const = default;
};

// A picture to encode: its samples, top row first, and how to code them.
struct JpegFixture {
    std::int32_t width;
    std::int32_t height;
    int components;  // 1, 3 or 4
    J_COLOR_SPACE inSpace;
    J_COLOR_SPACE jpegSpace;
    bool subsampled;  // 4:2:0 rather than 4:4:4
    bool progressive;
    bool arithmetic;  // arithmetic coding rather than Huffman's
    bool optimize;    // Huffman tables made for the picture
    bool adobe;
    int quality = 95;
    std::vector<JpegMarker> markers;  // written after the header, in order
    Bytes samples;
};

// What a decoder sees in a JPEG.
struct JpegDecoded {
    std::int32_t width;
    std::int32_t height;
    int components;
    J_COLOR_SPACE jpegSpace;
    std::vector<JpegMarker> markers;
    bool sawJfif;
    int densityUnit;
    int xDensity;
    int yDensity;
    bool fullResolution;  // every component sampled 1 x 1
    std::vector<std::vector<std::uint16_t>> quantTables;
    Bytes samples;
};

// Encodes the fixture into *bytes, from malloc; false if libjpeg refuses it.
bool EncodeJpegInto(const JpegFixture& fixture, unsigned char** bytes, unsigned long* size);
Bytes EncodeJpeg(const JpegFixture& fixture);

// Decodes a JPEG as the pass does (grey as grey, YCbCr as RGB); false if libjpeg refuses it.
bool DecodeJpegInto(const Bytes& file, JpegDecoded* decoded);
JpegDecoded DecodeJpeg(const Bytes& file);

// An EXIF TIFF structure, big-endian, whose IFD0 holds the orientation alone.
std::string ExifWithOrientation(int orientation);

// Smooth shading with a little texture, different in every channel, so that blocks differ and a
// channel mixed up with another shows.
Bytes Shading(std::int32_t width, std::int32_t height, int components);

// A JPEG fixture of that shading: grey, YCbCr from RGB, or CMYK for 4 components.
JpegFixture JpegPicture(std::int32_t width, std::int32_t height, int components);

// Peak signal-to-noise ratio of 8-bit samples, in dB.
double Psnr(const Bytes& expected, const Bytes& actual);

struct Watched {
    Bytes rows;
    std::size_t rowBytes = 0;
    int calls = 0;
};

// A RowWatch's function: keeps every row in a Watched.
void SeeRows(void* context, const std::uint8_t* rows, std::int32_t rowCount, std::size_t rowBytes);

#endif
