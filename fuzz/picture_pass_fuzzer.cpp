// SPDX-License-Identifier: MIT
// The command's pass between formats on arbitrary bytes, built once per reader: the bytes go to
// the reader QUORVEL_FUZZ_SIGNATURE names (prefixed with it when they do not start with it), the
// last byte chooses the block sides and the output's format, and the one before it whether there
// is a region and where, and the one before that whether there is a list of regions instead, how
// they are painted and what of the metadata is kept; a BMP goes to PNG, JPEG, WebP, TIFF or GIF, as
// BMP to BMP is the library's own pass, which a target of its own fuzzes, unless it has a list of regions.
// Whatever the bytes, the pass must end with an outcome and, when it says the picture was
// written, leave a file that its format's decoder reads back whole, of the input's size;
// otherwise no output. Nothing else may be left in the folder.
#include <gif_lib.h>
#include <spng.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>

#include "bmp_fixture.h"
#include "crystallize_picture.h"
#include "process_fixture.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

const std::string& ScratchFolder() {
    static const std::string folder = [] {
        std::string made = MakeFuzzScratchFolder("picture-fuzz");
        Require(!made.empty(), "a scratch folder");
        return made;
    }();
    return folder;
}

void RequireSize(std::uint64_t width, std::uint64_t height, const PictureReport& report) {
    Require(width == static_cast<std::uint64_t>(report.width) && height == static_cast<std::uint64_t>(report.height),
            "the output has the input's size");
}

void RequireReadablePng(const Bytes& png, const PictureReport& report) {
    spng_ctx* decoder = spng_ctx_new(0);
    Require(decoder != nullptr, "a decoder");
    spng_set_png_buffer(decoder, png.data(), png.size());
    spng_ihdr ihdr;
    Require(spng_get_ihdr(decoder, &ihdr) == 0, "the output has a header");
    RequireSize(ihdr.width, ihdr.height, report);
    std::size_t bytes = 0;
    Require(spng_decoded_image_size(decoder, SPNG_FMT_PNG, &bytes) == 0, "the output's size is known");
    std::vector<std::uint8_t> pixels(bytes);
    Require(spng_decode_image(decoder, pixels.data(), bytes, SPNG_FMT_PNG, 0) == 0, "the output decodes");
    spng_ctx_free(decoder);
}

struct JpegCheck {
    jpeg_error_mgr errors;
    std::jmp_buf jump;
};

[[noreturn]] void JpegFailed(j_common_ptr codec) { std::longjmp(static_cast<JpegCheck*>(codec->client_data)->jump, 1); }

void RequireReadableJpeg(const Bytes& jpeg, const PictureReport& report) {
    JpegCheck check;
    jpeg_decompress_struct decoder{};
    decoder.err = jpeg_std_error(&check.errors);
    check.errors.error_exit = JpegFailed;
    decoder.client_data = &check;
    if (setjmp(check.jump) != 0) {
        jpeg_destroy_decompress(&decoder);
        Require(false, "the output decodes");
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&decoder, TRUE);
    RequireSize(decoder.image_width, decoder.image_height, report);
    jpeg_start_decompress(&decoder);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(decoder.output_width) * decoder.output_components);
    JSAMPROW pointer = row.data();
    while (decoder.output_scanline < decoder.output_height) jpeg_read_scanlines(&decoder, &pointer, 1);
    jpeg_finish_decompress(&decoder);
    Require(check.errors.num_warnings == 0, "the output decodes without warnings");
    jpeg_destroy_decompress(&decoder);
}

// Still or animated: libwebpdemux's decoder takes both, every frame composed on the canvas.
void RequireReadableWebp(const Bytes& webp, const PictureReport& report) {
    const WebPData data{webp.data(), webp.size()};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, nullptr);
    Require(decoder != nullptr, "the output decodes");
    WebPAnimInfo info{};
    Require(WebPAnimDecoderGetInfo(decoder, &info) != 0, "the output decodes");
    RequireSize(info.canvas_width, info.canvas_height, report);
    std::int32_t frames = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        Require(WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) != 0, "every frame decodes");
        ++frames;
    }
    WebPAnimDecoderDelete(decoder);
    // libwebp's encoder merges a frame into the one before when the two are the same.
    Require(frames >= 1 && frames <= std::max(report.framesWritten, 1), "the output has the frames written");
}

void RequireReadableTiff(const std::string& path, const PictureReport& report) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    Require(tiff != nullptr, "the output opens");
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    RequireSize(width, height, report);
    // Every page the report says was written, each decoding whole.
    std::int32_t pages = 0;
    do {
        ++pages;
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
        for (std::uint32_t y = 0; y < height; ++y)
            Require(TIFFReadScanline(tiff, row.data(), y, 0) == 1, "the output decodes");
    } while (TIFFReadDirectory(tiff) == 1);
    Require(pages == (report.framesArePages ? report.framesWritten : 1), "the output holds every page written");
    TIFFClose(tiff);
}

void RequireReadableGif(const std::string& path, const PictureReport& report) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    Require(gif != nullptr, "the output opens");
    Require(DGifSlurp(gif) == GIF_OK, "the output decodes");
    Require(gif->ImageCount == report.framesWritten, "the output has every frame written");
    RequireSize(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight), report);
    DGifCloseFile(gif, &error);
}

void RequireWholeBmp(const Bytes& bmp, const PictureReport& report) {
    Require(bmp.size() >= 54 && bmp[0] == 'B' && bmp[1] == 'M', "the output is a BMP");
    const std::uint64_t stride = (3 * static_cast<std::uint64_t>(report.width) + 3) / 4 * 4;
    Require(bmp.size() == 54 + stride * static_cast<std::uint64_t>(report.height), "the BMP holds every row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = ScratchFolder();
    const std::string input = folder + "/in";
    const std::string output = folder + "/out";
    // TIFF's and HEIF's signatures hold zero bytes.
    static const std::string signature(QUORVEL_FUZZ_SIGNATURE, sizeof QUORVEL_FUZZ_SIGNATURE - 1);
    Bytes bytes(data, data + size);
    if (bytes.size() < signature.size() || std::memcmp(bytes.data(), signature.data(), signature.size()) != 0)
        bytes.insert(bytes.begin(), signature.begin(), signature.end());
    WriteBytes(input, bytes);
    unlink(output.c_str());
    PictureRequest request;
    const std::uint8_t last = size > 0 ? data[size - 1] : 0;
    request.crystallize.blockWidth = 1 + last % 16;
    request.crystallize.blockHeight = 1 + (last / 16) % 8;
    // Every other input has a region, which an EXIF orientation in it then places.
    if (size >= 2 && data[size - 2] % 2 == 1) {
        const std::uint8_t corner = data[size - 2];
        request.crystallize.hasRegion = true;
        request.crystallize.regionX = corner % 7 - 2;
        request.crystallize.regionY = corner / 7 % 5 - 1;
        request.crystallize.regionWidth = 1 + corner % 13;
        request.crystallize.regionHeight = 1 + corner % 11;
    }
    // Some take a list of rectangles and ellipses instead, with one of the paints.
    MosaicRegion regions[3];
    if (size >= 6 && data[size - 3] % 4 != 0) {
        const std::uint8_t pick = data[size - 3];
        constexpr RegionPaint kPaints[] = {RegionPaint::kMosaic, RegionPaint::kFill, RegionPaint::kSecure};
        request.regionCount = 1 + pick % 3;
        for (int i = 0; i < request.regionCount; ++i) {
            const std::uint8_t shape = data[size - 4 - i];
            regions[i] = {shape % 2 == 1 ? RegionShape::kEllipse : RegionShape::kRectangle, shape % 9 - 3,
                          shape / 9 % 7 - 2, 1 + shape % 17, 1 + shape / 3 % 13};
        }
        request.regions = regions;
        request.paint = kPaints[pick / 4 % 3];
        request.fill = {pick, last, 7};
    }
    constexpr MetadataKept kKept[] = {MetadataKept::kSafe, MetadataKept::kAll, MetadataKept::kNone};
    // A digit of that byte the regions do not read.
    if (size >= 3) request.metadata = kKept[data[size - 3] / 12 % 3];
    constexpr PictureFormat kFormats[] = {PictureFormat::kPng,  PictureFormat::kJpeg, PictureFormat::kWebp,
                                          PictureFormat::kTiff, PictureFormat::kGif,  PictureFormat::kBmp};
    // BMP to BMP is the library's pass but for a list of regions.
    const bool bmpInput = signature == "BM" && !NeedsRegionPass(request);
    request.output = kFormats[(last >> 5) % (bmpInput ? 5 : 6)];
    request.quality = 1 + last % 100;
    const PictureReport report = CrystallizePicture(input.c_str(), output.c_str(), request);
    const bool written = report.outcome == PictureOutcome::kApplied;
    if (written) {
        const Bytes made = ReadBytes(output);
        if (request.output == PictureFormat::kPng) RequireReadablePng(made, report);
        if (request.output == PictureFormat::kJpeg) RequireReadableJpeg(made, report);
        if (request.output == PictureFormat::kBmp) RequireWholeBmp(made, report);
        if (request.output == PictureFormat::kWebp) RequireReadableWebp(made, report);
        if (request.output == PictureFormat::kTiff) RequireReadableTiff(output, report);
        if (request.output == PictureFormat::kGif) RequireReadableGif(output, report);
    } else {
        Require(access(output.c_str(), F_OK) != 0, "a failed pass makes no output");
    }
    Require(FolderEntries(folder).size() == (written ? 2u : 1u), "nothing else is left");
    return 0;
}
