// SPDX-License-Identifier: MIT
#include "picture_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>

namespace {

// Makes test pictures from fixed arithmetic, codes them with libspng or libjpeg, and decodes files
// back into plain samples and header facts. A PNG goes from MakePngPicture through EncodePng to
// DecodePng; a JPEG starts as Shading inside JpegPicture and goes through EncodeJpeg to
// DecodeJpeg. libjpeg errors leave by longjmp and become a false return from the two Into
// functions, which their wrappers turn into a test failure. Psnr then measures how far lossy
// samples have moved, and SeeRows collects rows passed to it as a callback.
std::size_t RowBytes(const spng_ihdr& header) {
    // Indexed by PNG colour type; 1 and 5 are not colour types, so they hold 0.
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    // Rounds up to whole bytes: 10 indexed pixels of 4 bits give (40 + 7) / 8 = 5.
    return (static_cast<std::size_t>(header.width) * channels[header.color_type] * header.bit_depth + 7) / 8;
}

// The manager must stay the first member, since JumpOut casts libjpeg's pointer to it back to the
// whole struct.
struct JpegTestErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// makes setjmp return 1 in the function that set it.
[[noreturn]] void JumpOut(j_common_ptr codec) { std::longjmp(reinterpret_cast<JpegTestErrors*>(codec->err)->jump, 1); }

// Replaces the default that also counts warnings, so a file that only draws warnings still decodes
// as a success.
void Quiet(j_common_ptr, int) {}

jpeg_error_mgr* MakeErrors(JpegTestErrors* errors) {
    // Fills in every handler, so the two replacements have to follow it.
    jpeg_std_error(&errors->manager);
    errors->manager.error_exit = JumpOut;
    errors->manager.emit_message = Quiet;
    return &errors->manager;
}

}  // namespace

PngPicture MakePngPicture(std::uint32_t width, std::uint32_t height, int colorType, int depth, bool interlaced) {
    PngPicture picture;
    picture.header = {width,
                      height,
                      static_cast<std::uint8_t>(depth),
                      static_cast<std::uint8_t>(colorType),
                      0,
                      0,
                      static_cast<std::uint8_t>(interlaced ? 1 : 0)};
    picture.pixels.resize(RowBytes(picture.header) * height);
    // Interlacing is left out of the seed, so the interlaced and plain forms of a picture have the
    // same samples.
    std::uint32_t state = width * 7919u + height * 104729u + colorType * 31u + depth;
    for (auto& byte : picture.pixels) {
        state = state * 1103515245u + 12345u;
        // Takes the middle bits, because the lowest bits of such a generator repeat after very few
        // steps.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    if (colorType == SPNG_COLOR_TYPE_INDEXED) {
        picture.hasPalette = true;
        // One entry for each value that a sample can take, 4 at depth 2, so no random index falls
        // outside the palette.
        picture.palette.n_entries = 1u << depth;
        // The casts wrap modulo 256: entry 3 is 111, 222 and 303 - 256 = 47.
        for (std::uint32_t i = 0; i < picture.palette.n_entries; ++i)
            picture.palette.entries[i] = {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i * 11),
                                          static_cast<std::uint8_t>(i * 101), 255};
    }
    return picture;
}

Bytes EncodePng(const PngPicture& picture, const std::function<void(spng_ctx*)>& chunks) {
    spng_ctx* encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    // libspng's setters take pointers to non-const, so the header, palette and transparency are
    // copied from the const picture.
    spng_ihdr header = picture.header;
    EXPECT_EQ(spng_set_ihdr(encoder, &header), 0);
    spng_plte palette = picture.palette;
    if (picture.hasPalette) spng_set_plte(encoder, &palette);
    spng_trns trns = picture.trns;
    if (picture.hasTrns) spng_set_trns(encoder, &trns);
    // Runs before the encode, while further chunks can still be set.
    if (chunks) chunks(encoder);
    EXPECT_EQ(
        spng_encode_image(encoder, picture.pixels.data(), picture.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
        0);
    std::size_t length = 0;
    int error = 0;
    auto* bytes = static_cast<std::uint8_t*>(spng_get_png_buffer(encoder, &length, &error));
    Bytes png(bytes, bytes + length);
    // libspng hands the finished buffer over to its caller, so freeing the context would not
    // release it.
    std::free(bytes);
    spng_ctx_free(encoder);
    return png;
}

PngDecoded DecodePng(const Bytes& png, int format, spng_ctx** keep) {
    PngDecoded decoded;
    spng_ctx* decoder = spng_ctx_new(0);
    spng_set_png_buffer(decoder, png.data(), png.size());
    EXPECT_EQ(spng_get_ihdr(decoder, &decoded.header), 0);
    std::size_t size = 0;
    EXPECT_EQ(spng_decoded_image_size(decoder, format, &size), 0);
    decoded.pixels.resize(size);
    EXPECT_EQ(spng_decode_image(decoder, decoded.pixels.data(), size, format, SPNG_DECODE_TRNS), 0);
    // A kept decoder belongs to the caller, who must free it, and it still refers to the bytes of
    // png.
    if (keep != nullptr) {
        *keep = decoder;
    } else {
        spng_ctx_free(decoder);
    }
    return decoded;
}

bool EncodeJpegInto(const JpegFixture& fixture, unsigned char** bytes, unsigned long* size) {
    jpeg_compress_struct encoder{};
    JpegTestErrors errors;
    encoder.err = MakeErrors(&errors);
    // Set before the first libjpeg call, as creating the encoder can fail too. The zeroed struct
    // lets the destroy call work even then.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&encoder);
        return false;
    }
    jpeg_create_compress(&encoder);
    jpeg_mem_dest(&encoder, bytes, size);
    encoder.image_width = static_cast<JDIMENSION>(fixture.width);
    encoder.image_height = static_cast<JDIMENSION>(fixture.height);
    encoder.input_components = fixture.components;
    encoder.in_color_space = fixture.inSpace;
    // Needs the input colour space, and resets the coding parameters, so every choice below comes
    // after it. jpeg_set_colorspace in turn resets the sampling factors and the Adobe flag.
    jpeg_set_defaults(&encoder);
    jpeg_set_colorspace(&encoder, fixture.jpegSpace);
    jpeg_set_quality(&encoder, fixture.quality, TRUE);
    if (encoder.num_components == 3) {
        // With 2, the first component has twice the resolution of the others each way: a 16 x 16
        // block carries 8 x 8 samples of each chroma channel.
        const int factor = fixture.subsampled ? 2 : 1;
        encoder.comp_info[0].h_samp_factor = factor;
        encoder.comp_info[0].v_samp_factor = factor;
        encoder.comp_info[1].h_samp_factor = encoder.comp_info[1].v_samp_factor = 1;
        encoder.comp_info[2].h_samp_factor = encoder.comp_info[2].v_samp_factor = 1;
    }
    if (fixture.adobe) encoder.write_Adobe_marker = TRUE;
    // These are the colour spaces for which libjpeg writes a JFIF header, the place where density
    // is stored. The two densities differ so that a swap shows.
    if (fixture.jpegSpace == JCS_YCbCr || fixture.jpegSpace == JCS_GRAYSCALE) {
        encoder.density_unit = 1;
        encoder.X_density = 300;
        encoder.Y_density = 200;
    }
    // The scan script is built from the component count and colour space, which must be settled by
    // now.
    if (fixture.progressive) jpeg_simple_progression(&encoder);
    encoder.arith_code = fixture.arithmetic;
    encoder.optimize_coding = fixture.optimize;
    jpeg_start_compress(&encoder, TRUE);
    // libjpeg accepts markers only between the start of compression and the first row.
    for (const JpegMarker& marker : fixture.markers)
        jpeg_write_marker(&encoder, marker.code, marker.data.data(), static_cast<unsigned>(marker.data.size()));
    const std::size_t rowBytes = static_cast<std::size_t>(fixture.width) * fixture.components;
    while (encoder.next_scanline < encoder.image_height) {
        // The API wants a non-const row, though the encoder only reads it. next_scanline advances
        // with each row written.
        auto* row = const_cast<JSAMPROW>(fixture.samples.data() + encoder.next_scanline * rowBytes);
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    return true;
}

Bytes EncodeJpeg(const JpegFixture& fixture) {
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    const bool encoded = EncodeJpegInto(fixture, &bytes, &size);
    Bytes file;
    if (encoded) file.assign(bytes, bytes + size);
    std::free(bytes);
    EXPECT_TRUE(encoded);
    return file;
}

// Results go straight into the caller's struct, because a longjmp would skip the destructors of
// local vectors. After a false return it may be partly filled.
bool DecodeJpegInto(const Bytes& file, JpegDecoded* decoded) {
    jpeg_decompress_struct decoder{};
    JpegTestErrors errors;
    decoder.err = MakeErrors(&errors);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
    // Must precede jpeg_read_header, which otherwise skips these markers without keeping them. The
    // limit is high enough for the longest marker.
    jpeg_save_markers(&decoder, JPEG_COM, 0xFFFF);
    for (int i = 0; i < 16; ++i) jpeg_save_markers(&decoder, JPEG_APP0 + i, 0xFFFF);
    jpeg_read_header(&decoder, TRUE);
    decoded->jpegSpace = decoder.jpeg_color_space;
    decoded->sawJfif = decoder.saw_JFIF_marker;
    decoded->densityUnit = decoder.density_unit;
    decoded->xDensity = decoder.X_density;
    decoded->yDensity = decoder.Y_density;
    decoded->fullResolution = true;
    for (int i = 0; i < decoder.num_components; ++i)
        decoded->fullResolution = decoded->fullResolution && decoder.comp_info[i].h_samp_factor == 1 &&
                                  decoder.comp_info[i].v_samp_factor == 1;
    for (const JQUANT_TBL* table : decoder.quant_tbl_ptrs)
        if (table != nullptr) decoded->quantTables.emplace_back(table->quantval, table->quantval + DCTSIZE2);
    // The list belongs to the decoder and goes with it, so each marker's data is copied.
    for (jpeg_saved_marker_ptr marker = decoder.marker_list; marker != nullptr; marker = marker->next)
        decoded->markers.push_back({marker->marker, Bytes(marker->data, marker->data + marker->data_length)});
    // Has to be set between reading the header and starting; other colour spaces keep libjpeg's
    // default output.
    if (decoder.jpeg_color_space == JCS_YCbCr) decoder.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decoder);
    decoded->width = static_cast<std::int32_t>(decoder.output_width);
    decoded->height = static_cast<std::int32_t>(decoder.output_height);
    decoded->components = decoder.output_components;
    const std::size_t rowBytes = static_cast<std::size_t>(decoded->width) * decoded->components;
    decoded->samples.resize(rowBytes * decoded->height);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = decoded->samples.data() + decoder.output_scanline * rowBytes;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return true;
}

JpegDecoded DecodeJpeg(const Bytes& file) {
    JpegDecoded decoded{};
    EXPECT_TRUE(DecodeJpegInto(file, &decoded));
    return decoded;
}

std::string ExifWithOrientation(int orientation) {
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end.
    std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
    // Lands as the low byte of a big-endian 16-bit value whose high byte ends the text above. With
    // the six zeros the structure is 19 + 1 + 6 = 26 bytes.
    tiff.push_back(static_cast<char>(orientation));
    tiff.append(6, '\0');
    return tiff;
}

Bytes Shading(std::int32_t width, std::int32_t height, int components) {
    Bytes samples(static_cast<std::size_t>(width) * height * components);
    std::uint32_t noise = 12345;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                noise = noise * 1103515245u + 12345u;
                // The slope turns from mostly vertical to mostly horizontal as c grows. At x = y =
                // 50 in a 100 x 100 picture, channel 0 gets 400 * 200 / 200 / 2 = 200, plus noise
                // of 0 to 8. Bright corners can pass 255 and are capped below, since wrapping
                // would make a hard edge.
                const int value = (x * (3 + c) + y * (5 - c)) * 200 / (width + height) / 2 + 20 * c +
                                  static_cast<int>((noise >> 16) % 9);
                samples[(static_cast<std::size_t>(y) * width + x) * components + c] =
                    static_cast<std::uint8_t>(std::min(value, 255));
            }
    return samples;
}

JpegFixture JpegPicture(std::int32_t width, std::int32_t height, int components) {
    // Leaves every coding flag false and quality at 95, so a test sets only what it wants to
    // differ.
    JpegFixture fixture{};
    fixture.width = width;
    fixture.height = height;
    fixture.components = components;
    fixture.inSpace = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    fixture.jpegSpace = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_YCbCr : JCS_CMYK;
    fixture.samples = Shading(width, height, components);
    return fixture;
}

// Runs over the length of expected, so actual must be at least as long. If every sample is off by
// 1, the result is 10 * log10(65025), about 48.1 dB.
double Psnr(const Bytes& expected, const Bytes& actual) {
    double squares = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double difference = static_cast<double>(expected[i]) - actual[i];
        squares += difference * difference;
    }
    // Equal samples would divide by zero; empty input ends here too.
    if (squares == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(expected.size()) / squares);
}

void SeeRows(void* context, const std::uint8_t* rows, std::int32_t rowCount, std::size_t rowBytes) {
    auto* watched = static_cast<Watched*>(context);
    // Copies the rows in the order of the calls, so batches of any size join into one picture.
    // rowBytes keeps the value of the latest call.
    watched->rows.insert(watched->rows.end(), rows, rows + rowCount * rowBytes);
    watched->rowBytes = rowBytes;
    ++watched->calls;
}
