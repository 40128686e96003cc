// SPDX-License-Identifier: MIT
// quorvel: the crystallize mosaic from the command line, for one picture or a folder of them.
//
// The command links the effect itself rather than the library, and reports what happened in its
// own words on standard error. It uses no C++ library: threads are pthreads and memory is
// malloc's, so it starts as fast as a C program, which matters when a script runs it per file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "heif_format.h"
#include "messages.h"
#include "options.h"
#include "regions.h"
#include "signals.h"

namespace {

// A missing output folder is wrong usage, reported once before any job, not once for every
// picture that would go there.
bool FolderUsable(const char* folder, MessageLine* error) {
    struct stat info;
    Message problem = Message::kWritten;
    if (stat(folder, &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) problem = Message::kFolderMissing;
    } else if (!S_ISDIR(info.st_mode)) {
        problem = Message::kFolderNotFolder;
    }
    if (problem == Message::kWritten) return true;
    *error = MakeLine(problem, folder);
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

// Which of standard input and output the command started without. /dev/null takes the place of
// each closed one (of standard error too), as coreutils do, so that no file opened later lands
// there: a picture written into descriptor 1, or a message into a picture.
struct ClosedStreams {
    bool input = false;
    bool output = false;
};

ClosedStreams ReopenClosedStreams() {
    bool closed[3] = {};
    // In order: each open takes the lowest free descriptor, the one just found closed.
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        closed[descriptor] = true;
        const int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) close(opened);
    }
    return {closed[0], closed[1]};
}

// As coreutils do: text that did not reach standard output is said to have failed, and why.
int FlushedStatus(bool outputClosed) {
    if (!outputClosed && std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    MessageLine line = MakeLine(Message::kWriteError, nullptr);
    SetText(&line, 0, std::strerror(outputClosed ? EBADF : errno));
    PrintLine(stderr, line);
    return 1;
}

int Run(const CommandOptions& options, const ClosedStreams& closed) {
    if (options.action == CommandAction::kHelp) {
        PrintHelp(stdout);
        // What libheif can encode differs from machine to machine.
        const bool heic = HeifCanWrite(PictureFormat::kHeic);
        const bool avif = HeifCanWrite(PictureFormat::kAvif);
        std::printf("\nOn this machine libheif writes %s.\n", heic && avif ? "HEIC and AVIF"
                                                              : heic       ? "HEIC, not AVIF"
                                                              : avif       ? "AVIF, not HEIC"
                                                                           : "neither HEIC nor AVIF");
        return FlushedStatus(closed.output);
    }
    if (options.action == CommandAction::kVersion) {
        std::puts("quorvel " QUORVEL_VERSION);
        return FlushedStatus(closed.output);
    }
    MessageLine error;
    if (options.outputFolder != nullptr && !FolderUsable(options.outputFolder, &error)) return UsageError(error);
    Job* jobs = nullptr;
    // Regions to be read from a standard input that is closed: /dev/null would hold none.
    for (int i = 0; closed.input && i < options.regionArgumentCount; ++i) {
        const char* file = options.regionArguments[i].file;
        if (file != nullptr && std::strcmp(file, "-") == 0)
            return UsageError(MakeLine(Message::kStreamClosed, "standard input"));
    }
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
    settings.qualityGiven = options.qualityGiven;
    settings.background = options.background;
    settings.metadata = options.metadata;
    settings.verbosity = options.verbosity;
    settings.threads = options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : ProcessorCount();
    settings.batch = options.outputFolder != nullptr;
    settings.terminal = isatty(STDERR_FILENO) != 0;
    settings.inputClosed = closed.input;
    settings.outputClosed = closed.output;
    const std::size_t count = settings.batch ? static_cast<std::size_t>(options.pathCount) : 1;
    RemoveTemporaryFilesOnSignals();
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
    const ClosedStreams closed = ReopenClosedStreams();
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
    const int status =
        ParseOptions(argc, argv, paths, regions, &options, &error) ? Run(options, closed) : UsageError(error);
    std::free(paths);
    std::free(regions);
    return status;
}
