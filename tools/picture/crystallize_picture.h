// SPDX-License-Identifier: MIT
// The command's one way into its pictures: the input opened once and its format told once, from
// its first bytes; from there a BMP written as BMP goes to the library's own pass, byte for byte,
// and everything else to the pass between formats.
#ifndef QUORVEL_TOOLS_PICTURE_CRYSTALLIZE_PICTURE_H
#define QUORVEL_TOOLS_PICTURE_CRYSTALLIZE_PICTURE_H

#include "picture.h"

// Reads the picture at inputPath, BMP, PNG or JPEG as its first bytes say, mosaics it and writes
// it to outputPath in request's format (or the input's own, with followInput). What goes from one
// format to another:
//   - to PNG, the samples as they are (16-bit stays 16-bit, alpha stays);
//   - to JPEG and BMP, 8-bit samples (16-bit rounded), grey kept grey in JPEG and spread over the
//     three colours in BMP, alpha left out;
//   - an ICC profile and EXIF between PNG and JPEG; within one format all its metadata.
// Paths are the system's own bytes. watch, which may be null, sees the rows of the pass between
// formats.
PictureReport CrystallizePicture(const PathChar* inputPath, const PathChar* outputPath, const PictureRequest& request,
                                 const RowWatch* watch = nullptr);

#endif
