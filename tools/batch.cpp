// SPDX-License-Identifier: MIT
#include "batch.h"

#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crystallize_picture.h"

namespace {

constexpr const char* kStandardInput = "standard input";
constexpr const char* kStandardOutput = "standard output";

// A file's own name: what follows the last slash, trailing slashes aside.
const char* BaseName(const char* path, std::size_t* length) {
    std::size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    *length = end - start;
    return path + start;
}

struct NamedInput {
    const char* name;
    std::size_t length;
    std::size_t position;  // among the inputs, so that the earlier of two is named first
};

int CompareNames(const NamedInput& first, const NamedInput& second) {
    const int common =
        std::memcmp(first.name, second.name, first.length < second.length ? first.length : second.length);
    if (common != 0) return common;
    return first.length < second.length ? -1 : first.length > second.length ? 1 : 0;
}

int CompareInputs(const void* a, const void* b) {
    const auto& first = *static_cast<const NamedInput*>(a);
    const auto& second = *static_cast<const NamedInput*>(b);
    const int names = CompareNames(first, second);
    if (names != 0) return names;
    return first.position < second.position ? -1 : 1;
}

// Two inputs of a batch whose outputs would have the same name, one replacing the other.
bool FindSameNames(const CommandOptions& options, MessageLine* error) {
    const auto count = static_cast<std::size_t>(options.pathCount);
    auto* names = static_cast<NamedInput*>(std::malloc(count * sizeof(NamedInput)));
    if (names == nullptr) return false;
    for (std::size_t i = 0; i < count; ++i) {
        names[i].name = BaseName(options.paths[i], &names[i].length);
        names[i].position = i;
    }
    std::qsort(names, count, sizeof(NamedInput), CompareInputs);
    bool found = false;
    for (std::size_t i = 1; i < count && !found; ++i) {
        if (CompareNames(names[i - 1], names[i]) == 0) {
            *error = MakeLine(Message::kSameOutput, nullptr);
            error->arguments[0] = options.paths[names[i - 1].position];
            error->arguments[1] = options.paths[names[i].position];
            found = true;
        }
    }
    std::free(names);
    return found;
}

// The state the threads of a run share, under lock.
struct Run {
    const Job* jobs;
    std::size_t count;
    const RunSettings* settings;
    pthread_mutex_t lock;
    std::size_t next;
    std::size_t done;
    std::size_t failed;
    bool progress;       // a progress line is kept on standard error
    bool progressShown;  // and is there now
    timespec lastDraw;
};

constexpr long kRedrawNanoseconds = 100000000;

constexpr std::size_t kJobStackBytes = 1 << 20;

bool RedrawDue(Run* run) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long elapsed =
        (now.tv_sec - run->lastDraw.tv_sec) * 1000000000LL + (now.tv_nsec - run->lastDraw.tv_nsec);
    if (elapsed < kRedrawNanoseconds) return false;
    run->lastDraw = now;
    return true;
}

// Erases the progress line, so that a message takes its place.
void ClearProgress(Run* run) {
    if (!run->progressShown) return;
    std::fputs("\r\033[K", stderr);
    run->progressShown = false;
}

void DrawProgress(Run* run) {
    MessageLine line = MakeLine(Message::kProgress, nullptr);
    SetNumber(&line, 0, static_cast<long long>(run->done));
    SetNumber(&line, 1, static_cast<long long>(run->count));
    SetNumber(&line, 2, static_cast<long long>(run->failed));
    char text[256];
    const std::size_t length = FormatLine(line, text, sizeof text);
    // The line is rewritten in place, so it ends without a newline.
    std::fprintf(stderr, "\r%.*s\033[K", static_cast<int>(length - 1), text);
    run->progressShown = true;
}

void Record(Run* run, const MessageLine& line) {
    const bool written = IsWritten(line.message);
    const Verbosity verbosity = run->settings->verbosity;
    pthread_mutex_lock(&run->lock);
    ++run->done;
    if (!written) ++run->failed;
    if (written ? verbosity == Verbosity::kVerbose : verbosity != Verbosity::kQuiet) {
        ClearProgress(run);
        PrintLine(stderr, line);
    }
    if (run->progress && RedrawDue(run)) DrawProgress(run);
    pthread_mutex_unlock(&run->lock);
}

void* Work(void* shared) {
    auto* run = static_cast<Run*>(shared);
    for (;;) {
        pthread_mutex_lock(&run->lock);
        const std::size_t index = run->next++;
        pthread_mutex_unlock(&run->lock);
        if (index >= run->count) return nullptr;
        Record(run, RunJob(run->jobs[index], *run->settings));
    }
}

void PrintSummary(const Run& run) {
    MessageLine line = MakeLine(run.failed > 0 ? Message::kSummaryFailed : Message::kSummary, nullptr);
    SetNumber(&line, 0, static_cast<long long>(run.done - run.failed));
    SetNumber(&line, 1, static_cast<long long>(run.count));
    SetNumber(&line, 2, static_cast<long long>(run.failed));
    PrintLine(stderr, line);
}

// The format the output is written in: -f, or else its extension. False when neither tells, and
// the output follows the input's format.
bool OutputFormat(const Job& job, const RunSettings& settings, PictureFormat* format) {
    *format = settings.format;
    if (settings.formatGiven) return true;
    const char* dot = std::strrchr(job.output, '.');
    if (dot == nullptr || std::strchr(dot, '/') != nullptr) return false;
    for (const FormatName& name : kFormatNames) {
        if (strcasecmp(dot + 1, name.name) == 0 ||
            (name.extension != nullptr && strcasecmp(dot + 1, name.extension) == 0)) {
            *format = name.format;
            return true;
        }
    }
    return false;
}

}  // namespace

bool PlanJobs(const CommandOptions& options, Job** jobs, MessageLine* error) {
    *jobs = nullptr;
    const char* folder = options.outputFolder;
    if (folder == nullptr) {
        *jobs = static_cast<Job*>(std::malloc(sizeof(Job)));
        if (*jobs == nullptr) {
            *error = MakeLine(Message::kNoMemory, options.paths[0]);
            return false;
        }
        **jobs = {options.paths[0], options.paths[1]};
        return true;
    }
    if (FindSameNames(options, error)) return false;
    // One allocation: the jobs, then the output names they point to.
    const auto count = static_cast<std::size_t>(options.pathCount);
    const std::size_t folderLength = std::strlen(folder);
    const bool slash = folderLength > 0 && folder[folderLength - 1] == '/';
    std::size_t bytes = count * sizeof(Job);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        BaseName(options.paths[i], &length);
        bytes += folderLength + 1 + length + 1;
    }
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) {
        *error = MakeLine(Message::kNoMemory, folder);
        return false;
    }
    *jobs = reinterpret_cast<Job*>(block);
    char* names = block + count * sizeof(Job);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        const char* name = BaseName(options.paths[i], &length);
        (*jobs)[i] = {options.paths[i], names};
        std::memcpy(names, folder, folderLength);
        names += folderLength;
        if (!slash) *names++ = '/';
        std::memcpy(names, name, length);
        names += length;
        *names++ = 0;
    }
    return true;
}

MessageLine RunJob(const Job& job, const RunSettings& settings) {
    const bool fromStandardInput = std::strcmp(job.input, "-") == 0;
    const bool toStandardOutput = std::strcmp(job.output, "-") == 0;
    const char* inputName = fromStandardInput ? kStandardInput : job.input;
    const char* outputName = toStandardOutput ? kStandardOutput : job.output;
    // As compressors do: a picture is no use on a terminal, nor can one be typed into it.
    if (toStandardOutput && isatty(STDOUT_FILENO)) return MakeLine(Message::kStdoutIsTerminal, outputName);
    if (fromStandardInput && isatty(STDIN_FILENO)) return MakeLine(Message::kStdinIsTerminal, inputName);
    // Standard output is a stream, written where it stands; a path is written as the file layer
    // says: a pipe directly, a regular file replaced under its real name.
    PictureRequest request;
    request.crystallize = settings.crystallize;
    request.quality = settings.quality;
    request.background = settings.background;
    request.regions = settings.regions;
    request.regionCount = settings.regionCount;
    request.paint = settings.paint;
    request.fill = settings.fill;
    request.metadata = settings.metadata;
    request.followInput = !OutputFormat(job, settings, &request.output);
    const PictureReport report = CrystallizePicture(fromStandardInput ? "/dev/stdin" : job.input,
                                                    toStandardOutput ? kStandardOutputStream : job.output, request);
    return DescribePicture(report, settings.crystallize, inputName, outputName);
}

std::size_t RunJobs(const Job* jobs, std::size_t count, const RunSettings& settings) {
    Run run{};
    run.jobs = jobs;
    run.count = count;
    run.settings = &settings;
    pthread_mutex_init(&run.lock, nullptr);
    run.progress = settings.batch && settings.terminal && settings.verbosity != Verbosity::kQuiet;
    // The first drawing waits as long as a redraw would, so a quick run draws none.
    clock_gettime(CLOCK_MONOTONIC, &run.lastDraw);

    // This thread works too, so a single job runs on it alone.
    const std::size_t threads = settings.threads < count ? settings.threads : count;
    pthread_t* workers =
        threads > 1 ? static_cast<pthread_t*>(std::malloc((threads - 1) * sizeof(pthread_t))) : nullptr;
    // A job keeps its rows on the heap and a few path buffers on the stack, so a small stack
    // lets many jobs run at once even in a 32-bit address space.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kJobStackBytes);
    std::size_t started = 0;
    while (workers != nullptr && started + 1 < threads &&
           pthread_create(&workers[started], &attributes, Work, &run) == 0)
        ++started;
    pthread_attr_destroy(&attributes);
    Work(&run);
    for (std::size_t i = 0; i < started; ++i) pthread_join(workers[i], nullptr);
    std::free(workers);
    pthread_mutex_destroy(&run.lock);

    ClearProgress(&run);
    const bool summary = settings.batch && settings.verbosity != Verbosity::kQuiet &&
                         (settings.terminal || settings.verbosity == Verbosity::kVerbose || run.failed > 0);
    if (summary) PrintSummary(run);
    return run.failed;
}

std::size_t ProcessorCount() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}
