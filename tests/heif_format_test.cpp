// SPDX-License-Identifier: MIT
// The command's HEIC and AVIF pass: pictures made here with libheif's own encoders (x265 for HEIC,
// aom for AVIF, which the test machine must have), run through the command and read back with
// libheif against the sample filter's model; into and out of every other format; rotation and
// mirroring placing a region as shown; the profile and EXIF, thumbnails never; damaged, cut and
// hostile files refused.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <spng.h>
#include <sys/stat.h>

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
#include "formats.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "sample_model.h"

namespace {

// Each TEST_F gets a scratch folder of its own, made before the body runs and removed with all it
// holds afterwards. Path joins a name to that folder, so tests can reuse names such as "in.heic"
// without meeting each other's files.
class HeifPass : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// pixels must hold width x height x 3 bytes, or x 4 with alpha: EncodeHeif copies whole rows out
// of it by that arithmetic and doesn't check the length.
struct HeifPicture {
    int width;
    int height;
    bool alpha;
    std::vector<std::uint8_t> pixels;  // RGB or RGBA, packed
};

// Smooth samples that differ from block to block, so that the codec keeps them near; alpha, where
// there is one, runs across the picture.
HeifPicture MakeHeifPicture(int width, int height, bool alpha) {
    HeifPicture picture{width, height, alpha, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer ramps that stay inside a byte at any size: red starts at 20 and stays below
            // 220. With a width of 37, the last column x = 36 gives 20 + 7200 / 37 = 214.
            picture.pixels.push_back(static_cast<std::uint8_t>(20 + x * 200 / width));
            picture.pixels.push_back(static_cast<std::uint8_t>(30 + y * 180 / height));
            picture.pixels.push_back(static_cast<std::uint8_t>(90 + (x + y) * 100 / (width + height)));
            // Alpha runs from 60 to below 250, so no pixel is fully clear or fully opaque, and a
            // lost or forced alpha shows up in the comparison.
            if (alpha) picture.pixels.push_back(static_cast<std::uint8_t>(60 + x * 190 / width));
        }
    }
    return picture;
}

// What a fixture carries besides its pixels.
struct HeifExtras {
    heif_orientation orientation = heif_orientation_normal;  // written as irot and imir
    Bytes profile;
    Bytes exif;
    int thumbnail = 0;  // the thumbnail's longest side, or none
};

// libheif's write callback: heif_context_write hands back the userdata it was given, here the
// Bytes to fill. Data is appended, so a file delivered in several pieces still comes together in
// order.
heif_error Collect(heif_context*, const void* data, std::size_t size, void* userdata) {
    auto* bytes = static_cast<Bytes*>(userdata);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// Fails the test loudly where libheif lacks the encoder: the machine must have it.
Bytes EncodeHeif(const HeifPicture& picture, heif_compression_format format, int quality = 90,
                 const HeifExtras& extras = {}) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    const heif_error found = heif_context_get_encoder_for_format(context, format, &encoder);
    EXPECT_EQ(found.code, heif_error_Ok) << "libheif has no encoder for "
                                         << (format == heif_compression_AV1 ? "AVIF (aom)" : "HEIC (x265)");
    // EXPECT_EQ records the failure but doesn't leave the function, so the missing encoder is
    // handled here: the context is freed and the caller gets an empty file.
    if (found.code != heif_error_Ok) {
        heif_context_free(context);
        return {};
    }
    heif_encoder_set_lossy_quality(encoder, quality);
    heif_image* image = nullptr;
    heif_image_create(picture.width, picture.height, heif_colorspace_RGB,
                      picture.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, picture.width, picture.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // The source rows are packed, while libheif's plane may pad its rows, so the copy goes row by
    // row: the target steps by stride and the source by rowLength.
    const std::size_t rowLength = static_cast<std::size_t>(picture.width) * (picture.alpha ? 4 : 3);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(plane + static_cast<std::size_t>(y) * stride, picture.pixels.data() + y * rowLength, rowLength);
    // "prof" is the unrestricted ICC kind, the same one DecodeHeif looks for when it reads the
    // profile back.
    if (!extras.profile.empty())
        heif_image_set_raw_color_profile(image, "prof", extras.profile.data(), extras.profile.size());
    // The options must come from libheif's allocator, which fills in the defaults for the library
    // in use; the orientation alone is changed.
    heif_encoding_options* options = heif_encoding_options_alloc();
    // The samples are stored unturned and the turn is recorded beside them, so a 20 x 12 picture
    // with a quarter turn is read back as 12 x 20.
    options->image_orientation = extras.orientation;
    heif_image_handle* handle = nullptr;
    EXPECT_EQ(heif_context_encode_image(context, image, encoder, options, &handle).code, heif_error_Ok);
    // The thumbnail is attached to the main picture's handle, so it has to come after the main
    // encode. Its own handle is released at once; the context keeps the coded image for writing.
    if (extras.thumbnail > 0) {
        heif_image_handle* thumbnail = nullptr;
        EXPECT_EQ(
            heif_context_encode_thumbnail(context, image, handle, encoder, options, extras.thumbnail, &thumbnail).code,
            heif_error_Ok);
        heif_image_handle_release(thumbnail);
    }
    // This too needs the main handle. libheif puts a four-byte offset in front of the TIFF
    // structure, which DecodeHeif takes off again.
    if (!extras.exif.empty()) {
        EXPECT_EQ(
            heif_context_add_exif_metadata(context, handle, extras.exif.data(), static_cast<int>(extras.exif.size()))
                .code,
            heif_error_Ok);
    }
    Bytes file;
    // The 1 is the version of the writer interface, the one that has just the write callback.
    heif_writer writer{1, Collect};
    EXPECT_EQ(heif_context_write(context, &writer, &file).code, heif_error_Ok);
    heif_encoding_options_free(options);
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return file;
}

// The defaults are also what a failed read returns: a width of 0 and no pixels, which can't match
// a test's expected picture.
struct HeifDecoded {
    int width = 0;
    int height = 0;
    bool alpha = false;
    std::vector<std::uint8_t> pixels;  // as shown: RGB or RGBA
    int topLevelImages = 0;
    int thumbnails = 0;
    Bytes profile;
    Bytes exif;  // the TIFF structure
};

// Reads a file with libheif alone, as the tests' reference for what the command should see or have
// written. Failures are recorded with EXPECT, and the handles are released on every path out.
HeifDecoded DecodeHeif(const Bytes& file) {
    HeifDecoded decoded;
    heif_context* context = heif_context_alloc();
    // The context reads straight from file's memory, so file must outlive it; the context is freed
    // before this function returns.
    const heif_error read = heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr);
    EXPECT_EQ(read.code, heif_error_Ok) << read.message;
    heif_image_handle* handle = nullptr;
    // The handle is asked for only after a good read, and in both failing cases the context is the
    // one thing left to free.
    if (read.code != heif_error_Ok || heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) {
        heif_context_free(context);
        return decoded;
    }
    decoded.topLevelImages = heif_context_get_number_of_top_level_images(context);
    decoded.thumbnails = heif_image_handle_get_number_of_thumbnails(handle);
    decoded.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    // Colour described in another way, such as by nclx values, leaves profile empty.
    if (heif_image_handle_get_color_profile_type(handle) == heif_color_profile_type_prof) {
        decoded.profile.resize(heif_image_handle_get_raw_color_profile_size(handle));
        heif_image_handle_get_raw_color_profile(handle, decoded.profile.data());
    }
    heif_item_id id = 0;
    // One ID is asked for at most, so a result of 1 means that an Exif block was found and id is
    // set.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
        Bytes block(heif_image_handle_get_metadata_size(handle, id));
        heif_image_handle_get_metadata(handle, id, block.data());
        // The block opens with a big-endian count of the bytes to skip before the TIFF header. For
        // example 0, 0, 0, 6 puts the header at byte 10, and 0, 0, 0, 0 puts it at byte 4.
        const std::size_t offset =
            block.size() >= 4
                ? (std::size_t{block[0]} << 24 | std::size_t{block[1]} << 16 | std::size_t{block[2]} << 8 | block[3])
                : 0;
        // A block under four bytes, or an offset that points past the end, leaves exif empty
        // instead of reading outside the block.
        if (block.size() >= 4 + offset) decoded.exif.assign(block.begin() + 4 + offset, block.end());
    }
    heif_image* image = nullptr;
    // With no decoding options libheif applies rotation and mirroring itself, which is why the
    // size is taken from the decoded image and not from the handle.
    EXPECT_EQ(heif_decode_image(handle, &image, heif_colorspace_RGB,
                                decoded.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
                  .code,
              heif_error_Ok);
    // After a failed decode the size stays 0 and pixels stays empty, while the profile, EXIF and
    // counts read above are still returned.
    if (image != nullptr) {
        decoded.width = heif_image_get_primary_width(image);
        decoded.height = heif_image_get_primary_height(image);
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const std::size_t rowLength = static_cast<std::size_t>(decoded.width) * (decoded.alpha ? 4 : 3);
        // Drops the padding at the end of each row, so that pixels can be compared directly with
        // packed PNG samples and with the model.
        for (int y = 0; y < decoded.height; ++y)
            decoded.pixels.insert(decoded.pixels.end(), plane + static_cast<std::size_t>(y) * stride,
                                  plane + static_cast<std::size_t>(y) * stride + rowLength);
        heif_image_release(image);
    }
    heif_image_handle_release(handle);
    heif_context_free(context);
    return decoded;
}

// Runs the model over a packed picture, one band of blocks at a time. The pixels are taken by
// value, so the caller's copy stays as it was and can still serve as the unfiltered picture.
std::vector<std::uint8_t> Mosaicked(std::vector<std::uint8_t> pixels, int width, int height, int channels,
                                    int blockWidth, int blockHeight) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * channels;
    for (int y = 0; y < height; y += blockHeight) {
        // The last band may be shorter than a block: 29 rows in blocks of 3 make nine full bands
        // and one of 2 rows, starting at y = 27.
        const int rows = std::min(blockHeight, height - y);
        ModelCrystallizeSamples(pixels.data() + y * stride, width, rows, stride, channels, 1, channels == 4, blockWidth,
                                blockHeight, rows);
    }
    return pixels;
}

// The mean of the squared differences as a peak signal-to-noise ratio, in dB.
double PsnrOf(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    // 0 dB is below every threshold used here, so pictures of different sizes, or empty ones, also
    // fail the caller's own check.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    // Equal pictures would divide by zero, so they get a fixed 99. A mean squared difference of
    // 6.5 gives about 40 dB, and one of 65 about 30 dB.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

// An EXIF TIFF structure, little-endian: the orientation, then a software tag "abc", which only
// --keep-metadata keeps.
Bytes Exif(std::uint16_t orientation) {
    // The bytes by position: "II" and 42, then 8 as the offset of the directory, 2 as its count of
    // entries, and at byte 10 the first entry: tag 0x0112, type 3 (SHORT) at byte 12, count 1.
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    // The value's low byte lands at byte 18. An orientation is 1 to 8, so the high byte, the first
    // zero inserted next, is 0.
    tiff.push_back(static_cast<std::uint8_t>(orientation));
    // After the value's padding comes tag 0x0131 of type 2 (ASCII) and length 4. "abc" with its
    // final zero fits in the entry itself, so no offset is needed; the last four zeros say that no
    // further directory follows.
    tiff.insert(tiff.end(), {0, 0, 0, 0x31, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0});
    return tiff;
}

// Returns the PNG's eXIf data, or nothing if it has none. The bytes belong to the decoder, so they
// are copied before it is freed.
Bytes PngExif(const Bytes& png) {
    spng_ctx* decoder = nullptr;
    DecodePng(png, SPNG_FMT_PNG, &decoder);
    spng_exif exif{};
    Bytes bytes;
    if (decoder != nullptr && spng_get_exif(decoder, &exif) == 0)
        bytes.assign(reinterpret_cast<const std::uint8_t*>(exif.data),
                     reinterpret_cast<const std::uint8_t*>(exif.data) + exif.length);
    spng_ctx_free(decoder);
    return bytes;
}

// extension serves twice: as the file name's ending and, in the writing test, as the major brand
// expected in the file.
struct CodecCase {
    const char* name;
    heif_compression_format format;
    const char* extension;
};

const CodecCase kCodecs[] = {{"HEIC", heif_compression_HEVC, "heic"}, {"AVIF", heif_compression_AV1, "avif"}};

TEST(HeifFormats, AreToldFromTheirFtypBrands) {
    // Builds the start of a file: size, "ftyp", major brand, four zero bytes of minor version,
    // then the compatible brands. The explicit length 8 matters, since a plain C string would end
    // at the first zero byte.
    const auto box = [](const char* major, std::vector<const char*> compatible) {
        std::string text = std::string("\0\0\0\0ftyp", 8) + major + std::string(4, '\0');
        for (const char* brand : compatible) text += brand;
        Bytes bytes(text.begin(), text.end());
        // One byte is enough for the size, as these boxes stay far below 256 bytes: five
        // compatible brands make 16 + 5 x 4 = 36. It is set before the padding, so that the
        // padding isn't counted in the box.
        bytes[3] = static_cast<std::uint8_t>(bytes.size());
        bytes.resize(kFirstBytes, 0);
        return bytes;
    };
    struct BrandCase {
        const char* name;
        Bytes bytes;
        bool told;
        PictureFormat format;
    };
    // The telling brand is the last of five, at bytes 32 to 35, so the search has to run through
    // the whole box. kFirstBytes must be at least 36, or the resize would cut this brand off.
    Bytes longBox = box("mif1", {"miaf", "MiHE", "MiPr", "miaf", "avif"});
    // mif1 and msf1 fit both codecs: an AVIF brand among the compatible ones decides for AVIF, and
    // without one the file is taken as HEIC.
    const BrandCase cases[] = {
        {"heic", box("heic", {"mif1", "heic"}), true, PictureFormat::kHeic},
        {"heix", box("heix", {"mif1"}), true, PictureFormat::kHeic},
        {"mif1 with heic", box("mif1", {"heic"}), true, PictureFormat::kHeic},
        {"mif1 alone", box("mif1", {}), true, PictureFormat::kHeic},
        {"msf1 with hevc", box("msf1", {"hevc"}), true, PictureFormat::kHeic},
        {"avif", box("avif", {"mif1", "miaf"}), true, PictureFormat::kAvif},
        {"avis", box("avis", {"msf1"}), true, PictureFormat::kAvif},
        {"mif1 then avif", box("mif1", {"miaf", "avif"}), true, PictureFormat::kAvif},
        {"avif after other brands", longBox, true, PictureFormat::kAvif},
        {"an MP4 video", box("isom", {"mp41", "avc1"}), false, PictureFormat::kBmp},
        {"a QuickTime film", box("qt  ", {}), false, PictureFormat::kBmp},
    };
    for (const BrandCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Starting from kBmp, which none of the recognised cases expects, shows in the refused
        // cases that the format is left untouched when the answer is false.
        PictureFormat format = PictureFormat::kBmp;
        EXPECT_EQ(FormatOfFirstBytes(test.bytes.data(), test.bytes.size(), &format), test.told);
        EXPECT_EQ(format, test.format);
    }
    // Brands past the box's own size are not its.
    Bytes shortBox = box("mp41", {"avif"});
    // The box was 20 bytes long, with "avif" at bytes 16 to 19. A stated size of 16 ends it just
    // before that brand, though the letters are still in the buffer.
    shortBox[3] = 16;
    PictureFormat format = PictureFormat::kBmp;
    EXPECT_FALSE(FormatOfFirstBytes(shortBox.data(), shortBox.size(), &format));
    // Cut before the major brand, nothing is told.
    EXPECT_FALSE(FormatOfFirstBytes(box("heic", {}).data(), 10, &format));
}

TEST(HeifExif, TheOrientationIsSetToOneInPlaceAndOnlyWhereSound) {
    struct OrientationCase {
        const char* name;
        Bytes tiff;
        int after;
    };
    const std::string bigText = ExifWithOrientation(8);
    const Bytes big(bigText.begin(), bigText.end());
    Bytes notShort = Exif(6);
    // Byte 12 is the low byte of the orientation entry's type, so 3 (SHORT) becomes 4 (LONG) while
    // the value stays 6.
    notShort[12] = 4;  // a LONG is not a sound orientation, and is left alone
    const OrientationCase cases[] = {
        {"little-endian 6", Exif(6), 1},
        {"big-endian 8", big, 1},
        {"already 1", Exif(1), 1},
        {"not a SHORT", notShort, 1},
    };
    for (const OrientationCase& test : cases) {
        SCOPED_TRACE(test.name);
        Bytes tiff = test.tiff;
        const Bytes before = tiff;
        SetExifOrientationShown(tiff.data(), tiff.size());
        // The malformed entry also reads as 1, because ExifOrientation doesn't accept its type.
        // That case passes here without any change to the bytes, so the check after the loop
        // compares them.
        EXPECT_EQ(ExifOrientation(tiff.data(), tiff.size()), test.after);
        // Only the orientation's value may change.
        std::size_t changed = 0;
        // Each comparison adds 0 or 1. A SHORT is two bytes wide, so more than two changed bytes
        // would mean that something beside the value was written.
        for (std::size_t i = 0; i < tiff.size(); ++i) changed += tiff[i] != before[i];
        EXPECT_LE(changed, 2u);
    }
    Bytes notShortAfter = notShort;
    SetExifOrientationShown(notShortAfter.data(), notShortAfter.size());
    EXPECT_EQ(notShortAfter, notShort);
}

// The expected output starts from libheif's decoding of the input and not from the picture that
// was encoded. The codec's losses are then in both sides, and the PNG must match exactly.
TEST_F(HeifPass, ReadsRgbAndAlphaAsLibheifDecodesThemMosaickedToTheModel) {
    for (const CodecCase& codec : kCodecs) {
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(codec.name) + (alpha ? " RGBA" : " RGB"));
            const std::string input = Path(std::string("in.") + codec.extension);
            // Neither side is a multiple of the block: 37 = 9 x 4 + 1 and 29 = 9 x 3 + 2, so the
            // right and bottom edges have partial blocks to check as well.
            WriteBytes(input, EncodeHeif(MakeHeifPicture(37, 29, alpha), codec.format));
            const CommandRun run = RunCommand({"-b", "4x3", input, Path("out.png")});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const HeifDecoded decoded = DecodeHeif(ReadBytes(input));
            const int channels = alpha ? 4 : 3;
            const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8);
            EXPECT_EQ(output.header.width, 37u);
            EXPECT_EQ(output.header.height, 29u);
            EXPECT_EQ(output.header.color_type, alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR);
            EXPECT_EQ(output.pixels, Mosaicked(decoded.pixels, 37, 29, channels, 4, 3));
        }
    }
}

// A 10-bit RGB picture of smooth ramps, coded by the encoder at 10 bits a sample.
Bytes EncodeTenBitHeif(int width, int height, heif_compression_format format) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    EXPECT_EQ(heif_context_get_encoder_for_format(context, format, &encoder).code, heif_error_Ok);
    // EXPECT_EQ above doesn't stop the function, and encoding without an encoder can't go on, so
    // an empty file is returned.
    if (encoder == nullptr) {
        heif_context_free(context);
        return {};
    }
    heif_image* image = nullptr;
    // Each sample takes two bytes, low byte first, which makes six bytes a pixel.
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RRGGBB_LE, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 10);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                // The values stay within the 1023 that 10 bits allow: at width 40 the last column
                // gives 39 x 1000 / 40 + 10 = 985, stored as 0xd9, 0x03. Red follows x, green
                // follows y and blue is 510 throughout.
                const int value = (c == 0 ? x * 1000 / width : c == 1 ? y * 1000 / height : 500) + 10;
                // stride counts bytes, while x * 3 + c counts samples, hence the factor of 2.
                std::uint8_t* at = plane + static_cast<std::size_t>(y) * stride + (x * 3 + c) * 2;
                at[0] = static_cast<std::uint8_t>(value & 0xff);
                at[1] = static_cast<std::uint8_t>(value >> 8);
            }
    heif_image_handle* handle = nullptr;
    EXPECT_EQ(heif_context_encode_image(context, image, encoder, nullptr, &handle).code, heif_error_Ok);
    Bytes file;
    heif_writer writer{1, Collect};
    EXPECT_EQ(heif_context_write(context, &writer, &file).code, heif_error_Ok);
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return file;
}

// aom 3.6 stops on an assertion when libheif hands it 10-bit RGB, so x265 alone makes the fixture.
TEST_F(HeifPass, ReadsTenBitsAsEightBitRgbAsLibheifRoundsThem) {
    const Bytes file = EncodeTenBitHeif(40, 24, heif_compression_HEVC);
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    ASSERT_EQ(heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code,
              heif_error_Ok);
    ASSERT_EQ(heif_context_get_primary_image_handle(context, &handle).code, heif_error_Ok);
    // Makes sure that the fixture really is 10-bit; with an 8-bit file the rest of the test would
    // pass without trying any conversion.
    EXPECT_EQ(heif_image_handle_get_luma_bits_per_pixel(handle), 10);
    heif_image_handle_release(handle);
    heif_context_free(context);
    WriteBytes(Path("ten.heic"), file);
    const CommandRun run = RunCommand({"-b", "4", Path("ten.heic"), Path("out.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // SPNG_FMT_PNG asks for the samples in the PNG's own format, so a 16-bit output wouldn't be
    // quietly reduced to 8 bits before the comparison.
    const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
    EXPECT_EQ(output.header.bit_depth, 8);
    EXPECT_EQ(output.header.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
    // libheif's own 8-bit RGB of the file, mosaicked.
    EXPECT_EQ(output.pixels, Mosaicked(DecodeHeif(file).pixels, 40, 24, 3, 4, 4));
}

// The source enters as a PNG, which loses nothing, so the model can be computed from the picture
// itself. Just the command's own encoding then stands between the model and the output.
TEST_F(HeifPass, WritesHeicAndAvifAsLibheifEncodesTheModelAtTheQualityAsked) {
    const HeifPicture picture = MakeHeifPicture(40, 24, false);
    PngPicture png = MakePngPicture(40, 24, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    // The smooth samples replace the helper's own; both are 40 x 24 in 8-bit RGB, 2880 bytes, so
    // the header still fits.
    png.pixels = picture.pixels;
    WriteBytes(Path("in.png"), EncodePng(png));
    const std::vector<std::uint8_t> model = Mosaicked(picture.pixels, 40, 24, 3, 5, 4);
    for (const CodecCase& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        // The file size at each quality, compared after the inner loop.
        std::size_t sizes[2] = {};
        const int qualities[] = {20, 95};
        for (int i = 0; i < 2; ++i) {
            const std::string output = Path(std::string("out.") + codec.extension);
            const CommandRun run =
                RunCommand({"-b", "5x4", "-Q", std::to_string(qualities[i]), Path("in.png"), output});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const Bytes file = ReadBytes(output);
            sizes[i] = file.size();
            // The ftyp box's major brand names the codec.
            ASSERT_GE(file.size(), 12u);
            EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), codec.extension);
            const HeifDecoded decoded = DecodeHeif(file);
            EXPECT_EQ(decoded.width, 40);
            EXPECT_EQ(decoded.height, 24);
            EXPECT_FALSE(decoded.alpha);
            EXPECT_EQ(decoded.thumbnails, 0);
            // The mosaic, coded at that quality by the same encoder.
            const HeifDecoded expected = DecodeHeif(EncodeHeif({40, 24, false, model}, codec.format, qualities[i]));
            // Close agreement is asked for, not equality: 40 dB allows a mean squared difference
            // of about 6.5.
            EXPECT_GT(PsnrOf(decoded.pixels, expected.pixels), 40) << qualities[i];
            // At quality 20 the codec may stray far from the mosaic, so closeness to the model
            // itself is asked only at 95, and at a looser 30 dB.
            if (qualities[i] == 95) {
                EXPECT_GT(PsnrOf(decoded.pixels, model), 30);
            }
        }
        // The same picture must take fewer bytes at 20 than at 95, which shows that -Q reaches the
        // encoder.
        EXPECT_LT(sizes[0], sizes[1]);
    }
}

// The two halves are tied together: out.webp, out.tif and out.gif, written from the HEIC in the
// first half, are the inputs with alpha in the second, so the order must stay.
TEST_F(HeifPass, GoesIntoAndComesFromEveryOtherFormat) {
    WriteBytes(Path("rgba.heic"), EncodeHeif(MakeHeifPicture(30, 20, true), heif_compression_HEVC));
    const HeifDecoded input = DecodeHeif(ReadBytes(Path("rgba.heic")));
    // All outputs of the first half use 5 x 5 blocks, so this one model serves for the BMP check.
    const std::vector<std::uint8_t> model = Mosaicked(input.pixels, 30, 20, 4, 5, 5);
    // Out of HEIC into every format; into BMP each pixel is put over the background.
    for (const char* name : {"out.bmp", "out.jpg", "out.webp", "out.tif", "out.gif", "out.avif", "out.heif"}) {
        SCOPED_TRACE(name);
        const CommandRun run = RunCommand({"-b", "5", "-B", "black", Path("rgba.heic"), Path(name)});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(FileExists(Path(name)));
    }
    const Bytes bmp = ReadBytes(Path("out.bmp"));
    std::int32_t height;
    // The height is a signed 32-bit field at byte 22 of a BMP; memcpy avoids reading an int at an
    // unaligned address.
    std::memcpy(&height, bmp.data() + 22, sizeof height);
    // A negative height means that rows are stored from the top, so the first stored pixel is the
    // picture's first. Otherwise rows run from the bottom, and it is the first pixel of row 19, at
    // 19 x 30 x 4 = 2280 in the model.
    const std::size_t first = height < 0 ? 0 : static_cast<std::size_t>(19) * 30 * 4;
    for (int c = 0; c < 3; ++c) {
        // Over black only the sample's own share is left, rounded to nearest: a sample of 100 with
        // alpha 60 gives (6000 + 127) / 255 = 24.
        const int over = (model[first + c] * model[first + 3] + 127) / 255;
        // The pixels start at byte 54, after the 14-byte file header and the 40-byte info header,
        // in the order blue, green, red: red (c = 0) is at byte 56. One level of rounding
        // difference is allowed.
        EXPECT_NEAR(bmp[54 + 2 - c], over, 1) << c;
    }
    // The alpha stays in an AVIF.
    EXPECT_TRUE(DecodeHeif(ReadBytes(Path("out.avif"))).alpha);

    // Into HEIC from every format: grey and 16-bit samples become 8-bit RGB, alpha stays.
    WriteBytes(Path("in.bmp"), MakeBmp({30, 20}));
    WriteBytes(Path("in.jpg"), EncodeJpeg(JpegPicture(30, 20, 1)));
    WriteBytes(Path("grey16.png"), EncodePng(MakePngPicture(30, 20, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16)));
    struct IntoCase {
        const char* input;
        bool alpha;
    };
    // The flag is whether the HEIC should have alpha, which follows from the input: the BMP and
    // the JPEG have none, while the other four carry it.
    const IntoCase into[] = {{"in.bmp", false},  {"in.jpg", false}, {"grey16.png", true},
                             {"out.webp", true}, {"out.tif", true}, {"out.gif", true}};
    for (const IntoCase& test : into) {
        SCOPED_TRACE(test.input);
        const CommandRun run = RunCommand({"-b", "3", Path(test.input), Path("into.heic")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const HeifDecoded output = DecodeHeif(ReadBytes(Path("into.heic")));
        EXPECT_EQ(output.width, 30);
        EXPECT_EQ(output.height, 20);
        EXPECT_EQ(output.alpha, test.alpha);
    }
    // A grey JPEG comes back grey in every colour, as near as the codec keeps it.
    ASSERT_EQ(RunCommand({"-b", "3", Path("in.jpg"), Path("grey.heic")}).exitCode, 0);
    const HeifDecoded grey = DecodeHeif(ReadBytes(Path("grey.heic")));
    // The largest gap between red and green or green and blue in any pixel. Grey passing through
    // the codec's colour conversion may drift a little, so up to 3 levels are accepted.
    int spread = 0;
    for (std::size_t i = 0; i + 2 < grey.pixels.size(); i += 3)
        spread = std::max(
            {spread, std::abs(grey.pixels[i] - grey.pixels[i + 1]), std::abs(grey.pixels[i + 1] - grey.pixels[i + 2])});
    EXPECT_LE(spread, 3);
}

// For each turn the region is given in shown coordinates, and the output is compared pixel by
// pixel with a picture built from libheif's decoding, which is already turned.
TEST_F(HeifPass, RotationAndMirroringAreAppliedAndARegionPlacedAsShown) {
    struct TurnCase {
        const char* name;
        heif_orientation orientation;
        int shownWidth;
        int shownHeight;
    };
    // The stored picture is 20 x 12: the quarter turns swap its sides, and the mirroring keeps
    // them.
    const TurnCase cases[] = {
        {"irot 90", heif_orientation_rotate_90_cw, 12, 20},
        {"imir", heif_orientation_flip_horizontally, 20, 12},
        {"irot 270", heif_orientation_rotate_270_cw, 12, 20},
    };
    for (const TurnCase& test : cases) {
        SCOPED_TRACE(test.name);
        HeifExtras extras;
        extras.orientation = test.orientation;
        // The EXIF says the same turn: it must not be applied a second time.
        extras.exif = Exif(static_cast<std::uint16_t>(test.orientation));
        WriteBytes(Path("in.heic"), EncodeHeif(MakeHeifPicture(20, 12, false), heif_compression_HEVC, 90, extras));
        const HeifDecoded shown = DecodeHeif(ReadBytes(Path("in.heic")));
        // Checks the fixture before the command: had the turn not been recorded, the region would
        // be tested on an unturned picture.
        ASSERT_EQ(shown.width, test.shownWidth);
        ASSERT_EQ(shown.height, test.shownHeight);
        // The region starts at (2, 4) and is 4 wide and 6 high. It ends before x = 6 and y = 10,
        // so it fits both 12 x 20 and 20 x 12.
        const CommandRun run = RunCommand({"-b", "2", "-r", "2,4,4,6", Path("in.heic"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Bytes png = ReadBytes(Path("out.png"));
        const PngDecoded output = DecodePng(png, SPNG_FMT_RGB8);
        ASSERT_EQ(output.header.width, static_cast<std::uint32_t>(test.shownWidth));
        ASSERT_EQ(output.header.height, static_cast<std::uint32_t>(test.shownHeight));
        const Bytes exif = PngExif(png);
        EXPECT_FALSE(exif.empty());
        // The pixels are already turned, so the tag that is carried over must say 1, or a viewer
        // would turn the picture again.
        EXPECT_EQ(ExifOrientation(exif.data(), exif.size()), 1);
        // The region's 4 x 6 shown pixels from (2, 4) are the model's mosaic; the rest as decoded.
        std::vector<std::uint8_t> region;
        for (int y = 4; y < 10; ++y)
            for (int x = 2; x < 6; ++x)
                for (int c = 0; c < 3; ++c)
                    region.push_back(shown.pixels[(static_cast<std::size_t>(y) * test.shownWidth + x) * 3 + c]);
        // The region is filtered as a picture of its own, so the blocks are counted from its
        // corner and take no colour from pixels outside it.
        region = Mosaicked(region, 4, 6, 3, 2, 2);
        for (int y = 0; y < test.shownHeight; ++y) {
            for (int x = 0; x < test.shownWidth; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * test.shownWidth + x) * 3;
                const bool inside = x >= 2 && x < 6 && y >= 4 && y < 10;
                // Inside, the position is taken relative to the region's corner: (3, 5) is row 1,
                // column 1 of a 4-wide picture, so its samples start at (1 x 4 + 1) x 3 = 15.
                const std::uint8_t* expected = inside
                                                   ? region.data() + (static_cast<std::size_t>(y - 4) * 4 + (x - 2)) * 3
                                                   : shown.pixels.data() + at;
                EXPECT_TRUE(std::equal(expected, expected + 3, output.pixels.begin() + at)) << x << "," << y;
            }
        }
    }
}

TEST_F(HeifPass, CarriesTheProfileAndExifAsTheRuleKeepsThemAndNeverAThumbnail) {
    HeifExtras extras;
    // Six hundred equal bytes are no valid ICC profile, so they come through only if the profile
    // is carried as plain bytes, without being interpreted.
    extras.profile = Bytes(600, 0x3c);
    extras.exif = Exif(1);
    extras.thumbnail = 16;
    WriteBytes(Path("in.heic"), EncodeHeif(MakeHeifPicture(64, 48, false), heif_compression_HEVC, 90, extras));
    const HeifDecoded input = DecodeHeif(ReadBytes(Path("in.heic")));
    // Without these two checks, a fixture that lacked its thumbnail would let the later "no
    // thumbnail" checks pass for nothing.
    ASSERT_EQ(input.thumbnails, 1);
    ASSERT_EQ(input.profile, extras.profile);
    struct RuleCase {
        const char* option;
        bool profile;
        bool exif;
        bool software;
    };
    // "-b10" just sets the block size, so its row shows what happens with no metadata option: the
    // profile and EXIF stay, but the software tag goes.
    const RuleCase rules[] = {
        {"--keep-metadata", true, true, true},
        {"-b10", true, true, false},
        {"--strip", false, false, false},
    };
    for (const CodecCase& codec : kCodecs) {
        for (const RuleCase& rule : rules) {
            SCOPED_TRACE(std::string(codec.name) + " " + rule.option);
            const std::string output = Path(std::string("out.") + codec.extension);
            const CommandRun run = RunCommand({rule.option, Path("in.heic"), output});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const HeifDecoded decoded = DecodeHeif(ReadBytes(output));
            EXPECT_EQ(decoded.thumbnails, 0);
            // Also rules out a thumbnail that has turned into a picture of its own in the file.
            EXPECT_EQ(decoded.topLevelImages, 1);
            EXPECT_EQ(decoded.profile, rule.profile ? extras.profile : Bytes{});
            EXPECT_EQ(!decoded.exif.empty(), rule.exif);
            const char abc[] = "abc";
            // The search leaves out the literal's final zero. On empty EXIF it returns the end at
            // once, which gives the false that --strip expects.
            EXPECT_EQ(std::search(decoded.exif.begin(), decoded.exif.end(), abc, abc + 3) != decoded.exif.end(),
                      rule.software);
        }
    }
    // Into PNG the profile becomes iCCP.
    spng_ctx* decoder = nullptr;
    ASSERT_EQ(RunCommand({Path("in.heic"), Path("out.png")}).exitCode, 0);
    // Passing &decoder keeps the decoder alive after the pixels are read, so that its profile can
    // be asked for. The profile's bytes belong to it, so it is freed after they are compared.
    DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG, &decoder);
    spng_iccp iccp;
    ASSERT_EQ(spng_get_iccp(decoder, &iccp), 0);
    EXPECT_EQ(Bytes(iccp.profile, iccp.profile + iccp.profile_len), extras.profile);
    spng_ctx_free(decoder);
}

// The first box of type at or after from, by its four letters.
std::size_t BoxAt(const Bytes& file, const char* type, std::size_t from = 0) {
    const auto found = std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(), type, type + 4);
    return found == file.end() ? 0 : static_cast<std::size_t>(found - file.begin());
}

// Box fields are big-endian: 30000 (0x7530) is written as 00 00 75 30. The four bytes must already
// exist, as nothing is inserted.
void PutBig32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST_F(HeifPass, RefusesDamagedCutAndHostileFilesWithNothingWritten) {
    const Bytes sound = EncodeHeif(MakeHeifPicture(64, 48, false), heif_compression_HEVC);
    // Every ispe box, the grid's and its tiles': their width and height follow version and flags.
    const auto claiming = [&sound](std::uint32_t width, std::uint32_t height) {
        Bytes file = sound;
        // From the type's letters, four bytes of letters and four of version and flags lead to the
        // width at + 8 and the height at + 12. Searching on from at + 4 passes the box just found,
        // so the loop ends.
        for (std::size_t at = BoxAt(file, "ispe"); at != 0; at = BoxAt(file, "ispe", at + 4)) {
            PutBig32(file, at + 8, width);
            PutBig32(file, at + 12, height);
        }
        return file;
    };
    ASSERT_GT(BoxAt(sound, "ispe"), 0u);
    // A small file: 30000 x 30000 is within libheif's sides, but not within what it could hold.
    const Bytes tiny = EncodeHeif(MakeHeifPicture(16, 16, false), heif_compression_HEVC, 10);
    // Keeps the claim absurd: 30000 x 30000 is 900 million pixels, from a file of under 800 bytes.
    ASSERT_LT(tiny.size(), 800u);
    Bytes huge = tiny;
    for (std::size_t at = BoxAt(huge, "ispe"); at != 0; at = BoxAt(huge, "ispe", at + 4)) {
        PutBig32(huge, at + 8, 30000);
        PutBig32(huge, at + 12, 30000);
    }
    // 70000 x 8 is just 560,000 pixels, so here it is the length of one side that has to be
    // refused, not the number of pixels.
    const Bytes wide = claiming(70000, 8);
    // The decoder's set-up: its parameter sets, in the hvcC box.
    const std::size_t hvcc = BoxAt(sound, "hvcC");
    ASSERT_GT(hvcc, 0u);
    Bytes damaged = sound;
    // The type's 4 letters and the 22 fixed bytes that open the record are left alone; the damage
    // starts at the count of parameter set arrays. XOR with a nonzero value changes every byte it
    // touches.
    for (std::size_t i = hvcc + 26; i < hvcc + 60; ++i) damaged[i] ^= 0x5a;
    Bytes noMeta = sound;
    // Only the type's letters change. The box keeps its size, so a reader can still step over it,
    // but finds no meta box.
    std::memcpy(noMeta.data() + BoxAt(sound, "meta"), "xxxx", 4);
    struct DamageCase {
        const char* name;
        Bytes file;
        std::string reason;  // ours, or empty where libheif says why in its own words
    };
    const std::vector<DamageCase> cases = {
        {"cut in the ftyp box", Bytes(sound.begin(), sound.begin() + 20), ""},
        {"cut half way", Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2)), ""},
        {"cut in the media data", Bytes(sound.begin(), sound.end() - 40), ""},
        {"no meta box", noMeta, ""},
        {"30000 x 30000 in a few bytes", huge, "its header claims more pixels than the file can hold"},
        {"wider than libheif is let decode", wide, ""},
        {"parameter sets damaged", damaged, ""},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.heic"), test.file);
        const CommandRun run = RunCommand({Path("in.heic"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1);
        // Where the reason is the command's own, the whole line is known and compared exactly.
        if (!test.reason.empty()) {
            EXPECT_EQ(run.err, Line(Message::kInputHeicUnreadable, Path("in.heic"), {test.reason}));
        } else {
            // libheif's words, or a cut short file's own line.
            const std::string unreadable = Line(Message::kInputHeicUnreadable, Path("in.heic"), {"@"});
            const std::string prefix = unreadable.substr(0, unreadable.find('@'));
            const std::string cut = Line(Message::kInputCutShort, Path("in.heic"));
            // rfind with position 0 tests whether the text starts with prefix.
            EXPECT_TRUE(run.err.rfind(prefix, 0) == 0 || run.err == cut) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        // out.png is shared by all the cases, so each one also depends on the earlier ones having
        // written nothing.
        EXPECT_FALSE(FileExists(Path("out.png")));
    }
}

TEST_F(HeifPass, RefusesADamagedAvifInOneLineOfItsOwn) {
    const Bytes sound = EncodeHeif(MakeHeifPicture(48, 32, false), heif_compression_AV1);
    const std::size_t mdat = BoxAt(sound, "mdat");
    ASSERT_GT(mdat, 0u);
    Bytes damaged = sound;
    // Everything from just after the "mdat" letters to the file's end is overwritten. The boxes
    // before it stay whole, so the damage is met when the picture's coded data is used.
    for (std::size_t i = mdat + 4; i < damaged.size(); ++i) damaged[i] = static_cast<std::uint8_t>(i * 37);
    // The second case cuts the file 10 bytes past the start of "mdat", which leaves six bytes
    // after the letters.
    const Bytes cases[] = {damaged, Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(mdat + 10))};
    for (const Bytes& file : cases) {
        WriteBytes(Path("in.avif"), file);
        const CommandRun run = RunCommand({Path("in.avif"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1);
        // The codec's own complaints never reach standard error: the command's line alone.
        const std::string unreadable = Line(Message::kInputAvifUnreadable, Path("in.avif"), {"@"});
        const std::string prefix = unreadable.substr(0, unreadable.find('@'));
        EXPECT_TRUE(run.err.rfind(prefix, 0) == 0 || run.err == Line(Message::kInputCutShort, Path("in.avif")))
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(FileExists(Path("out.png")));
    }
}

TEST_F(HeifPass, APipeCarriesAHeicOfManyTimesItsFirstBuffer) {
    // Noise codes in many bytes: past the 64 KiB a pipe's file is first read into.
    HeifPicture picture{512, 512, false, {}};
    // The fixed seed gives the same noise on every run.
    std::uint32_t noise = 99;
    for (int i = 0; i < 512 * 512 * 3; ++i) {
        noise = noise * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator, which works modulo 2^32,
        // repeat after short periods.
        picture.pixels.push_back(static_cast<std::uint8_t>(noise >> 24));
    }
    const Bytes file = EncodeHeif(picture, heif_compression_HEVC, 100);
    // Guards the test's purpose: a file of up to 196,608 bytes would fail here and not go on as a
    // weaker test.
    ASSERT_GT(file.size(), 3u * 65536);
    const std::string bytes(file.begin(), file.end());
    Launch launch;
    // launch holds a pointer to bytes, so the string must live until RunCommand has returned.
    launch.input = &bytes;
    const CommandRun run = RunCommand({"-f", "png", "-", Path("out.png")}, launch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_RGB8);
    // With no -b the blocks are 10 x 10; as 512 = 51 x 10 + 2, the last column and row of blocks
    // are partial.
    EXPECT_EQ(output.pixels, Mosaicked(DecodeHeif(file).pixels, 512, 512, 3, 10, 10));
}

TEST_F(HeifPass, FormatsFollowTheNameOrTheOption) {
    WriteBytes(Path("in.bmp"), MakeBmp({16, 16}));
    struct NameCase {
        std::vector<std::string> arguments;
        const char* written;
        const char* brand;
    };
    // The last two cases name a .png file but ask for another format with -f: the option must win
    // over the name, and the brand in the file proves it.
    const NameCase cases[] = {
        {{Path("in.bmp"), Path("a.heic")}, "a.heic", "heic"},
        {{Path("in.bmp"), Path("b.heif")}, "b.heif", "heic"},
        {{Path("in.bmp"), Path("c.avif")}, "c.avif", "avif"},
        {{"-f", "avif", Path("in.bmp"), Path("d.png")}, "d.png", "avif"},
        {{"-f", "heif", Path("in.bmp"), Path("e.png")}, "e.png", "heic"},
    };
    for (const NameCase& test : cases) {
        SCOPED_TRACE(test.written);
        const CommandRun run = RunCommand(test.arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Bytes file = ReadBytes(Path(test.written));
        ASSERT_GE(file.size(), 12u);
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), test.brand);
    }
    // Into a folder, an AVIF stays an AVIF.
    WriteBytes(Path("in.avif"), EncodeHeif(MakeHeifPicture(16, 16, false), heif_compression_AV1));
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    const CommandRun run = RunCommand({"-o", Path("folder"), Path("in.avif")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Bytes again = ReadBytes(Path("folder/in.avif"));
    ASSERT_GE(again.size(), 12u);
    EXPECT_EQ(std::string(again.begin() + 8, again.begin() + 12), "avif");
    // A HEIC written into a folder takes the .heic extension.
    const CommandRun named = RunCommand({"-f", "heif", "-o", Path("folder"), Path("in.bmp")});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_TRUE(FileExists(Path("folder/in.heic")));
}

TEST_F(HeifPass, WithoutLibheifTheOtherFormatsWorkAndHeicSaysWhatIsMissing) {
    // Run directly, the command takes LD_PRELOAD from its environment. Under QEMU the library has
    // to be loaded into the emulated program and not into the emulator, so the setting is passed
    // on through QEMU_SET_ENV.
    const char* variable = kEmulator.empty() ? "LD_PRELOAD" : "QEMU_SET_ENV";
    const std::string value = kEmulator.empty() ? QUORVEL_CODEC_HIDER : "LD_PRELOAD=" QUORVEL_CODEC_HIDER;
    // The fixtures can still be made with libheif: the preload is read when a program starts, so
    // it affects the commands launched below and not this running test.
    WriteBytes(Path("in.heic"), EncodeHeif(MakeHeifPicture(16, 16, false), heif_compression_HEVC));
    WriteBytes(Path("in.bmp"), MakeBmp({16, 16}));
    // The loader's message for a name that doesn't exist. The command is expected to pass it on
    // word for word as the reason.
    const std::string missing =
        std::string("missing-") + kHeifLibraryName + ": cannot open shared object file: No such file or directory";
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // Copied before setenv, which may replace the string that getenv pointed to. Afterwards the
    // pointer is used just to tell whether the variable was set at all.
    const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ASSERT_EQ(setenv(variable, value.c_str(), 1), 0);
    // AddressSanitizer stops a program at startup when another library is preloaded ahead of its
    // runtime; this option turns that check off. Existing options are kept in front, separated by
    // a colon.
    ASSERT_EQ(setenv("ASAN_OPTIONS", (keptOptions + ":verify_asan_link_order=0").c_str(), 1), 0);
    const CommandRun fromHeic = RunCommand({Path("in.heic"), Path("out.bmp")});
    const CommandRun toAvif = RunCommand({Path("in.bmp"), Path("out.avif")});
    const CommandRun plain = RunCommand({Path("in.bmp"), Path("plain.bmp")});
    // The environment is put back before the results are checked, so that commands launched by
    // later tests find libheif again.
    unsetenv(variable);
    if (sanitizerOptions != nullptr)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(fromHeic.exitCode, 1);
    EXPECT_EQ(fromHeic.err, Line(Message::kCodecMissing, Path("in.heic"), {"HEIC", missing}));
    EXPECT_EQ(toAvif.exitCode, 1);
    EXPECT_EQ(toAvif.err, Line(Message::kCodecMissing, Path("out.avif"), {"AVIF", missing}));
    // Neither failing run may leave a file behind, whether the library was needed for reading or
    // for writing.
    EXPECT_FALSE(FileExists(Path("out.bmp")));
    EXPECT_FALSE(FileExists(Path("out.avif")));
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
}

TEST_F(HeifPass, HelpNamesTheHeifFormatsThisMachineWrites) {
    // The test machine must have both encoders.
    ASSERT_TRUE(heif_have_encoder_for_format(heif_compression_HEVC)) << "install libheif's x265 encoder";
    ASSERT_TRUE(heif_have_encoder_for_format(heif_compression_AV1)) << "install libheif's aom encoder";
    const CommandRun run = RunCommand({"--help"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The line breaks on both sides require this sentence to be a line of its own in the help.
    EXPECT_NE(run.out.find("\nOn this machine libheif writes HEIC and AVIF.\n"), std::string::npos) << run.out;
    // Without libheif it writes neither.
    const char* variable = kEmulator.empty() ? "LD_PRELOAD" : "QEMU_SET_ENV";
    const std::string value = kEmulator.empty() ? QUORVEL_CODEC_HIDER : "LD_PRELOAD=" QUORVEL_CODEC_HIDER;
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ASSERT_EQ(setenv(variable, value.c_str(), 1), 0);
    ASSERT_EQ(setenv("ASAN_OPTIONS", (keptOptions + ":verify_asan_link_order=0").c_str(), 1), 0);
    // The same option run again with the library hidden must give the other sentence, so the text
    // has to depend on what can be loaded when the command runs.
    const CommandRun hidden = RunCommand({"--help"});
    unsetenv(variable);
    if (sanitizerOptions != nullptr)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_NE(hidden.out.find("\nOn this machine libheif writes neither HEIC nor AVIF.\n"), std::string::npos)
        << hidden.out;
}

}  // namespace
