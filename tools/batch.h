// SPDX-License-Identifier: MIT
// Jobs and runs of them. A job is one input and one output, crystallized by the picture layer; a
// run is a list of jobs over a number of threads, each failure reported as it comes while the rest
// go on.
#ifndef QUORVEL_TOOLS_BATCH_H
#define QUORVEL_TOOLS_BATCH_H

#include <cstddef>
#include <cstdint>

#include "formats.h"
#include "messages.h"
#include "mosaic_placement.h"
#include "options.h"

struct Job {
    const char* input;   // as given; "-" reads standard input
    const char* output;  // as given, or made from the output folder; "-" writes standard output
};

struct RunSettings {
    CrystallizeSettings crystallize;
    PictureFormat format = PictureFormat::kBmp;
    bool formatGiven = false;  // otherwise the output's extension tells, or the input's format
    int quality = kDefaultJpegQuality;
    bool qualityGiven = false;
    PictureColour background = kWhite;
    // More than one plain rectangle of mosaic: the regions in order, and how they are painted.
    const MosaicRegion* regions = nullptr;
    std::int32_t regionCount = 0;
    RegionPaint paint = RegionPaint::kMosaic;
    PictureColour fill = kWhite;
    MetadataKept metadata = MetadataKept::kSafe;
    Verbosity verbosity = Verbosity::kNormal;
    std::size_t threads = 1;         // at most this many jobs at once
    std::size_t pictureThreads = 1;  // and this many threads for a picture's encoder
    bool batch = false;              // the jobs write into an output folder
    bool terminal = false;           // standard error is a terminal, which gets a progress line
    // The command started with standard input or output closed (and put /dev/null there, so
    // that no file it opens takes their place).
    bool inputClosed = false;
    bool outputClosed = false;
};

// The jobs the options ask for: one, or one per input into the output folder under the input's
// own name; with -f, the name takes the format's extension (x.png as x.jpg). *jobs comes from
// malloc, with the names it makes, and is freed with free. False, with error saying why, for two
// inputs that would be written to the same name, or a renamed output that is an input's file.
bool PlanJobs(const CommandOptions& options, Job** jobs, MessageLine* error);

// Runs one job and says what happened to it, without printing; it was written when the line's
// message is kWritten. systemError, where given, gets the error of a failed open, read, write or
// commit, or 0.
MessageLine RunJob(const Job& job, const RunSettings& settings, int* systemError = nullptr);

// Runs every job, reports on standard error as settings ask, and returns how many failed. A
// batch redraws a progress line at most 10 times a second when standard error is a terminal, and
// closes with a summary line there, with -v, or when anything failed.
std::size_t RunJobs(const Job* jobs, std::size_t count, const RunSettings& settings);

// Processors this process may run on, at least 1.
std::size_t ProcessorCount();

#endif
