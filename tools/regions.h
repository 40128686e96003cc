// SPDX-License-Identifier: MIT
// The regions the command is given: -r and -e, and the lines of --regions files, in the order
// they come on the command line.
#ifndef QUORVEL_TOOLS_REGIONS_H
#define QUORVEL_TOOLS_REGIONS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "messages.h"
#include "options.h"
#include "picture.h"

// Reads one line of a regions file: X,Y,W,H or ellipse X,Y,W,H, with spaces or tabs around the
// words and an optional # comment. Returns 1 with region set, 0 for a line with no region (blank
// or a comment alone), -1 for a line that is not a region. text holds length bytes, without the
// line's end.
int ReadRegionLine(const char* text, std::size_t length, MosaicRegion* region);

// Every region of options, the files read; *regions comes from malloc (null for none) and is
// freed with free. False, with error saying why, for a file that cannot be read, holds a line
// that is not a region, or holds none; stdin is what "-" reads.
bool GatherRegions(const CommandOptions& options, std::FILE* stdinStream, MosaicRegion** regions, std::int32_t* count,
                   MessageLine* error);

#endif
