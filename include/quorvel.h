/* SPDX-License-Identifier: MIT */
/*
 * quorvel.h: the crystallize mosaic, as one call.
 *
 *   int result = ROZOzivode(u"photo.bmp", u"mosaic.bmp");    (L"photo.bmp" ... on Windows)
 *
 * ROZOzivode reads an uncompressed 24-bit BMP file, paints every 10 x 10 block of its pixels with
 * the block's mean colour (each channel's mean, truncated) and writes the result. The block grid
 * starts at the first pixel stored in the file; blocks along the far edges are clipped to the
 * image and averaged over the pixels they hold.
 *
 * Paths are null-terminated UTF-16 strings (QuorvelChar: wchar_t on Windows, char16_t elsewhere).
 * On Windows they are opened with the wide file API, so every name works. On Linux they are
 * converted to UTF-8 file names; a path holding an unpaired surrogate, or longer than the
 * system's path limit, cannot be opened.
 *
 * Results and the line written to standard output (one per call, written whole and flushed
 * before the call returns):
 *
 *   999  "Crystallize effect applied and saved to output.bmp"   (whatever the output's name)
 *     1  "Failed to open input file."        null, empty or unopenable input path
 *     1  "Failed to read input file."        shorter than a header, shorter than its header
 *                                            claims, or a read error
 *     1  "Input file is not an uncompressed 24-bit BMP."
 *                                            not "BM"; info header under 40 bytes; bit count
 *                                            not 24; compressed; width or height -2^31; pixel
 *                                            array over 4 GiB - 1; pixels inside the headers
 *     1  "Failed to open output file."       null or empty path, a folder, a missing folder
 *     1  "Failed to write output file."      full disk, I/O error, failed close or rename
 *     1  "Not enough memory."
 *
 * The output is the input byte for byte except for the image-size field (biSizeImage, set to the
 * pixel array's size) and the pixels: colour tables, longer info headers, row padding and data
 * after the pixel array are kept. The output is written to a temporary file beside it and renamed
 * into place when complete, so a failed call leaves an existing output as it was, and the input
 * and the output may be the same file. A replaced file keeps its permission bits; a symbolic link
 * keeps pointing where it did. A target that is not a regular file (a device, a FIFO) is written
 * directly. On Windows a read-only target is refused and a replaced file keeps its attributes.
 *
 * The call keeps no state and starts no threads; calls on different files may run on several
 * threads at once. It allocates a few rows of the image, never the whole picture.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#ifndef __cplusplus
#ifdef _WIN32
#include <stddef.h>
#else
#include <uchar.h>
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
typedef wchar_t QuorvelChar;
#else
typedef char16_t QuorvelChar;
#endif

#if defined(__GNUC__) && !defined(_WIN32)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

/* Results of ROZOzivode. */
#define QUORVEL_APPLIED 999
#define QUORVEL_FAILED 1

/* The name is the hosts' contract: they look the export up by it (and, on Windows, by ordinal 1). */
QUORVEL_API int ROZOzivode(const QuorvelChar* inputPath, const QuorvelChar* outputPath);

#ifdef __cplusplus
}
#endif

#endif
