// SPDX-License-Identifier: MIT
// quorvel: the crystallize mosaic from the command line, for one picture or a folder of them.
//
// The command links the effect itself rather than the library, and reports what happened in its
// own words on standard error. It uses no C++ library: threads are pthreads and memory is
// malloc's, so it starts as fast as a C program, which matters when a script runs it per file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "batch.h"
#include "messages.h"
#include "options.h"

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
    if (!PlanJobs(options, &jobs, &error)) {
        if (error.message != Message::kNoMemory) return UsageError(error);
        PrintLine(stderr, error);
        return 1;
    }
    RunSettings settings;
    settings.crystallize = options.crystallize;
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
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto** paths = static_cast<const char**>(std::malloc(static_cast<std::size_t>(argc) * sizeof(char*)));
    if (paths == nullptr) {
        PrintLine(stderr, MakeLine(Message::kNoMemory, nullptr));
        return 1;
    }
    CommandOptions options;
    MessageLine error;
    const int status = ParseOptions(argc, argv, paths, &options, &error) ? Run(options) : UsageError(error);
    std::free(paths);
    return status;
}
