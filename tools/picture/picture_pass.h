// SPDX-License-Identifier: MIT
// The pass between formats, for every pairing but BMP to BMP: the input read a band of block rows
// at a time, the band mosaicked by the sample filter, turned into the output's samples and written
// through the effect's file layer, so that the output appears complete or not at all.
#ifndef QUORVEL_TOOLS_PICTURE_PICTURE_PASS_H
#define QUORVEL_TOOLS_PICTURE_PICTURE_PASS_H

#include "picture.h"

// Mosaics the picture in source, whose first bytes are read and whose format is report->input (one
// the command reads), into outputPath in report->output, filling report. source's file is closed
// in every case, before the output is put in place. watch may be null.
void PassBetweenFormats(ByteSource* source, const PathChar* outputPath, const PictureRequest& request,
                        const RowWatch* watch, PictureReport* report);

#endif
