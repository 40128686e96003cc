// SPDX-License-Identifier: MIT
// The command's arguments as one plain record, and every way of giving them wrongly, found before
// any file is touched.
#ifndef QUORVEL_TOOLS_OPTIONS_H
#define QUORVEL_TOOLS_OPTIONS_H

#include <cstddef>
#include <cstdio>

#include "formats.h"
#include "messages.h"
#include "metadata.h"
#include "mosaic_placement.h"
#include "picture.h"

enum class CommandAction { kRun, kHelp, kVersion };

enum class Verbosity { kQuiet, kNormal, kVerbose };

// A region option as given, in order: -r and -e with their rectangle read, --regions with its file.
struct RegionArgument {
    MosaicRegion region;
    const char* file;  // for --regions; null for -r and -e
};

struct CommandOptions {
    CommandAction action = CommandAction::kRun;
    CrystallizeSettings crystallize;     // block sides and region
    const char* outputFolder = nullptr;  // -o: every path is an input, written into this folder
    int jobs = 0;                        // pictures at once; 0 for one per processor
    PictureFormat format = PictureFormat::kBmp;
    bool formatGiven = false;  // -f; otherwise the output's extension or the input's format
    int quality = kDefaultJpegQuality;
    bool qualityGiven = false;                    // -Q
    PictureColour background = kWhite;            // -B: what alpha is put over where the output has none
    MetadataKept metadata = MetadataKept::kSafe;  // --keep-metadata, --strip
    Verbosity verbosity = Verbosity::kNormal;
    const char** paths = nullptr;  // the arguments that are not options, in order
    int pathCount = 0;
    RegionArgument* regionArguments = nullptr;  // -r, -e and --regions, in order
    int regionArgumentCount = 0;
    RegionPaint paint = RegionPaint::kMosaic;  // --fill or --secure
    PictureColour fill = kWhite;
};

enum class OptionId {
    kBlock,
    kRegion,
    kEllipse,
    kRegionsFile,
    kFill,
    kSecure,
    kOutputFolder,
    kJobs,
    kFormat,
    kQuality,
    kBackground,
    kKeepMetadata,
    kStrip,
    kVerbose,
    kQuiet,
    kHelp,
    kVersion,
};

struct OptionEntry {
    OptionId id;
    char letter;            // 0 for an option that has only its long form
    const char* shortForm;  // "-b", or null
    const char* longForm;   // "--block"
    const char* valueName;  // null for an option that takes no value
    const char* help;
};

// Every option, in the order --help lists them.
extern const OptionEntry kOptionTable[];
extern const std::size_t kOptionCount;

// The largest -j: far more than any machine has processors, few enough to start at once.
constexpr int kMostJobs = 1024;

// Reads arguments[1, count) into options; paths and regions must have room for count entries, and
// the options point into them and into arguments. -h and -V end the reading where they stand. False,
// with error saying why, for wrong usage.
bool ParseOptions(int count, const char* const* arguments, const char** paths, RegionArgument* regions,
                  CommandOptions* options, MessageLine* error);

// The whole help, for -h.
void PrintHelp(std::FILE* stream);

// The two forms of the command and where to learn more, after a usage error.
void PrintUsageHint(std::FILE* stream);

#endif
