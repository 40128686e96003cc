// SPDX-License-Identifier: MIT
// The command's TIFF pass: pictures of every form it reads made here with libtiff, run through the
// command, read back with libtiff and compared with the sample filter's model; TIFF to and from
// the other formats; the forms it refuses and hostile or cut files.
#include "tiff_format.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_libraries.h"
#include "command_fixture.h"
#include "emulator.h"
#include "exif_orientation.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "sample_model.h"

namespace {

// Serves both ways: WritePage turns these fields into tags and samples, and ReadDirectory fills
// the same struct from a file. ReadDirectory leaves tileSide, stripRows, planar and sampleFormat
// at their defaults, so a check of those on a picture read back would say nothing about the file.
struct TiffPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t tileSide = 0;   // 0 for strips
    // Small enough that the test pictures span several strips: 29 rows make six, the last of 4
    // rows. JPEG cases raise it to 16, because libtiff takes JPEG strips only in whole rows of
    // compression blocks.
    std::uint32_t stripRows = 5;  // of a stripped picture
    // Minus one stands for none because 0 is itself a kind, EXTRASAMPLE_UNSPECIFIED. WritePage
    // writes the tag from 0 upwards.
    int extra = -1;               // the one extra sample's kind, or none
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    // Zero is free to mean no tag, as TIFF orientations run from 1 to 8.
    int orientation = 0;  // none
    Bytes icc;
    int pages = 1;
    // Rows follow each other without gaps but are each rounded up to whole bytes, which matters
    // for 1-bit samples alone. Sixteen-bit samples may be viewed as std::uint16_t in place.
    Bytes pixels;  // interleaved, host order for 16 bits
};

// Samples that differ from pixel to pixel, seeded by the picture's form.
TiffPicture MakeTiffPicture(std::uint32_t width, std::uint32_t height, std::uint16_t photometric, std::uint16_t samples,
                            std::uint16_t bits) {
    // The same form gives the same samples on each call, so tests may build a picture twice and
    // expect equality. Pages meant to be told apart must differ in size, channels or depth. The
    // other fields keep their defaults, and a form with alpha has to set extra itself.
    TiffPicture picture;
    picture.width = width;
    picture.height = height;
    picture.photometric = photometric;
    picture.samples = samples;
    picture.bits = bits;
    // The division comes before the multiplication by height so that the rounding is per row. A
    // bilevel picture 37 wide takes (37 + 7) / 8 = 5 bytes a row, the last 3 bits being padding
    // that is filled with noise too.
    picture.pixels.resize((std::size_t{width} * samples * bits + 7) / 8 * height);
    std::uint32_t state = width * 7919u + height * 104729u + samples * 31u + bits;
    for (auto& byte : picture.pixels) {
        // Unsigned arithmetic wraps at 2^32, which is the generator's modulus. Bits 16 to 23 are
        // used since the low bits of such a generator repeat quickly, the lowest one simply
        // alternating.
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return picture;
}

// One directory of the picture, its samples written; the directory itself is left to be written.
void WritePage(TIFF* tiff, const TiffPicture& picture) {
    // Bytes of so many pixels, whole bytes for bilevel ones.
    const auto bytesOf = [&](std::size_t pixels) { return (pixels * picture.samples * picture.bits + 7) / 8; };
    // The row length in picture.pixels, which has to agree with the size MakeTiffPicture gave it.
    // Tests that change samples after making a picture must resize pixels to match.
    const std::size_t rowBytes = bytesOf(picture.width);
    // The tags come before the samples: libtiff works out its strip, tile and scanline sizes from
    // them and holds them fixed once writing has begun.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, picture.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, picture.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, picture.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, picture.planar);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, picture.sampleFormat);
    // Set ahead of the JPEG fields below, because the JPEG codec registers those fields when it is
    // chosen as the compression. Before that libtiff does not know them.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, picture.compression);
    if (picture.compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
        // Tells libtiff that the samples handed to it are RGB although the file is to hold YCbCr,
        // so the codec does the conversion. ReadDirectory asks for the reverse when it reads such
        // a page.
        if (picture.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (picture.extra >= 0) {
        // EXTRASAMPLES takes a count and an array, and the array here has one entry: the kind of
        // the last channel.
        const std::uint16_t extra[] = {static_cast<std::uint16_t>(picture.extra)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (picture.orientation > 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, picture.orientation);
    // A colour map of three runs, red, green and blue, of 2^bits entries each: 768 values for 8
    // bits. It is built for every picture but becomes a tag for palette ones alone.
    std::vector<std::uint16_t> colours(std::size_t{3} << picture.bits);
    // The cast wraps values above 65535, so entry 767 holds 74399 - 65536 = 8863. The tests refuse
    // palettes, so any filled map will do.
    for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = static_cast<std::uint16_t>(i * 97);
    const std::size_t entries = std::size_t{1} << picture.bits;
    if (picture.photometric == PHOTOMETRIC_PALETTE)
        TIFFSetField(tiff, TIFFTAG_COLORMAP, colours.data(), colours.data() + entries, colours.data() + 2 * entries);
    if (!picture.icc.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(picture.icc.size()), picture.icc.data());
    // Tile sides must be multiples of 16 in TIFF, and the tests use 16 and 32. The tile buffer can
    // be sized only after both sides are set, because TIFFTileSize computes from the tags.
    if (picture.tileSide > 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, picture.tileSide);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, picture.tileSide);
        Bytes tile(TIFFTileSize(tiff));
        // Tiles at the right and bottom edges reach past the picture. With 37 pixels and a side of
        // 16 the third column starts at x = 32 and holds 5 real pixels, so the copies below are
        // cut to what the picture has.
        for (std::uint32_t y = 0; y < picture.height; y += picture.tileSide)
            for (std::uint32_t x = 0; x < picture.width; x += picture.tileSide) {
                // The buffer is reused, so without this the padding of an edge tile would carry
                // pixels of the tile before it.
                std::fill(tile.begin(), tile.end(), 0);
                // Each row moves from the picture's stride to the tile's. For bilevel pictures
                // bytesOf(x) is exact, as x is a multiple of 16 and so falls on a byte boundary: x
                // = 16 starts at byte 2 of the row.
                for (std::uint32_t row = 0; row < picture.tileSide && y + row < picture.height; ++row)
                    std::memcpy(tile.data() + row * bytesOf(picture.tileSide),
                                picture.pixels.data() + (y + row) * rowBytes + bytesOf(x),
                                bytesOf(std::min(picture.tileSide, picture.width - x)));
                // TIFFWriteTile returns -1 on failure and a byte count otherwise, hence the
                // comparison with 0 and not with 1 as for scanlines.
                ASSERT_GE(TIFFWriteTile(tiff, tile.data(), x, y, 0, 0), 0);
            }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, picture.stripRows);
        // TIFFWriteScanline takes a pointer to mutable bytes while the picture is const and serves
        // later as the expected result, so each row goes through a copy.
        Bytes row(rowBytes);
        for (std::uint32_t y = 0; y < picture.height; ++y) {
            std::memcpy(row.data(), picture.pixels.data() + y * rowBytes, rowBytes);
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
        }
    }
}

// The file libtiff writes for the picture, every page the same.
void WriteTiff(const std::string& path, const TiffPicture& picture) {
    // Mode "w" replaces a file already there, so cases in one test can reuse a name. It writes in
    // the host's byte order, on which the helpers that patch directories with memcpy depend.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (int page = 0; page < picture.pages; ++page) {
        WritePage(tiff, picture);
        // A single page needs no call here, since TIFFClose writes the directory still pending.
        // With several pages each one must be written out before the next page's tags are set.
        if (picture.pages > 1) {
            ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
        }
    }
    TIFFClose(tiff);
}

// What libtiff reads of a stripped TIFF's current directory: its form, profile, orientation and
// samples (JPEG's YCbCr as RGB); ReadTiff, of its first.
TiffPicture ReadDirectory(TIFF* tiff) {
    // Rows are read with TIFFReadScanline, which works on strips and not on tiles. That suits
    // files the command writes, and fixtures made with tileSide 0.
    TiffPicture picture;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &picture.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &picture.height);
    // The Defaulted getters supply the standard's value for a tag the file leaves out, so a
    // bilevel file without BitsPerSample reads as 1 bit and not as this struct's 8.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &picture.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &picture.samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &picture.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &picture.compression);
    std::uint16_t count = 0;
    std::uint16_t* extra = nullptr;
    // The array belongs to libtiff and is read at once. With two or more extra samples the field
    // stays at -1, as the struct can describe only one.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &extra) == 1 && count == 1) picture.extra = extra[0];
    std::uint16_t orientation = 0;
    // The plain getter is used on purpose of telling absence: the Defaulted one would report 1 for
    // a missing tag, and the check that --strip removes the orientation expects 0.
    if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) == 1) picture.orientation = orientation;
    // The profile's bytes are libtiff's and last no longer than the directory is loaded, so they
    // are copied into the picture.
    std::uint32_t iccBytes = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccBytes, &icc) == 1)
        picture.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + iccBytes);
    picture.pages = TIFFNumberOfDirectories(tiff);
    // Comes before TIFFScanlineSize because it changes the answer: subsampled YCbCr rows have
    // another length than the RGB rows libtiff delivers in this mode. Setting it later would leave
    // pixels wrongly sized.
    if (picture.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const std::size_t rowBytes = TIFFScanlineSize(tiff);
    picture.pixels.resize(rowBytes * picture.height);
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. A row that
    // fails is reported and the remaining rows are still read.
    for (std::uint32_t y = 0; y < picture.height; ++y)
        EXPECT_EQ(TIFFReadScanline(tiff, picture.pixels.data() + y * rowBytes, y, 0), 1);
    return picture;
}

// A file that cannot be opened is reported here and yields an empty picture, so the caller's
// comparisons fail in the ordinary way and nothing dereferences null.
TiffPicture ReadTiff(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    TiffPicture picture = ReadDirectory(tiff);
    TIFFClose(tiff);
    return picture;
}

// The samples mosaicked by the model in blocks of blockWidth x blockHeight.
Bytes Mosaic(Bytes samples, std::uint32_t width, std::uint32_t height, int channels, int sampleBytes, bool alpha,
             int blockWidth, int blockHeight) {
    // The samples arrive by value, so the caller's picture stays as it was and can be mosaicked
    // again with other blocks. Samples must be whole bytes: bilevel input has to be expanded to
    // 8-bit grey first.
    const auto stride = static_cast<std::ptrdiff_t>(width) * channels * sampleBytes;
    for (std::uint32_t y = 0; y < height; y += blockHeight) {
        // The last band is cut at the bottom edge. With 29 rows and blocks 3 high there are nine
        // full bands and a tenth, starting at row 27, of 2 rows.
        const int rows = static_cast<int>(std::min<std::uint32_t>(blockHeight, height - y));
        ModelCrystallizeSamples(samples.data() + y * stride, static_cast<int>(width), rows, stride, channels,
                                sampleBytes, alpha, blockWidth, blockHeight, rows);
    }
    return samples;
}

// Each test gets a scratch folder of its own, removed afterwards whether it passed or not. Names
// such as in.tif are reused from case to case inside a test, so a case must write its input, and
// remove its output where it checks that none is left.
class TiffPass : public ::testing::Test {
protected:
    // libtiff's warning handler belongs to the whole process and is not put back in TearDown. Its
    // error handler is left alone, so genuine failures in making a fixture are still printed.
    void SetUp() override {
        folder = MakeScratchFolder();
        // libtiff's own words on the files the tests make and read are not the tests' output.
        TIFFSetWarningHandler(nullptr);
    }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// Each sample as the pass hands it on: white-is-zero grey turned over, associated alpha's colours
// divided by it.
template <typename Sample>
void Straighten(Sample* samples, std::size_t pixels, int channels, bool whiteIsZero, bool associated) {
    // The sample type decides the full value that both steps work against. For 16 bits the widest
    // product, 65535 x 65535 + 32767 = 4294868992, still fits in 32 unsigned bits.
    const std::uint32_t most = sizeof(Sample) == 1 ? 255 : 65535;
    for (std::size_t i = 0; i < pixels; ++i, samples += channels) {
        // The first sample alone is turned over, which is enough because the white-is-zero cases
        // have a single channel.
        if (whiteIsZero) samples[0] = static_cast<Sample>(most - samples[0]);
        if (!associated) continue;
        // Alpha is the last channel and is itself left unchanged; the loop stops before it.
        const std::uint32_t alpha = samples[channels - 1];
        // Rounded division: a colour of 100 under alpha 200 gives (100 x 255 + 100) / 200 = 128.
        // Zero alpha would divide by zero and gives 0 instead, and the minimum holds back a colour
        // greater than its alpha.
        for (int c = 0; c + 1 < channels; ++c)
            samples[c] = static_cast<Sample>(alpha == 0 ? 0 : std::min(most, (samples[c] * most + alpha / 2) / alpha));
    }
}

TEST_F(TiffPass, EveryFormReadIsWrittenInItsOwnDepthAndChannels) {
    struct FormCase {
        const char* name;
        std::uint16_t photometric;
        std::uint16_t samples;
        std::uint16_t bits;
        std::uint16_t compression;
        std::uint32_t tileSide;
        int extra;
    };
    // Between them the rows cover both depths, one to four channels, strips and tiles, and the
    // three kinds of extra sample. A new row needs samples and extra to agree, since the expected
    // output takes a row with extra of 0 or more as having alpha.
    const FormCase cases[] = {
        {"grey 8-bit", PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_NONE, 0, -1},
        {"grey 16-bit LZW", PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_LZW, 0, -1},
        {"white-is-zero 8-bit", PHOTOMETRIC_MINISWHITE, 1, 8, COMPRESSION_PACKBITS, 0, -1},
        {"white-is-zero 16-bit tiled", PHOTOMETRIC_MINISWHITE, 1, 16, COMPRESSION_ADOBE_DEFLATE, 16, -1},
        {"grey+alpha 8-bit Deflate", PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_ADOBE_DEFLATE, 0,
         EXTRASAMPLE_UNASSALPHA},
        {"grey+alpha 16-bit", PHOTOMETRIC_MINISBLACK, 2, 16, COMPRESSION_NONE, 0, EXTRASAMPLE_UNASSALPHA},
        {"RGB 8-bit PackBits", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, 0, -1},
        {"RGB 8-bit LZW tiled", PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 16, -1},
        {"RGB 16-bit Deflate", PHOTOMETRIC_RGB, 3, 16, COMPRESSION_DEFLATE, 0, -1},
        {"RGBA 8-bit", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_LZW, 0, EXTRASAMPLE_UNASSALPHA},
        {"RGBA 8-bit, alpha unspecified", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, 0, EXTRASAMPLE_UNSPECIFIED},
        {"RGBA 16-bit tiled", PHOTOMETRIC_RGB, 4, 16, COMPRESSION_LZW, 32, EXTRASAMPLE_UNASSALPHA},
        {"RGBA 8-bit associated", PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, 0, EXTRASAMPLE_ASSOCALPHA},
        {"RGBA 16-bit associated tiled", PHOTOMETRIC_RGB, 4, 16, COMPRESSION_NONE, 16, EXTRASAMPLE_ASSOCALPHA},
    };
    for (const FormCase& test : cases) {
        SCOPED_TRACE(test.name);
        // 37 x 29 divides evenly by neither the 4 x 3 blocks, the strips of 5 rows nor the tiles,
        // so partial blocks, strips and tiles occur at the edges.
        TiffPicture picture = MakeTiffPicture(37, 29, test.photometric, test.samples, test.bits);
        picture.compression = test.compression;
        picture.tileSide = test.tileSide;
        picture.extra = test.extra;
        const bool associated = test.extra == EXTRASAMPLE_ASSOCALPHA;
        const std::size_t pixels = std::size_t{picture.width} * picture.height;
        // Premultiplied colours are never more than their alpha.
        if (associated && test.bits == 8) {
            // Caps the random colours at their alpha. Without it the division in Straighten would
            // exceed full scale and be clamped, and the test would be about invalid input.
            for (std::size_t i = 0; i < pixels; ++i)
                for (int c = 0; c < 3; ++c)
                    picture.pixels[i * 4 + c] = std::min(picture.pixels[i * 4 + c], picture.pixels[i * 4 + 3]);
        } else if (associated) {
            // The bytes are pairs in host order, so the cap has to compare whole 16-bit samples;
            // comparing byte by byte would not bound the value.
            auto* wide = reinterpret_cast<std::uint16_t*>(picture.pixels.data());
            for (std::size_t i = 0; i < pixels; ++i)
                for (int c = 0; c < 3; ++c) wide[i * 4 + c] = std::min(wide[i * 4 + c], wide[i * 4 + 3]);
        }
        WriteTiff(Path("in.tif"), picture);
        const CommandRun run = RunCommand({"-b", "4x3", Path("in.tif"), Path("out.tif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const TiffPicture output = ReadTiff(Path("out.tif"));
        const bool grey = test.samples <= 2;
        // White-is-zero input is expected to come out as black-is-zero, with the samples turned
        // over and not merely relabelled. Straighten does the same to the expected ones.
        EXPECT_EQ(output.photometric, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        EXPECT_EQ(output.samples, test.samples);
        EXPECT_EQ(output.bits, test.bits);
        // The output's compression does not follow the input's: LZW, PackBits and uncompressed
        // files alike become Deflate.
        EXPECT_EQ(output.compression, COMPRESSION_ADOBE_DEFLATE);
        // Associated and unspecified alpha both come out declared as unassociated, matching the
        // division that Straighten applies to associated colours.
        EXPECT_EQ(output.extra, test.extra >= 0 ? EXTRASAMPLE_UNASSALPHA : -1);
        Bytes straight = picture.pixels;
        const bool whiteIsZero = test.photometric == PHOTOMETRIC_MINISWHITE;
        if (test.bits == 8)
            Straighten(straight.data(), pixels, test.samples, whiteIsZero, associated);
        else
            Straighten(reinterpret_cast<std::uint16_t*>(straight.data()), pixels, test.samples, whiteIsZero,
                       associated);
        // The expected picture is built in the order the pass must keep: samples straightened
        // first, then mosaicked. Averaging premultiplied or inverted values first could round
        // differently.
        EXPECT_TRUE(output.pixels == Mosaic(straight, picture.width, picture.height, test.samples, test.bits / 8,
                                            test.extra >= 0, 4, 3));
    }
}

TEST_F(TiffPass, BilevelIsReadAsEightBitGrey) {
    const struct {
        const char* name;
        std::uint16_t photometric;
        std::uint16_t compression;
        std::uint32_t tileSide;
    } cases[] = {{"black is zero", PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0},
                 {"white is zero, PackBits", PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, 0},
                 {"white is zero, tiled", PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, 16}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // 37 pixels a row: the last byte of each is part padding.
        TiffPicture picture = MakeTiffPicture(37, 21, test.photometric, 1, 1);
        // The padding bits of each row hold noise, so a reader that took them for pixels, or ran
        // rows together without the byte rounding, would not match the model.
        picture.compression = test.compression;
        picture.tileSide = test.tileSide;
        WriteTiff(Path("in.tif"), picture);
        const CommandRun run = RunCommand({"-b", "3", Path("in.tif"), Path("out.tif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        Bytes grey(37 * 21);
        for (std::size_t y = 0; y < 21; ++y)
            for (std::size_t x = 0; x < 37; ++x) {
                // The leftmost pixel is the top bit of its byte and a row takes 5 bytes. Pixel x =
                // 10 is in byte 1 at bit 7 - 2 = 5.
                const bool set = (picture.pixels[y * 5 + x / 8] >> (7 - x % 8) & 1) != 0;
                // A set bit is white when black is zero and black when white is zero, so white
                // results exactly when the two conditions agree.
                grey[y * 37 + x] = set == (test.photometric == PHOTOMETRIC_MINISBLACK) ? 255 : 0;
            }
        const TiffPicture output = ReadTiff(Path("out.tif"));
        EXPECT_EQ(output.bits, 8);
        EXPECT_EQ(output.photometric, PHOTOMETRIC_MINISBLACK);
        // The model runs on the expanded grey picture, so the blocks are averages of 0 and 255 in
        // 8 bits, not bits chosen by majority.
        EXPECT_TRUE(output.pixels == Mosaic(grey, 37, 21, 1, 1, false, 3, 3));
    }
}

TEST_F(TiffPass, JpegCompressedTiffIsReadAsLibtiffDecodesIt) {
    const struct {
        const char* name;
        std::uint16_t photometric;
        std::uint16_t samples;
        std::uint32_t tileSide;
    } cases[] = {{"YCbCr strips", PHOTOMETRIC_YCBCR, 3, 0},
                 {"YCbCr tiles", PHOTOMETRIC_YCBCR, 3, 16},
                 {"grey", PHOTOMETRIC_MINISBLACK, 1, 0}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TiffPicture picture = MakeTiffPicture(40, 24, test.photometric, test.samples, 8);
        // Replaces the noise of MakeTiffPicture. JPEG loses much of noise, and the PSNR bound
        // below needs decoded samples that stay near the ones encoded.
        picture.pixels = Shading(40, 24, test.samples);
        picture.compression = COMPRESSION_JPEG;
        picture.tileSide = test.tileSide;
        // With chroma halved both ways a JPEG block covers 16 rows, so strips of the default 5
        // would not be accepted. The 24 rows become one strip of 16 and one of 8.
        picture.stripRows = 16;
        WriteTiff(Path("in.tif"), picture);
        const CommandRun run = RunCommand({"-b", "5", Path("in.tif"), Path("out.tif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // What libtiff itself decodes, as RGBA whatever the file holds, top row first.
        TIFF* tiff = TIFFOpen(Path("in.tif").c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        std::vector<std::uint32_t> rgba(40 * 24);
        // The orientation is given because TIFFReadRGBAImage by itself returns the bottom row
        // first, and the command's output starts at the top.
        ASSERT_EQ(TIFFReadRGBAImageOriented(tiff, 40, 24, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
        TIFFClose(tiff);
        Bytes decoded;
        for (const std::uint32_t pixel : rgba) {
            // For grey the three colours are equal, so red alone is the sample. For YCbCr all
            // three are kept and alpha is dropped.
            decoded.push_back(static_cast<std::uint8_t>(TIFFGetR(pixel)));
            if (test.samples == 1) continue;
            decoded.push_back(static_cast<std::uint8_t>(TIFFGetG(pixel)));
            decoded.push_back(static_cast<std::uint8_t>(TIFFGetB(pixel)));
        }
        const TiffPicture output = ReadTiff(Path("out.tif"));
        EXPECT_EQ(output.samples, test.samples);
        // Equality with libtiff's own decoding shows that the pass reads the file properly, but it
        // would also hold if the fixture had been encoded with the wrong colours. The PSNR check
        // against the samples encoded covers that.
        EXPECT_TRUE(output.pixels == Mosaic(decoded, 40, 24, test.samples, 1, false, 5, 5));
        // Near the samples encoded, whichever way they were stored.
        EXPECT_GT(Psnr(Mosaic(picture.pixels, 40, 24, test.samples, 1, false, 5, 5), output.pixels), 30.0);
    }
}

// A PNG of the picture's samples, for the same picture in both formats.
Bytes PngOfTiff(const TiffPicture& picture) {
    // Right only for pictures whose samples mean the same in both formats. White-is-zero grey and
    // associated alpha have no counterpart in PNG and would come out as another picture.
    PngPicture png = MakePngPicture(picture.width, picture.height,
                                    picture.samples == 1   ? SPNG_COLOR_TYPE_GRAYSCALE
                                    : picture.samples == 2 ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                                    : picture.samples == 3 ? SPNG_COLOR_TYPE_TRUECOLOR
                                                           : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                                    picture.bits);
    // Overwrites the samples MakePngPicture supplied, so the sizes must agree. Both pictures are
    // filled from the same width, height, channels and depth.
    png.pixels = picture.pixels;
    return EncodePng(png);
}

TEST_F(TiffPass, ThroughEveryOtherFormatTheSamplesAreThoseOfTheSamePictureInThatFormat) {
    // The same samples as a PNG and as a TIFF: from either, into any format, the same output.
    const struct {
        const char* name;
        std::uint16_t samples;
        std::uint16_t bits;
    } cases[] = {{"grey 8-bit", 1, 8}, {"RGB 16-bit", 3, 16}, {"RGBA 8-bit", 4, 8}, {"grey+alpha 16-bit", 2, 16}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TiffPicture picture = MakeTiffPicture(31, 22, test.samples <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB,
                                              test.samples, test.bits);
        picture.compression = COMPRESSION_LZW;
        // Two and four channels are the forms with alpha. Without the tag WritePage would write a
        // file with an undeclared extra channel.
        if (test.samples % 2 == 0) picture.extra = EXTRASAMPLE_UNASSALPHA;
        WriteTiff(Path("in.tif"), picture);
        // PNG carries no extra loss, so it can stand for the same samples. Its route through the
        // command is the model for the TIFF's.
        WriteBytes(Path("in.png"), PngOfTiff(picture));
        for (const char* extension : {"png", "jpg", "bmp"}) {
            SCOPED_TRACE(extension);
            const std::string out = std::string("out.") + extension;
            const std::string model = std::string("model.") + extension;
            // Both runs get identical options, background included. Equal samples then lead to
            // equal files, even in JPEG, where the loss is the same on both sides.
            ASSERT_EQ(RunCommand({"-b", "3x4", "-B", "#336699", Path("in.tif"), Path(out)}).exitCode, 0);
            ASSERT_EQ(RunCommand({"-b", "3x4", "-B", "#336699", Path("in.png"), Path(model)}).exitCode, 0);
            EXPECT_EQ(ReadBytes(Path(out)), ReadBytes(Path(model)));
        }
        // And into TIFF from PNG, JPEG and BMP: the samples the PNG output of the same input holds.
        ASSERT_EQ(RunCommand({"-b", "3x4", Path("in.png"), Path("from-png.tif")}).exitCode, 0);
        const TiffPicture fromPng = ReadTiff(Path("from-png.tif"));
        EXPECT_EQ(fromPng.samples, test.samples);
        EXPECT_EQ(fromPng.bits, test.bits);
        // model.png is what the loop above left for this case: in.png with the same 3x4 blocks.
        // Taking png out of the extension list, or changing the blocks in one place alone, would
        // break this comparison.
        EXPECT_TRUE(fromPng.pixels == DecodePng(ReadBytes(Path("model.png")), SPNG_FMT_PNG).pixels);
    }
    WriteBytes(Path("in.jpg"), EncodeJpeg(JpegPicture(30, 20, 3)));
    WriteBytes(Path("in.bmp"), MakeBmp({30, 20}));
    for (const char* input : {"in.jpg", "in.bmp"}) {
        SCOPED_TRACE(input);
        // No block size is given to either run, so both use whatever the command chooses for a
        // picture of this size, and the two outputs can be compared sample by sample.
        ASSERT_EQ(RunCommand({Path(input), Path("out.tif")}).exitCode, 0);
        ASSERT_EQ(RunCommand({Path(input), Path("out.png")}).exitCode, 0);
        const TiffPicture output = ReadTiff(Path("out.tif"));
        EXPECT_EQ(output.samples, 3);
        EXPECT_TRUE(output.pixels == DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG).pixels);
    }
}

TEST_F(TiffPass, StandardInputAndOutputCarryTheSameFileAsPaths) {
    TiffPicture picture = MakeTiffPicture(40, 30, PHOTOMETRIC_RGB, 3, 8);
    picture.compression = COMPRESSION_LZW;
    WriteTiff(Path("in.tif"), picture);
    ASSERT_EQ(RunCommand({Path("in.tif"), Path("out.tif")}).exitCode, 0);
    // The run through paths is the model, so the comparison asks that equal input gives the same
    // file byte for byte, not merely the same pixels.
    const Bytes expected = ReadBytes(Path("out.tif"));
    const Bytes input = ReadBytes(Path("in.tif"));
    const std::string piped(input.begin(), input.end());
    Launch launch;
    // The launch holds a pointer to the string, so piped has to live until RunCommand returns.
    launch.input = &piped;
    // The output here has no file name whose extension could tell its format, so -f names it. The
    // input's format needs no option, as the cut pipe further down shows by being recognised
    // without one.
    const CommandRun streams = RunCommand({"-f", "tif", "-", "-"}, launch);
    ASSERT_EQ(streams.exitCode, 0) << streams.err;
    EXPECT_TRUE(Bytes(streams.out.begin(), streams.out.end()) == expected);
}

TEST_F(TiffPass, TheProfileAndOrientationGoOnAsTheRuleKeepsThem) {
    TiffPicture picture = MakeTiffPicture(30, 20, PHOTOMETRIC_RGB, 3, 8);
    // Any value but 1 would do: 1 is the default, and a lost tag could go unnoticed with it.
    picture.orientation = 6;
    picture.icc = Bytes(600, 0);
    // A pattern longer than one period of a byte, wrapping at 256 so that byte 37 holds 259 - 256
    // = 3. A profile cut, shifted or filled with a constant would differ.
    for (std::size_t i = 0; i < picture.icc.size(); ++i) picture.icc[i] = static_cast<std::uint8_t>(i * 7);
    WriteTiff(Path("in.tif"), picture);
    ASSERT_EQ(RunCommand({Path("in.tif"), Path("kept.tif")}).exitCode, 0);
    const TiffPicture kept = ReadTiff(Path("kept.tif"));
    EXPECT_EQ(kept.orientation, 6);
    EXPECT_EQ(kept.icc, picture.icc);
    ASSERT_EQ(RunCommand({"--strip", Path("in.tif"), Path("stripped.tif")}).exitCode, 0);
    const TiffPicture stripped = ReadTiff(Path("stripped.tif"));
    // Zero is what ReadDirectory gives for a missing tag, so this asks that the tag be gone and
    // not merely reset to 1.
    EXPECT_EQ(stripped.orientation, 0);
    EXPECT_TRUE(stripped.icc.empty());
    // Into PNG: the profile in iCCP and the orientation in eXIf.
    ASSERT_EQ(RunCommand({Path("in.tif"), Path("kept.png")}).exitCode, 0);
    // Passing the address keeps the decoder open after DecodePng so that its chunks can be read,
    // and leaves it to this test to free.
    spng_ctx* decoder = nullptr;
    DecodePng(ReadBytes(Path("kept.png")), SPNG_FMT_PNG, &decoder);
    spng_iccp iccp;
    ASSERT_EQ(spng_get_iccp(decoder, &iccp), 0);
    // The profile and the EXIF bytes belong to the decoder. They are compared before
    // spng_ctx_free, after which both pointers would dangle.
    EXPECT_EQ(Bytes(iccp.profile, iccp.profile + iccp.profile_len), picture.icc);
    spng_exif exif;
    ASSERT_EQ(spng_get_exif(decoder, &exif), 0);
    EXPECT_EQ(ExifOrientation(reinterpret_cast<const std::uint8_t*>(exif.data), exif.length), 6);
    spng_ctx_free(decoder);
    // From a PNG with a profile and an EXIF orientation, into TIFF's own tags.
    PngPicture png = MakePngPicture(30, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    // Orientation 3 and not 6, so a value carried over from the earlier part of the test could not
    // pass. The string stays alive through EncodePng, which calls the lambda that points into it.
    const std::string orientation = ExifWithOrientation(3);
    WriteBytes(Path("in.png"), EncodePng(png, [&](spng_ctx* encoder) {
                   spng_iccp profile{};
                   // Two bytes: the letter and its terminating zero.
                   std::memcpy(profile.profile_name, "p", 2);
                   profile.profile_len = picture.icc.size();
                   profile.profile = reinterpret_cast<char*>(picture.icc.data());
                   spng_set_iccp(encoder, &profile);
                   // The casts here serve a struct with mutable pointers; the encoder is meant to
                   // read the bytes, and the profile is compared again below.
                   spng_exif tags{orientation.size(), const_cast<char*>(orientation.data())};
                   spng_set_exif(encoder, &tags);
               }));
    ASSERT_EQ(RunCommand({Path("in.png"), Path("from-png.tif")}).exitCode, 0);
    const TiffPicture fromPng = ReadTiff(Path("from-png.tif"));
    EXPECT_EQ(fromPng.orientation, 3);
    EXPECT_EQ(fromPng.icc, picture.icc);
}

TEST_F(TiffPass, ARegionIsPlacedAsTheTurnedPictureIsShown) {
    // The TIFF's orientation tag places a region as a PNG's EXIF orientation does.
    for (const int orientation : {1, 3, 6, 8}) {
        SCOPED_TRACE(orientation);
        // The picture is not square, so a quarter turn swaps its sides: stored 30 x 20, shown 20 x
        // 30 for orientations 6 and 8. A region placed in stored coordinates would then land
        // elsewhere. The four values are the turns without mirroring.
        TiffPicture picture = MakeTiffPicture(30, 20, PHOTOMETRIC_RGB, 3, 8);
        picture.orientation = orientation;
        WriteTiff(Path("in.tif"), picture);
        PngPicture png = MakePngPicture(30, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8);
        png.pixels = picture.pixels;
        const std::string exif = ExifWithOrientation(orientation);
        WriteBytes(Path("in.png"), EncodePng(png, [&](spng_ctx* encoder) {
                       spng_exif tags{exif.size(), const_cast<char*>(exif.data())};
                       spng_set_exif(encoder, &tags);
                   }));
        // The PNG route is the model again: same samples, same orientation, same region. The
        // decoded samples are compared, so differences in how the two files are laid out do not
        // count.
        const CommandRun run = RunCommand({"-r", "2,3,9,7", "-b", "3", Path("in.tif"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_EQ(RunCommand({"-r", "2,3,9,7", "-b", "3", Path("in.png"), Path("model.png")}).exitCode, 0);
        EXPECT_TRUE(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG).pixels ==
                    DecodePng(ReadBytes(Path("model.png")), SPNG_FMT_PNG).pixels);
    }
}

TEST_F(TiffPass, FormsNotReadAreRefusedByName) {
    struct RefusedCase {
        const char* name;
        TiffPicture picture;
        // The whole line expected on standard error, which means the wording is part of what is
        // tested.
        std::string said;
    };
    std::vector<RefusedCase> cases;
    TiffPicture palette = MakeTiffPicture(8, 8, PHOTOMETRIC_PALETTE, 1, 8);
    cases.push_back({"palette", palette, Line(Message::kInputTiffForm, Path("in.tif"), {"with a colour palette"})});
    TiffPicture cmyk = MakeTiffPicture(8, 8, PHOTOMETRIC_SEPARATED, 4, 8);
    cases.push_back(
        {"CMYK", cmyk, Line(Message::kInputTiffForm, Path("in.tif"), {"in CMYK or other separated colour"})});
    // Sixteen pixels of three 1-bit samples are 48 bits, so a row is exactly 6 bytes and has no
    // padding.
    TiffPicture colourBits = MakeTiffPicture(16, 8, PHOTOMETRIC_RGB, 3, 1);
    cases.push_back({"1-bit RGB", colourBits,
                     Line(Message::kInputTiffForm, Path("in.tif"), {"of 1-bit samples with alpha or in colour"})});
    TiffPicture planes = MakeTiffPicture(8, 8, PHOTOMETRIC_RGB, 3, 8);
    planes.planar = PLANARCONFIG_SEPARATE;
    // Room for one plane of 64 bytes. The loop below writes just that plane and then declares
    // three.
    planes.pixels.resize(8 * 8);
    cases.push_back(
        {"separate planes", planes, Line(Message::kInputTiffForm, Path("in.tif"), {"with separate colour planes"})});
    TiffPicture floats = MakeTiffPicture(8, 8, PHOTOMETRIC_MINISBLACK, 1, 16);
    // The samples are still the integer noise of MakeTiffPicture. The tag is what counts, as the
    // refusal comes before their values matter.
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    cases.push_back({"16-bit floating point", floats,
                     Line(Message::kInputTiffForm, Path("in.tif"), {"of signed or floating-point samples"})});
    // No extra kind is set, so the file has five channels and no ExtraSamples tag. The two beyond
    // RGB have to be noticed from the counts: 5 - 3 = 2.
    TiffPicture twoExtra = MakeTiffPicture(8, 8, PHOTOMETRIC_RGB, 5, 8);
    cases.push_back(
        {"two extra channels", twoExtra,
         Line(Message::kInputTiffForm, Path("in.tif"), {"with more than one extra channel besides its colours"})});
    for (RefusedCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A separated plane is written as its first plane's rows; the refusal comes before any.
        if (test.picture.planar == PLANARCONFIG_SEPARATE) test.picture.samples = 1;
        WriteTiff(Path("in.tif"), test.picture);
        // Reopening with "r+" changes the sample count in the finished file and rewrites its
        // directory. The result claims three planes while holding the strips of one.
        if (test.picture.planar == PLANARCONFIG_SEPARATE) {
            TIFF* tiff = TIFFOpen(Path("in.tif").c_str(), "r+");
            ASSERT_NE(tiff, nullptr);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFRewriteDirectory(tiff);
            TIFFClose(tiff);
        }
        const CommandRun run = RunCommand({Path("in.tif"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, test.said);
        EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
        // Removed even though it should not exist, so one failing case does not make those after
        // it fail as well.
        std::filesystem::remove(Path("out.png"));
    }
}

// The file with the inline value of its first directory's entry for tag set to value.
Bytes WithEntry(Bytes file, std::uint16_t tag, std::uint32_t value) {
    // In classic TIFF bytes 4 to 7 hold the first directory's offset. A directory is a 2-byte
    // count followed by 12-byte entries: tag, type, count, and at byte 8 a value or the offset of
    // one. A tag that is absent leaves the file unchanged.
    std::uint32_t directory = 0;
    // memcpy copes with unaligned positions and reads in host order, which fits files that libtiff
    // made on the same machine.
    std::memcpy(&directory, file.data() + 4, sizeof directory);
    std::uint16_t count = 0;
    std::memcpy(&count, file.data() + directory, sizeof count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t* entry = file.data() + directory + 2 + 12 * i;
        std::uint16_t entryTag = 0;
        std::memcpy(&entryTag, entry, sizeof entryTag);
        // Four bytes are written whatever the entry's type. In a little-endian file the low bytes
        // come first, so this serves a 2-byte entry too as long as the value fits 16 bits, as
        // 60000 does.
        if (entryTag == tag) std::memcpy(entry + 8, &value, sizeof value);
    }
    return file;
}

TEST_F(TiffPass, HostileAndCutFilesAreRefusedBeforeTheyCostMemory) {
    // One strip of a grey picture, so that its offset and length are inline in the directory.
    TiffPicture picture = MakeTiffPicture(64, 40, PHOTOMETRIC_MINISBLACK, 1, 8);
    // As many rows as the picture has, giving one strip of 64 x 40 = 2560 bytes.
    picture.stripRows = 40;
    WriteTiff(Path("plain.tif"), picture);
    const Bytes plain = ReadBytes(Path("plain.tif"));
    picture.compression = COMPRESSION_LZW;
    WriteTiff(Path("lzw.tif"), picture);
    Bytes lzw = ReadBytes(Path("lzw.tif"));
    // libtiff writes the strip first, the directory after it.
    std::uint32_t directory = 0;
    std::memcpy(&directory, plain.data() + 4, sizeof directory);
    // Confirms the layout the cases rely on: 8 bytes of header and 2560 of samples come first.
    // Cutting at half the directory's offset therefore keeps the header but loses the directory it
    // points to.
    ASSERT_GE(directory, 8u + 64 * 40);
    // Codes that are no LZW stream: a clear code is due first.
    for (std::size_t at = 8; at < 40; ++at) lzw[at] = 0xff;
    // The reason is filled with a percent sign as a marker, and the text up to it is what such a
    // line starts with. It is for cases whose reason is libtiff's own wording, which the test does
    // not pin down.
    const std::string unreadable = Line(Message::kInputTiffUnreadable, Path("in.tif"), {"%"});
    const std::string unreadableStart = unreadable.substr(0, unreadable.find('%'));
    // The tags are width (256), height (257), strip offsets (273) and rows per strip (278). The
    // first case raises rows per strip with the height so that the picture remains one strip: 3.6
    // billion pixels claimed by a file of a few thousand bytes.
    const struct {
        const char* name;
        Bytes file;
        std::string said;  // whole, or its start when it ends in libtiff's words
    } cases[] = {
        {"claims 60000 x 60000", WithEntry(WithEntry(WithEntry(plain, 256, 60000), 257, 60000), 278, 60000),
         Line(Message::kInputTiffUnreadable, Path("in.tif"), {"its header claims more pixels than the file can hold"})},
        {"a strip past the end", WithEntry(plain, 273, 0x7fff0000), Line(Message::kInputCutShort, Path("in.tif"))},
        {"cut before its directory", Bytes(plain.begin(), plain.begin() + directory / 2),
         Line(Message::kInputCutShort, Path("in.tif"))},
        {"signature alone", Bytes{'I', 'I', 42, 0}, Line(Message::kInputCutShort, Path("in.tif"))},
        {"damaged LZW", lzw, unreadableStart},
        {"no width", WithEntry(plain, 256, 0), unreadableStart},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.tif"), test.file);
        const CommandRun run = RunCommand({Path("in.tif"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1);
        // Cases whose expected text is the bare start are matched by prefix, the others as a
        // whole. rfind from position 0 succeeds only at the beginning of the text.
        if (test.said == unreadableStart)
            EXPECT_EQ(run.err.rfind(test.said, 0), 0u) << run.err;
        else
            EXPECT_EQ(run.err, test.said);
        EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
    }
    // A pipe is held whole, so its cut is found the same way.
    const Bytes cut(plain.begin(), plain.begin() + directory / 2);
    // The launch takes its input as a string, and both must outlive the run.
    const std::string piped(cut.begin(), cut.end());
    Launch launch;
    launch.input = &piped;
    const CommandRun run = RunCommand({"-", Path("out.png")}, launch);
    EXPECT_EQ(run.exitCode, 1);
    // The same message as for the cut file, naming the stream where a path would stand.
    EXPECT_EQ(run.err, Line(Message::kInputCutShort, "standard input"));
}

TEST_F(TiffPass, CheckitTiffsPicturesAreReadOrRefusedByName) {
    // Debian's checkit-tiff installs small TIFFs, sound and broken: each is read whole, at the size
    // libtiff gives it, or refused with a TIFF's line, leaving nothing.
    const std::filesystem::path corpus = QUORVEL_CHECKIT_TIFF;
    // A missing corpus skips the test rather than failing it, so the suite runs on systems without
    // that package.
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no " << corpus << " (Debian: checkit-tiff)";
    const std::vector<Message> refusals = {Message::kInputTiffUnreadable, Message::kInputTiffForm,
                                           Message::kInputCutShort};
    // Counted so that the final check can tell a working reader from one that refuses the whole
    // corpus, which the loop alone would accept.
    int read = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        // The test looks for .tif anywhere in the name, so names ending in .tiff are taken too.
        if (!entry.is_regular_file() || name.find(".tif") == std::string::npos) continue;
        SCOPED_TRACE(entry.path().string());
        const CommandRun run = RunCommand({entry.path().string(), Path("out.png")});
        if (run.exitCode == 0) {
            ++read;
            // The corpus file is opened again with libtiff, so the expected size comes from its
            // tags and not from the command.
            TIFF* tiff = TIFFOpen(entry.path().c_str(), "r");
            ASSERT_NE(tiff, nullptr);
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
            TIFFClose(tiff);
            const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
            EXPECT_EQ(output.header.width, width);
            EXPECT_EQ(output.header.height, height);
            // Must go before the next file: a refusal later in the loop checks that no out.png
            // exists, and this one would be mistaken for its leftover.
            std::filesystem::remove(Path("out.png"));
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        // True if the error starts as one of the three refusals does. The reasons vary, so each
        // line is built with percent signs and compared up to the first. A line without one is
        // compared whole but for its last character.
        const bool named = std::any_of(refusals.begin(), refusals.end(), [&](Message message) {
            const std::string line = Line(message, entry.path().string(), {"%", "%"});
            return run.err.rfind(line.substr(0, line.find('%') == std::string::npos ? line.size() - 1 : line.find('%')),
                                 0) == 0;
        });
        EXPECT_TRUE(named) << run.err;
        EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
    }
    // At least one file must have been converted.
    EXPECT_GT(read, 0);
}

TEST_F(TiffPass, WithoutLibtiffTheOtherFormatsStillWorkAndTiffSaysWhatIsMissing) {
    // Under an emulator, LD_PRELOAD in the environment would reach the emulator itself.
    // QEMU_SET_ENV has it set for the emulated program instead, which is why the value then
    // carries the variable's name as well.
    const char* variable = kEmulator.empty() ? "LD_PRELOAD" : "QEMU_SET_ENV";
    const std::string value = kEmulator.empty() ? QUORVEL_CODEC_HIDER : "LD_PRELOAD=" QUORVEL_CODEC_HIDER;
    // The fixtures need libtiff in this process, which is loaded already. A preload set below
    // affects only programs started afterwards.
    WriteTiff(Path("in.tif"), MakeTiffPicture(20, 10, PHOTOMETRIC_RGB, 3, 8));
    WriteBytes(Path("in.bmp"), MakeBmp({20, 10}));
    // The dynamic loader's own wording for a library it cannot find, under a name that begins with
    // missing-. The command is expected to pass this text on in its message.
    const std::string noTiff =
        std::string("missing-") + kTiffLibraryName + ": cannot open shared object file: No such file or directory";
    // Copied into a string at once, since a later setenv may invalidate the pointer. The pointer
    // itself is used afterwards only to tell unset from set.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ASSERT_EQ(setenv(variable, value.c_str(), 1), 0);
    // AddressSanitizer stops a program when another library is loaded ahead of its runtime, as a
    // preload is. The option turns that check off and is appended, so options already set stay in
    // force.
    ASSERT_EQ(setenv("ASAN_OPTIONS", (keptOptions + ":verify_asan_link_order=0").c_str(), 1), 0);
    const CommandRun fromTiff = RunCommand({Path("in.tif"), Path("out.bmp")});
    const CommandRun toTiff = RunCommand({Path("in.bmp"), Path("out.tif")});
    const CommandRun plain = RunCommand({Path("in.bmp"), Path("out.bmp")});
    // The environment is put back before the results are checked, and the three runs above use no
    // assertion that could return early. ASAN_OPTIONS goes back to unset, not to empty, if it was
    // unset.
    unsetenv(variable);
    if (sanitizerOptions != nullptr)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(fromTiff.exitCode, 1);
    EXPECT_EQ(fromTiff.err, Line(Message::kCodecMissing, Path("in.tif"), {"TIFF", noTiff}));
    EXPECT_EQ(toTiff.exitCode, 1);
    EXPECT_EQ(toTiff.err, Line(Message::kCodecMissing, Path("out.tif"), {"TIFF", noTiff}));
    // Converting between two other formats must not depend on libtiff, which shows that it is
    // loaded when a TIFF is met and not at the start.
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_FALSE(std::filesystem::exists(Path("out.tif")));
}

// A directory of a file of several: a page, or a reduced-resolution one (a thumbnail) in the chain
// of pages or as a SubIFD of the page before it.
struct Directory {
    // asSubIfd has an effect only from the second entry on, as the page before it has to announce
    // it. WriteDirectories announces one SubIFD per page, so two in a row do not both belong to
    // the same page.
    TiffPicture picture;
    bool thumbnail = false;
    bool asSubIfd = false;
};

void WriteDirectories(const std::string& path, const std::vector<Directory>& directories) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (std::size_t i = 0; i < directories.size(); ++i) {
        // libtiff writes the next directory as the SubIFD the page before it announces.
        if (i + 1 < directories.size() && directories[i + 1].asSubIfd) {
            // One placeholder offset, which libtiff replaces once it knows where the SubIFD
            // landed. The tag must be set before the announcing page's directory is written, as
            // that directory holds the offset.
            std::uint64_t offsets[] = {0};
            TIFFSetField(tiff, TIFFTAG_SUBIFD, 1, offsets);
        }
        // Marks a reduced-resolution image. This mark sets a thumbnail in the main chain apart
        // from a page, while a SubIFD is outside that chain altogether.
        if (directories[i].thumbnail) TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        WritePage(tiff, directories[i].picture);
        // Every directory is written here, the last included, so each entry is finished before the
        // next one's tags are set.
        ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    }
    TIFFClose(tiff);
}

// What the reader makes of a file, page by page, read in bands of three rows.
struct PagesRead {
    // report keeps the outcome of the last step that failed. pageCount is what the reader promised
    // on opening, while shapes and pixels grow together and count the pages read to the end; the
    // tests compare the two.
    PictureReport report{};
    bool opened = false;
    std::int32_t pageCount = 0;
    std::vector<PictureShape> shapes;
    std::vector<Bytes> pixels;
    Bytes icc;
};

PagesRead ReadPages(const std::string& path) {
    PagesRead read;
    // Input is opened on the address of this source, so the source has to stay alive and open
    // until CloseTiffInput. The closing calls at the end are in that order.
    ByteSource source{};
    EXPECT_TRUE(OpenInputFile(path.c_str(), &source.file));
    PictureShape shape{};
    TiffInput* input = OpenTiffInput(&source, &shape, &read.report);
    read.opened = input != nullptr;
    if (input != nullptr) {
        read.pageCount = TiffPageCount(input);
        const PictureMetadata metadata = TiffMetadata(input);
        // Copied now so that it can be compared after the other pages have been visited. A file
        // without a profile gives an empty range.
        read.icc.assign(metadata.icc, metadata.icc + metadata.iccBytes);
        for (std::int32_t page = 0; page < read.pageCount; ++page) {
            // Opening leaves the reader at the first page, with shape already describing it, so
            // moving on starts at the second. A refusal ends the loop and keeps the pages read so
            // far.
            if (page > 0 && !NextTiffPage(input, &shape, &read.report)) break;
            Bytes pixels(shape.rowBytes * shape.height);
            bool done = true;
            // Bands of three rows match neither strips of 5 nor tiles of 16, so the reader has to
            // carry on within a strip or tile between calls. A page of 17 rows ends with a band of
            // 2.
            for (std::uint32_t y = 0; y < shape.height && done; y += 3)
                done = ReadTiffRows(input, pixels.data() + y * shape.rowBytes, std::min(3u, shape.height - y),
                                    shape.rowBytes, &read.report);
            // A page that fails part of the way is dropped whole, so pixels holds complete pages
            // and nothing else.
            if (!done) break;
            read.shapes.push_back(shape);
            read.pixels.push_back(pixels);
        }
        // The ICC profile outlives the directory it came from.
        const PictureMetadata after = TiffMetadata(input);
        EXPECT_EQ(Bytes(after.icc, after.icc + after.iccBytes), read.icc);
        CloseTiffInput(input);
    }
    CloseInputFile(&source.file);
    return read;
}

// Pages of different sizes, layouts and compressions, in strips and in tiles.
std::vector<TiffPicture> MixedPages() {
    // Consecutive pages differ in size, channels, depth and storage, so state left over from one
    // page would spoil the next. Other tests rely on details here: the size 23 x 17 in a message,
    // the third and fourth pages being narrower than 12 pixels, and the second being 40 x 33 grey.
    // Change them together.
    std::vector<TiffPicture> pages;
    pages.push_back(MakeTiffPicture(23, 17, PHOTOMETRIC_RGB, 3, 8));
    pages.back().compression = COMPRESSION_LZW;
    // The first page alone has a profile, which lets the tests check that it is kept and that
    // later pages get none.
    pages.back().icc = Bytes(300, 0x5a);
    pages.push_back(MakeTiffPicture(40, 33, PHOTOMETRIC_MINISBLACK, 1, 16));
    pages.back().compression = COMPRESSION_ADOBE_DEFLATE;
    // 40 x 33 in tiles of 16 takes three tiles each way, the last column 8 pixels wide and the
    // last row a single pixel high.
    pages.back().tileSide = 16;
    pages.push_back(MakeTiffPicture(9, 30, PHOTOMETRIC_RGB, 4, 8));
    pages.back().compression = COMPRESSION_PACKBITS;
    pages.back().extra = EXTRASAMPLE_UNASSALPHA;
    pages.push_back(MakeTiffPicture(5, 4, PHOTOMETRIC_MINISBLACK, 2, 16));
    pages.back().extra = EXTRASAMPLE_UNASSALPHA;
    return pages;
}

// A thumbnail of pixels no page has.
TiffPicture Thumbnail() {
    TiffPicture thumbnail = MakeTiffPicture(4, 4, PHOTOMETRIC_RGB, 3, 8);
    // A constant replaces the noise, so a thumbnail read as a page is recognised by its samples as
    // well as by its size.
    std::fill(thumbnail.pixels.begin(), thumbnail.pixels.end(), 0xab);
    return thumbnail;
}

TEST_F(TiffPass, EveryPageIsReadInItsOwnShapeAndThumbnailsAreNoPages) {
    const std::vector<TiffPicture> pages = MixedPages();
    // expected lists the pages in order with the thumbnails left out. The cases place a thumbnail
    // after, between and before pages, the last of which makes the reader pass over the file's
    // very first directory.
    const struct {
        const char* name;
        std::vector<Directory> directories;
        std::vector<TiffPicture> expected;
    } cases[] = {
        {"four pages", {{pages[0]}, {pages[1]}, {pages[2]}, {pages[3]}}, pages},
        {"a thumbnail between pages and a SubIFD thumbnail",
         {{pages[0]}, {Thumbnail(), true, true}, {pages[1]}, {Thumbnail(), true}, {pages[2]}, {pages[3]}},
         pages},
        {"a page with a thumbnail after it", {{pages[1]}, {Thumbnail(), true}}, {pages[1]}},
        {"a thumbnail before the page", {{Thumbnail(), true}, {pages[2]}}, {pages[2]}},
        {"a page with a SubIFD thumbnail", {{pages[0]}, {Thumbnail(), true, true}}, {pages[0]}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WriteDirectories(Path("in.tif"), test.directories);
        const PagesRead read = ReadPages(Path("in.tif"));
        ASSERT_TRUE(read.opened) << read.report.reason;
        EXPECT_EQ(read.pageCount, static_cast<std::int32_t>(test.expected.size()));
        ASSERT_EQ(read.pixels.size(), test.expected.size()) << read.report.reason;
        // The profile is that of the first page, not of the first directory, and is empty in the
        // cases that do not begin with pages[0].
        EXPECT_EQ(read.icc, test.expected[0].icc);
        for (std::size_t page = 0; page < test.expected.size(); ++page) {
            SCOPED_TRACE(page);
            const TiffPicture& expected = test.expected[page];
            EXPECT_EQ(read.shapes[page].width, expected.width);
            EXPECT_EQ(read.shapes[page].height, expected.height);
            EXPECT_EQ(read.shapes[page].layout.channels, expected.samples);
            EXPECT_EQ(read.shapes[page].layout.sampleBytes, expected.bits / 8);
            EXPECT_EQ(read.shapes[page].layout.hasAlpha, expected.extra >= 0);
            // The samples are expected exactly as written. That holds because no page here is
            // white-is-zero or has associated alpha, which the reader would convert.
            EXPECT_EQ(read.pixels[page], expected.pixels);
        }
    }
}

TEST_F(TiffPass, AJpegPageAmongOthersIsReadAsLibtiffDecodesIt) {
    // The JPEG page's YCbCr is turned into RGB by libtiff, which is told so anew on each page.
    TiffPicture jpeg = MakeTiffPicture(40, 24, PHOTOMETRIC_YCBCR, 3, 8);
    // Smooth samples for the same reason as in the JPEG test above, and strips of 16 rows.
    jpeg.pixels = Shading(40, 24, 3);
    jpeg.compression = COMPRESSION_JPEG;
    jpeg.stripRows = 16;
    const std::vector<TiffPicture> pages = MixedPages();
    // The two JPEG pages have other pages between them, so a colour mode set just once on opening
    // would fail on at least the later one.
    WriteDirectories(Path("in.tif"), {{pages[0]}, {jpeg}, {pages[1]}, {jpeg}});
    TIFF* tiff = TIFFOpen(Path("in.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // Directories count from 0, so this is the first JPEG page. Its decoding serves as the model
    // for both, since they were written from the same picture.
    ASSERT_EQ(TIFFSetDirectory(tiff, 1), 1);
    const Bytes decoded = ReadDirectory(tiff).pixels;
    TIFFClose(tiff);
    const PagesRead read = ReadPages(Path("in.tif"));
    ASSERT_EQ(read.pixels.size(), 4u) << read.report.reason;
    EXPECT_EQ(read.pixels[0], pages[0].pixels);
    EXPECT_EQ(read.pixels[1], decoded);
    EXPECT_EQ(read.pixels[2], pages[1].pixels);
    EXPECT_EQ(read.pixels[3], decoded);
    EXPECT_GT(Psnr(jpeg.pixels, decoded), 30.0);
}

// The offset of the directory after the one at directory, and where the file holds it.
std::uint32_t NextDirectory(const Bytes& file, std::uint32_t directory, std::size_t* at) {
    // The link follows the entries: a directory of 3 entries has it at 2 + 3 x 12 = 38 bytes from
    // its start. at receives that position so that a test can overwrite the link, and a link of 0
    // ends the chain.
    std::uint16_t count = 0;
    std::memcpy(&count, file.data() + directory, sizeof count);
    *at = directory + 2 + 12 * std::size_t{count};
    std::uint32_t next = 0;
    std::memcpy(&next, file.data() + *at, sizeof next);
    return next;
}

// The offsets of a little-endian file's directories, in the chain's order.
std::vector<std::uint32_t> Directories(const Bytes& file) {
    std::vector<std::uint32_t> offsets;
    std::uint32_t directory = 0;
    std::memcpy(&directory, file.data() + 4, sizeof directory);
    // The limit of 100 makes the walk end on a chain that loops. Positions are not checked against
    // the file's size, so this is for whole files the tests made.
    for (std::size_t at = 0; directory != 0 && offsets.size() < 100; directory = NextDirectory(file, directory, &at))
        offsets.push_back(directory);
    return offsets;
}

// The file with the inline value of tag set to value in the directory at directory.
Bytes WithEntryAt(Bytes file, std::uint32_t directory, std::uint16_t tag, std::uint32_t value) {
    // Works as WithEntry does, but on a directory named by its offset, so a later page can be
    // altered while those before it stay sound. The file is taken by value and the caller's copy
    // is untouched.
    std::uint16_t count = 0;
    std::memcpy(&count, file.data() + directory, sizeof count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t* entry = file.data() + directory + 2 + 12 * i;
        std::uint16_t entryTag = 0;
        std::memcpy(&entryTag, entry, sizeof entryTag);
        if (entryTag == tag) std::memcpy(entry + 8, &value, sizeof value);
    }
    return file;
}

TEST_F(TiffPass, PagesThatCannotAllBeReadRefuseTheFileAndALoopEndsThem) {
    // Three grey pages of one strip each, so that every strip's offset is inline in its directory.
    TiffPicture grey = MakeTiffPicture(16, 12, PHOTOMETRIC_MINISBLACK, 1, 8);
    // The picture has 12 rows, so each page is one strip.
    grey.stripRows = 12;
    WriteDirectories(Path("pages.tif"), {{grey}, {grey}, {grey}});
    const Bytes pages = ReadBytes(Path("pages.tif"));
    const std::vector<std::uint32_t> offsets = Directories(pages);
    ASSERT_EQ(offsets.size(), 3u);
    std::size_t lastNext = 0;
    // Called for the position alone: the third directory is the last, so its link is 0, and the
    // cases below put another offset there.
    NextDirectory(pages, offsets[2], &lastNext);
    // The last page's next offset pointing back at the second page.
    Bytes loop = pages;
    // The chain becomes first, second, third, second and so on, without an end.
    std::memcpy(loop.data() + lastNext, &offsets[1], sizeof offsets[1]);
    // A chain of empty directories after the pages: 6 bytes each, fewer than a page needs.
    Bytes empties = pages;
    // The first empty directory will lie at the present end of the file, and the last page's link
    // is pointed there before anything is appended.
    std::uint32_t empty = static_cast<std::uint32_t>(empties.size());
    std::memcpy(empties.data() + lastNext, &empty, sizeof empty);
    for (int i = 0; i < 400; ++i) {
        // Advanced before the directory is built, because each one stores the offset of its
        // successor. If the file ended at S, the directory at S points to S + 6. The last stores
        // 0.
        empty += 6;
        // Two zero bytes for a count of no entries, then the link in little-endian order. Its top
        // byte is fixed at 0, enough for offsets under 16 MiB.
        const std::uint8_t directory[6] = {0,
                                           0,
                                           static_cast<std::uint8_t>(i + 1 < 400 ? empty : 0),
                                           static_cast<std::uint8_t>(i + 1 < 400 ? empty >> 8 : 0),
                                           static_cast<std::uint8_t>(i + 1 < 400 ? empty >> 16 : 0),
                                           0};
        empties.insert(empties.end(), directory, directory + 6);
    }
    // LZW pages each claiming six tenths of the pixels the file may claim (1400 bytes a byte, and a
    // MiB): each fits, not all three.
    TiffPicture lzw = grey;
    lzw.compression = COMPRESSION_LZW;
    WriteDirectories(Path("lzw.tif"), {{lzw}, {lzw}, {lzw}});
    Bytes claims = ReadBytes(Path("lzw.tif"));
    // For a file of 1000 bytes the allowance would be 1400000 + 1048576 = 2448576 pixels; six
    // tenths of it is about 1469146, a side of 1212. Three such pages claim 1.8 times the
    // allowance, so the sum over pages has to be checked and not just each page.
    const auto side = static_cast<std::uint32_t>(std::sqrt(0.6 * (1400.0 * claims.size() + (1 << 20))));
    // The list of offsets is made once, before the loop changes claims. It stays right because
    // inline values are overwritten in place and no directory moves.
    for (std::uint32_t directory : Directories(claims))
        claims = WithEntryAt(WithEntryAt(WithEntryAt(claims, directory, 256, side), directory, 257, side), directory,
                             278, side);
    // A palette in the middle.
    TiffPicture palette = MakeTiffPicture(8, 8, PHOTOMETRIC_PALETTE, 1, 8);
    WriteDirectories(Path("palette.tif"), {{grey}, {palette}, {grey}});
    // In every case the reader is expected to refuse at opening, even when the faulty page is the
    // last. The cut keeps 20 bytes of the last directory: its count, one whole entry and 6 bytes
    // of the next.
    const struct {
        const char* name;
        Bytes file;
        bool opens;  // refused only at the page whose samples cannot be read
        PictureOutcome outcome;
        const char* reason;
    } cases[] = {
        {"more directories than the file holds", empties, false, PictureOutcome::kInputCorrupt,
         "it claims more directories than the file can hold"},
        {"pages claiming more than the file holds", claims, false, PictureOutcome::kInputCorrupt,
         "its pages claim more pixels than the file can hold"},
        {"a palette page", ReadBytes(Path("palette.tif")), false, PictureOutcome::kInputForm, "with a colour palette"},
        {"the last page's strip past the end", WithEntryAt(pages, offsets[2], 273, 0x7fff0000), false,
         PictureOutcome::kInputCutShort, nullptr},
        {"cut in the last directory", Bytes(pages.begin(), pages.begin() + offsets[2] + 20), false,
         PictureOutcome::kInputCutShort, nullptr},
    };
    // A loop adds no page: the pages before it are read.
    WriteBytes(Path("in.tif"), loop);
    const PagesRead looped = ReadPages(Path("in.tif"));
    EXPECT_EQ(looped.report.outcome, PictureOutcome::kApplied) << looped.report.reason;
    // Going back to a directory already seen ends the chain without an error, so the count is 3
    // and the outcome stays kApplied.
    EXPECT_EQ(looped.pageCount, 3);
    EXPECT_EQ(looped.pixels, std::vector<Bytes>(3, grey.pixels));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.tif"), test.file);
        const PagesRead read = ReadPages(Path("in.tif"));
        EXPECT_TRUE(read.report.outcome != PictureOutcome::kApplied);
        EXPECT_EQ(read.opened, test.opens) << read.report.reason;
        EXPECT_EQ(read.report.outcome, test.outcome) << read.report.reason;
        // Null means the case fixes the outcome but not the wording.
        if (test.reason != nullptr) {
            EXPECT_STREQ(read.report.reason, test.reason);
        }
        // Only the pages before it are read.
        EXPECT_EQ(read.pixels.size(), test.opens ? 2u : 0u);
    }
}

// The file's PageNumber entries, page by page; none when it has none.
std::vector<std::pair<int, int>> PageNumbers(TIFF* tiff) {
    // Starts at the handle's current directory and moves forward, so the caller has to go back to
    // the first one beforehand. The handle is left at the last.
    std::vector<std::pair<int, int>> numbers;
    do {
        std::uint16_t page = 0;
        std::uint16_t total = 0;
        if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &total) == 1) numbers.emplace_back(page, total);
    } while (TIFFReadDirectory(tiff) == 1);
    return numbers;
}

TEST_F(TiffPass, PagesAreWrittenEachInItsShapeWithTheirNumbers) {
    std::vector<TiffPicture> pages = MixedPages();
    for (TiffPicture& page : pages) page.compression = COMPRESSION_ADOBE_DEFLATE;
    const struct {
        const char* name;
        std::vector<TiffPicture> pages;
    } cases[] = {
        {"four pages", pages},
        {"one page", {pages[1]}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        OutputFile file{};
        ASSERT_TRUE(OpenOutputFile(Path("out.tif").c_str(), &file));
        PictureReport report{};
        TiffOutput* output = nullptr;
        bool written = true;
        // Drives the writer through its calls in order: open with the first shape, rows, then for
        // each further page its shape and rows, and finish at the end. A failed step stops the
        // loop and its reason is shown below.
        for (std::size_t page = 0; page < test.pages.size() && written; ++page) {
            const TiffPicture& picture = test.pages[page];
            // No rounding up is needed, since these pages have samples of 8 or 16 bits.
            const std::size_t rowBytes = std::size_t{picture.width} * picture.samples * picture.bits / 8;
            const PictureShape shape = {picture.width,
                                        picture.height,
                                        {picture.samples, picture.bits / 8, picture.extra >= 0},
                                        rowBytes,
                                        false};
            if (page == 0) {
                // The profile is given once, on opening, and the writer is expected to put it on
                // the first page only.
                const PictureMetadata metadata = {picture.icc.data(), picture.icc.size(), nullptr, 0};
                output = OpenTiffOutput(&file, shape, metadata, &report);
                ASSERT_NE(output, nullptr) << report.reason;
            } else {
                written = NextTiffOutputPage(output, shape, &report);
            }
            // In two calls, the second of one row.
            written =
                written && WriteTiffRows(output, picture.pixels.data(), picture.height - 1, rowBytes, &report) &&
                WriteTiffRows(output, picture.pixels.data() + (picture.height - 1) * rowBytes, 1, rowBytes, &report);
        }
        // Finishing comes before closing, and the file is committed last. Finishing is also what
        // reports failure; closing returns nothing that is checked here.
        ASSERT_TRUE(written && FinishTiffOutput(output, &report)) << report.reason;
        CloseTiffOutput(output);
        ASSERT_TRUE(CommitOutputFile(&file));
        TIFF* tiff = TIFFOpen(Path("out.tif").c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(tiff), test.pages.size());
        for (std::size_t page = 0; page < test.pages.size(); ++page) {
            SCOPED_TRACE(page);
            ASSERT_EQ(TIFFSetDirectory(tiff, static_cast<tdir_t>(page)), 1);
            const TiffPicture read = ReadDirectory(tiff);
            const TiffPicture& expected = test.pages[page];
            EXPECT_EQ(read.width, expected.width);
            EXPECT_EQ(read.height, expected.height);
            EXPECT_EQ(read.samples, expected.samples);
            EXPECT_EQ(read.bits, expected.bits);
            EXPECT_EQ(read.extra, expected.extra >= 0 ? EXTRASAMPLE_UNASSALPHA : -1);
            // Later pages carry no profile of their own.
            EXPECT_EQ(read.icc, page == 0 ? expected.icc : Bytes{});
            EXPECT_EQ(read.pixels, expected.pixels);
        }
        // The loop above left the handle at the last page, and PageNumbers reads forward only.
        ASSERT_EQ(TIFFSetDirectory(tiff, 0), 1);
        std::vector<std::pair<int, int>> numbers;
        const int total = static_cast<int>(test.pages.size());
        // Four pages give (0,4) to (3,4), counted from 0. For one page the loop adds nothing, as a
        // single picture is expected to carry no PageNumber.
        for (int page = 0; page < total && total > 1; ++page) numbers.emplace_back(page, total);
        EXPECT_EQ(PageNumbers(tiff), numbers);
        TIFFClose(tiff);
    }
}

// Every directory of a TIFF as libtiff reads it, with whether any is a thumbnail or has SubIFDs.
struct TiffFile {
    // Pages are in the chain's order. numbers has an entry only for pages with the tag, so it may
    // be shorter than pages.
    std::vector<TiffPicture> pages;
    std::vector<std::pair<int, int>> numbers;  // PageNumber's
    bool hidden = false;                       // a thumbnail or a SubIFD
};

TiffFile ReadTiffFile(const std::string& path) {
    TiffFile file;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return file;
    // TIFFOpen has already read the first directory, so the body runs once before
    // TIFFReadDirectory moves on. It returns 0 at the end of the chain.
    do {
        std::uint32_t kind = 0;
        std::uint16_t subIfds = 0;
        std::uint64_t* offsets = nullptr;
        // A subfile type of 0 is an ordinary full picture, and other values are special kinds.
        // Once something hidden is found the flag stays set for the rest of the file.
        file.hidden = file.hidden || (TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &kind) == 1 && kind != 0) ||
                      TIFFGetField(tiff, TIFFTAG_SUBIFD, &subIfds, &offsets) == 1;
        std::uint16_t page = 0;
        std::uint16_t total = 0;
        if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &total) == 1) file.numbers.emplace_back(page, total);
        file.pages.push_back(ReadDirectory(tiff));
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return file;
}

TEST_F(TiffPass, EveryPageOfATiffIsMosaickedIntoATiffAndTheFirstElsewhere) {
    std::vector<TiffPicture> pages = MixedPages();
    // Drops the 5 x 4 page, leaving three pages among five directories.
    pages.pop_back();
    WriteDirectories(Path("in.tif"),
                     {{pages[0]}, {Thumbnail(), true, true}, {pages[1]}, {Thumbnail(), true}, {pages[2]}});
    const CommandRun run = RunCommand({"-v", "-b", "4x3", Path("in.tif"), Path("out.tif")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, Line(Message::kWritten, Path("out.tif"), {"3 pages, the first 23 x 17"}));
    const TiffFile output = ReadTiffFile(Path("out.tif"));
    ASSERT_EQ(output.pages.size(), pages.size());
    EXPECT_FALSE(output.hidden);
    // The numbers count pages, not input directories: the third page was the fourth directory in
    // the input's chain and is still number 2 of 3.
    EXPECT_EQ(output.numbers, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
    for (std::size_t page = 0; page < pages.size(); ++page) {
        SCOPED_TRACE(page);
        const TiffPicture& input = pages[page];
        EXPECT_EQ(output.pages[page].width, input.width);
        EXPECT_EQ(output.pages[page].height, input.height);
        EXPECT_EQ(output.pages[page].samples, input.samples);
        EXPECT_EQ(output.pages[page].bits, input.bits);
        // The samples need no straightening first, as these pages have neither white-is-zero grey
        // nor associated alpha. Blocks start anew at the top left of each page.
        EXPECT_TRUE(output.pages[page].pixels == Mosaic(input.pixels, input.width, input.height, input.samples,
                                                        input.bits / 8, input.extra >= 0, 4, 3));
        EXPECT_EQ(output.pages[page].icc, page == 0 ? input.icc : Bytes{});
    }
    // Into a format of one picture: the first page, and a note said without -v.
    const CommandRun png = RunCommand({"-b", "4x3", Path("in.tif"), Path("out.png")});
    ASSERT_EQ(png.exitCode, 0) << png.err;
    EXPECT_EQ(png.err, Line(Message::kWrittenFirstPage, Path("out.png"), {"23 x 17", "3", "PNG"}));
    EXPECT_TRUE(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG).pixels ==
                Mosaic(pages[0].pixels, 23, 17, 3, 1, false, 4, 3));
    // A file whose other directories are thumbnails is one page, written as one.
    WriteDirectories(Path("one.tif"), {{pages[1]}, {Thumbnail(), true}});
    ASSERT_EQ(RunCommand({"-b", "4x3", Path("one.tif"), Path("one-out.tif")}).exitCode, 0);
    const TiffFile one = ReadTiffFile(Path("one-out.tif"));
    ASSERT_EQ(one.pages.size(), 1u);
    EXPECT_FALSE(one.hidden);
    // No PageNumber at all, which also shows that the thumbnail was not counted as a second page.
    EXPECT_TRUE(one.numbers.empty());
    EXPECT_TRUE(one.pages[0].pixels == Mosaic(pages[1].pixels, 40, 33, 1, 2, false, 4, 3));
}

TEST_F(TiffPass, RegionsArePlacedOnEachPageAsOnThatPageAlone) {
    // The pages as single files are the model: their pass is the still one, checked above.
    std::vector<TiffPicture> pages = MixedPages();
    WriteDirectories(Path("in.tif"), {{pages[0]}, {pages[1]}, {pages[2]}, {pages[3]}});
    const struct {
        const char* name;
        std::vector<std::string> options;
        // The rectangle starts at x = 12, to the right of everything on pages 9 and 5 pixels wide.
        bool missesLastPages;  // the 9 x 30 and 5 x 4 pages, which then go out as they are
    } cases[] = {
        {"a rectangle", {"-r", "12,2,10,9", "-b", "3"}, true},
        {"regions filled", {"-r", "1,1,6,5", "-e", "15,10,20,20", "--fill", "black"}, false},
        {"the whole picture secured", {"--secure", "-b", "2"}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> arguments = test.options;
        arguments.insert(arguments.end(), {Path("in.tif"), Path("out.tif")});
        const CommandRun run = RunCommand(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const TiffFile output = ReadTiffFile(Path("out.tif"));
        ASSERT_EQ(output.pages.size(), pages.size());
        for (std::size_t page = 0; page < pages.size(); ++page) {
            SCOPED_TRACE(page);
            WriteTiff(Path("page.tif"), pages[page]);
            arguments = test.options;
            arguments.insert(arguments.end(), {Path("page.tif"), Path("model.tif")});
            const CommandRun alone = RunCommand(arguments);
            // A page the regions miss is refused when it is a file of its own, and no model
            // exists. Within a file of several it goes out unchanged, so its own samples are the
            // expected result.
            const Bytes model = alone.exitCode == 0 ? ReadTiff(Path("model.tif")).pixels : pages[page].pixels;
            // Keeps the fallback above honest: a run alone may fail only for the last two pages,
            // and only in the case marked so. Any other failure would otherwise be compared with
            // the input's samples.
            EXPECT_EQ(alone.exitCode == 0, page < 2 || !test.missesLastPages) << alone.err;
            EXPECT_TRUE(output.pages[page].pixels == model);
            // Removed so that the next page cannot be compared with this page's model.
            std::filesystem::remove(Path("model.tif"));
        }
    }
}

TEST_F(TiffPass, APageThatCannotBeReadRefusesTheFileAndLeavesNoOutput) {
    TiffPicture grey = MakeTiffPicture(16, 12, PHOTOMETRIC_MINISBLACK, 1, 8);
    // One strip per page again, so that the third page's strip offset can be overwritten in its
    // directory.
    grey.stripRows = 12;
    WriteDirectories(Path("pages.tif"), {{grey}, {grey}, {grey}});
    const Bytes pages = ReadBytes(Path("pages.tif"));
    const std::vector<std::uint32_t> offsets = Directories(pages);
    ASSERT_EQ(offsets.size(), 3u);
    WriteDirectories(Path("palette.tif"), {{grey}, {MakeTiffPicture(8, 8, PHOTOMETRIC_PALETTE, 1, 8)}, {grey}});
    const struct {
        const char* name;
        Bytes file;
        std::string said;
    } cases[] = {
        {"a palette page", ReadBytes(Path("palette.tif")),
         Line(Message::kInputTiffForm, Path("in.tif"), {"with a colour palette"})},
        {"the last page's strip past the end", WithEntryAt(pages, offsets[2], 273, 0x7fff0000),
         Line(Message::kInputCutShort, Path("in.tif"))},
        {"cut in the last directory", Bytes(pages.begin(), pages.begin() + offsets[2] + 20),
         Line(Message::kInputCutShort, Path("in.tif"))},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.tif"), test.file);
        // The PNG run writes the first page alone, which is sound in all three cases. It is
        // refused all the same, so the whole chain is checked before output is chosen by page.
        for (const char* output : {"out.tif", "out.png"}) {
            const CommandRun run = RunCommand({Path("in.tif"), Path(output)});
            EXPECT_EQ(run.exitCode, 1);
            // Into a PNG too, where only the first page is written.
            EXPECT_EQ(run.err, test.said);
            EXPECT_FALSE(std::filesystem::exists(Path(output)));
            // A leftover would otherwise fail the following cases, which use the same two names.
            std::filesystem::remove(Path(output));
        }
    }
}

}  // namespace
