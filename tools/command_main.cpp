// SPDX-License-Identifier: MIT
// quorvel: the crystallize mosaic from the command line, for one picture or a folder of them.
//
// The command links the effect itself rather than the library, and reports what happened in its
// own words on standard error. It uses no C++ library: threads are pthreads and memory is
// malloc's, so it starts as fast as a C program, which matters when a script runs it per file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "batch.h"
#include "messages.h"
#include "options.h"
#include "regions.h"

namespace {

// A missing output folder is reported once, not once for every picture that would go there.
bool FolderUsable(const char* folder, Verbosity verbosity) {
    struct stat info;
    Message problem = Message::kWritten;
    if (stat(folder, &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) problem = Message::kFolderMissing;
    } else if (!S_ISDIR(info.st_mode)) {
        problem = Message::kFolderNotFolder;
    }
    if (problem == Message::kWritten) return true;
    if (verbosity != Verbosity::kQuiet) PrintLine(stderr, MakeLine(problem, folder));
    return false;
}

// One plain rectangle of mosaic is crystallize's region, for the library's pass; anything more is
// a list. A single region is crystallize's as well, for the line that says it missed the picture.
void SetRegions(const MosaicRegion* regions, std::int32_t count, const CommandOptions& options, RunSettings* settings) {
    CrystallizeSettings& crystallize = settings->crystallize;
    crystallize.hasRegion = count == 1;
    if (count == 1) {
        crystallize.regionX = regions[0].x;
        crystallize.regionY = regions[0].y;
        crystallize.regionWidth = regions[0].width;
        crystallize.regionHeight = regions[0].height;
    }
    settings->paint = options.paint;
    settings->fill = options.fill;
    const bool plain = count == 0 || (count == 1 && regions[0].shape == RegionShape::kRectangle);
    if (plain && options.paint == RegionPaint::kMosaic) return;
    crystallize.hasRegion = false;
    settings->regions = regions;
    settings->regionCount = count;
}

int UsageError(const MessageLine& error) {
    PrintLine(stderr, error);
    PrintUsageHint(stderr);
    return 2;
}

int Run(const CommandOptions& options) {
    if (options.action == CommandAction::kHelp) {
        PrintHelp(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.action == CommandAction::kVersion) {
        std::puts("quorvel " QUORVEL_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.outputFolder != nullptr && !FolderUsable(options.outputFolder, options.verbosity)) return 1;
    Job* jobs = nullptr;
    MessageLine error;
    MosaicRegion* regions = nullptr;
    std::int32_t regionCount = 0;
    if (!GatherRegions(options, stdin, &regions, &regionCount, &error)) {
        if (error.message != Message::kNoMemory) return UsageError(error);
        PrintLine(stderr, error);
        return 1;
    }
    if (!PlanJobs(options, &jobs, &error)) {
        std::free(regions);
        if (error.message != Message::kNoMemory) return UsageError(error);
        PrintLine(stderr, error);
        return 1;
    }
    RunSettings settings;
    settings.crystallize = options.crystallize;
    SetRegions(regions, regionCount, options, &settings);
    settings.format = options.format;
    settings.formatGiven = options.formatGiven;
    settings.quality = options.quality;
    settings.background = options.background;
    settings.metadata = options.metadata;
    settings.verbosity = options.verbosity;
    settings.threads = options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : ProcessorCount();
    settings.batch = options.outputFolder != nullptr;
    settings.terminal = isatty(STDERR_FILENO) != 0;
    const std::size_t count = settings.batch ? static_cast<std::size_t>(options.pathCount) : 1;
    const std::size_t failed = RunJobs(jobs, count, settings);
    std::free(jobs);
    std::free(regions);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Past the file size limit a write then fails with EFBIG, which fails its picture alone,
    // rather than the signal ending the whole batch and leaving its temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);
    auto** paths = static_cast<const char**>(std::malloc(static_cast<std::size_t>(argc) * sizeof(char*)));
    auto* regions = static_cast<RegionArgument*>(std::malloc(static_cast<std::size_t>(argc) * sizeof(RegionArgument)));
    if (paths == nullptr || regions == nullptr) {
        std::free(paths);
        std::free(regions);
        PrintLine(stderr, MakeLine(Message::kNoMemory, nullptr));
        return 1;
    }
    CommandOptions options;
    MessageLine error;
    const int status = ParseOptions(argc, argv, paths, regions, &options, &error) ? Run(options) : UsageError(error);
    std::free(paths);
    std::free(regions);
    return status;
}
