// SPDX-License-Identifier: MIT
// The codecs' libraries, loaded when a picture first needs them. Most runs of the command read and
// write BMP, and mapping libspng, zlib and libjpeg at every start cost about a fifth of a
// millisecond, a tenth of a 640 x 480 picture's whole run.
#ifndef QUORVEL_TOOLS_PICTURE_CODEC_LIBRARIES_H
#define QUORVEL_TOOLS_PICTURE_CODEC_LIBRARIES_H

#include <gif_lib.h>
#include <libheif/heif.h>
#include <libimagequant.h>
#include <spng.h>

#include <cstddef>
#include <cstdio>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

// zlib's, which the PNG writer deflates with, come through libspng's handle: libspng loads zlib.
// clang-format off
#define QUORVEL_SPNG_FUNCTIONS(X)                                                                      \
    X(spng_ctx_new) X(spng_ctx_free) X(spng_set_png_stream) X(spng_set_option) X(spng_set_crc_action) \
    X(spng_strerror) X(spng_get_ihdr) X(spng_set_ihdr) X(spng_get_trns) X(spng_decoded_image_size)    \
    X(spng_decode_image) X(spng_decode_row) X(spng_decode_chunks) X(spng_encode_row)                  \
    X(spng_encode_image) X(spng_encode_chunks) X(spng_get_text) X(spng_set_text) X(spng_get_iccp)     \
    X(spng_set_iccp) X(spng_get_exif) X(spng_set_exif) X(spng_get_time) X(spng_set_time)              \
    X(spng_get_srgb) X(spng_set_srgb) X(spng_get_sbit) X(spng_set_sbit) X(spng_get_phys)              \
    X(spng_set_phys) X(spng_get_gama_int) X(spng_set_gama_int) X(spng_get_chrm_int)                   \
    X(spng_set_chrm_int) X(spng_set_chunk_limits) X(spng_get_plte) X(spng_set_png_buffer)            \
    X(deflateInit2_) X(deflate) X(deflateEnd) X(deflateReset) X(deflateSetDictionary) X(deflateBound) \
    X(deflateParams) X(adler32) X(adler32_combine) X(crc32)

#define QUORVEL_JPEG_FUNCTIONS(X)                                                                      \
    X(jpeg_std_error) X(jpeg_CreateDecompress) X(jpeg_CreateCompress) X(jpeg_destroy_decompress)      \
    X(jpeg_destroy_compress) X(jpeg_save_markers) X(jpeg_read_header) X(jpeg_start_decompress)        \
    X(jpeg_read_scanlines) X(jpeg_finish_decompress) X(jpeg_read_icc_profile)                         \
    X(jpeg_resync_to_restart) X(jpeg_set_defaults) X(jpeg_set_quality) X(jpeg_start_compress)         \
    X(jpeg_write_scanlines) X(jpeg_write_marker) X(jpeg_write_icc_profile) X(jpeg_finish_compress)      \
    X(jpeg_read_coefficients) X(jpeg_copy_critical_parameters) X(jpeg_write_coefficients)              \
    X(jpeg_simple_progression) X(jpeg_alloc_huff_table)

// WebP comes in three libraries: the codec, the reader of its RIFF chunks and their writer.
#define QUORVEL_WEBP_FUNCTIONS(X)                                                                      \
    X(WebPGetFeaturesInternal) X(WebPInitDecoderConfigInternal) X(WebPDecode) X(WebPConfigInitInternal) \
    X(WebPValidateConfig) X(WebPPictureInitInternal) X(WebPPictureImportRGB) X(WebPPictureImportRGBA)   \
    X(WebPPictureFree) X(WebPEncode) X(WebPMemoryWriterInit) X(WebPMemoryWriterClear) X(WebPMemoryWrite) \
    X(WebPFree)

#define QUORVEL_WEBP_DEMUX_FUNCTIONS(X)                                                                \
    X(WebPDemuxInternal) X(WebPDemuxDelete) X(WebPDemuxGetI) X(WebPDemuxGetChunk)                      \
    X(WebPDemuxReleaseChunkIterator) X(WebPDemuxGetFrame) X(WebPDemuxNextFrame) X(WebPDemuxReleaseIterator) \
    X(WebPAnimDecoderOptionsInitInternal) X(WebPAnimDecoderNewInternal) X(WebPAnimDecoderGetInfo)        \
    X(WebPAnimDecoderGetNext) X(WebPAnimDecoderDelete)

#define QUORVEL_WEBP_MUX_FUNCTIONS(X)                                                                  \
    X(WebPMuxCreateInternal) X(WebPMuxDelete) X(WebPMuxSetChunk) X(WebPMuxAssemble)                    \
    X(WebPAnimEncoderOptionsInitInternal) X(WebPAnimEncoderNewInternal) X(WebPAnimEncoderAdd)          \
    X(WebPAnimEncoderAssemble) X(WebPAnimEncoderGetError) X(WebPAnimEncoderDelete)

#define QUORVEL_TIFF_FUNCTIONS(X)                                                                      \
    X(TIFFClientOpenExt) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree)                                \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFOpenOptionsSetErrorHandlerExtR)                       \
    X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFSetErrorHandler) X(TIFFSetWarningHandler)            \
    X(TIFFClose) X(TIFFFlush) X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFSetField)                 \
    X(TIFFNumberOfDirectories) X(TIFFIsTiled) X(TIFFComputeStrip) X(TIFFReadEncodedStrip)              \
    X(TIFFReadTile) X(TIFFWriteScanline) X(TIFFReadDirectory) X(TIFFSetDirectory)                      \
    X(TIFFWriteDirectory) X(TIFFNumberOfStrips) X(TIFFGetStrileOffset) X(TIFFGetStrileByteCount)

#define QUORVEL_GIF_FUNCTIONS(X)                                                                       \
    X(DGifOpen) X(DGifCloseFile) X(DGifGetRecordType) X(DGifGetImageDesc) X(DGifGetLine)              \
    X(DGifGetExtension) X(DGifGetExtensionNext) X(DGifGetCode) X(DGifGetCodeNext) X(DGifExtensionToGCB) \
    X(EGifOpen) X(EGifCloseFile) X(EGifSetGifVersion) X(EGifPutScreenDesc) X(EGifPutImageDesc)         \
    X(EGifPutLine) X(EGifPutExtension) X(EGifPutExtensionLeader) X(EGifPutExtensionBlock)               \
    X(EGifPutExtensionTrailer) X(EGifGCBToExtension) X(GifMakeMapObject) X(GifFreeMapObject)           \
    X(GifErrorString)

#define QUORVEL_HEIF_FUNCTIONS(X)                                                                      \
    X(heif_init) X(heif_context_alloc) X(heif_context_free) X(heif_context_set_maximum_image_size_limit)  \
    X(heif_context_read_from_memory_without_copy) X(heif_context_get_primary_image_handle)             \
    X(heif_image_handle_release) X(heif_image_handle_get_width) X(heif_image_handle_get_height)        \
    X(heif_image_handle_has_alpha_channel) X(heif_image_handle_get_list_of_metadata_block_IDs)         \
    X(heif_image_handle_get_metadata_size) X(heif_image_handle_get_metadata)                           \
    X(heif_image_handle_get_color_profile_type) X(heif_image_handle_get_raw_color_profile_size)        \
    X(heif_image_handle_get_raw_color_profile) X(heif_decoding_options_alloc)                          \
    X(heif_decoding_options_free) X(heif_decode_image) X(heif_image_get_primary_width)                 \
    X(heif_image_get_primary_height) X(heif_image_get_bits_per_pixel) X(heif_image_get_plane_readonly) \
    X(heif_image_release) X(heif_have_encoder_for_format) X(heif_context_get_encoder_for_format)       \
    X(heif_encoder_release) X(heif_encoder_set_lossy_quality) X(heif_image_create) X(heif_image_add_plane) \
    X(heif_image_get_plane) X(heif_image_set_raw_color_profile) X(heif_encoding_options_alloc)         \
    X(heif_encoding_options_free) X(heif_context_encode_image) X(heif_context_add_exif_metadata)       \
    X(heif_context_write)

// Only a GIF output of more than 256 colours needs libimagequant.
#define QUORVEL_IMAGEQUANT_FUNCTIONS(X)                                                                \
    X(liq_attr_create) X(liq_attr_destroy) X(liq_set_max_colors) X(liq_set_speed) X(liq_image_create_rgba)              \
    X(liq_image_destroy) X(liq_image_quantize) X(liq_set_dithering_level) X(liq_write_remapped_image)  \
    X(liq_get_palette) X(liq_result_destroy) X(liq_histogram_create) X(liq_histogram_add_colors)       \
    X(liq_histogram_add_fixed_color) X(liq_histogram_quantize) X(liq_histogram_destroy)
// clang-format on

#define QUORVEL_CODEC_MEMBER(name) decltype(&::name) name;

struct SpngLibrary {
    QUORVEL_SPNG_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

struct JpegLibrary {
    QUORVEL_JPEG_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

struct WebpLibrary {
    QUORVEL_WEBP_FUNCTIONS(QUORVEL_CODEC_MEMBER)
    QUORVEL_WEBP_DEMUX_FUNCTIONS(QUORVEL_CODEC_MEMBER)
    QUORVEL_WEBP_MUX_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

struct TiffLibrary {
    QUORVEL_TIFF_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

struct GifLibrary {
    QUORVEL_GIF_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

struct HeifLibrary {
    QUORVEL_HEIF_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

struct ImagequantLibrary {
    QUORVEL_IMAGEQUANT_FUNCTIONS(QUORVEL_CODEC_MEMBER)
};

#undef QUORVEL_CODEC_MEMBER

// The libraries' names as the build found them.
extern const char* const kSpngLibraryName;
extern const char* const kJpegLibraryName;
extern const char* const kWebpLibraryName;
extern const char* const kWebpDemuxLibraryName;
extern const char* const kWebpMuxLibraryName;
extern const char* const kTiffLibraryName;
extern const char* const kGifLibraryName;
extern const char* const kImagequantLibraryName;
extern const char* const kHeifLibraryName;

// Loads the library the first time, from any thread; false where it cannot be loaded or lacks a
// function, with the system's words for why in reason (reasonBytes long, cut to fit).
bool LoadSpng(char* reason, std::size_t reasonBytes);
bool LoadJpeg(char* reason, std::size_t reasonBytes);
// All three of WebP's libraries, or none.
bool LoadWebp(char* reason, std::size_t reasonBytes);
// libtiff's own handlers, which print to standard error, are silenced once it is loaded.
bool LoadTiff(char* reason, std::size_t reasonBytes);
bool LoadGif(char* reason, std::size_t reasonBytes);
bool LoadImagequant(char* reason, std::size_t reasonBytes);
// libheif, initialised once for the process, its codec plugins with it.
bool LoadHeif(char* reason, std::size_t reasonBytes);

// The functions, once LoadSpng, LoadJpeg, LoadWebp, LoadTiff, LoadGif, LoadImagequant or LoadHeif
// has returned true.
const SpngLibrary& Spng();
const JpegLibrary& Jpeg();
const WebpLibrary& Webp();
const TiffLibrary& Tiff();
const GifLibrary& Gif();
const ImagequantLibrary& Imagequant();
const HeifLibrary& Heif();

#endif
