// SPDX-License-Identifier: MIT
#include "batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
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
bool FindSameNames(const CommandOptions& options, const Job* jobs, MessageLine* error) {
    const auto count = static_cast<std::size_t>(options.pathCount);
    auto* names = static_cast<NamedInput*>(std::malloc(count * sizeof(NamedInput)));
    if (names == nullptr) return false;
    for (std::size_t i = 0; i < count; ++i) {
        names[i].name = BaseName(jobs[i].output, &names[i].length);
        names[i].position = i;
    }
    std::qsort(names, count, sizeof(NamedInput), CompareInputs);
    bool found = false;
    for (std::size_t i = 1; i < count && !found; ++i) {
        if (CompareNames(names[i - 1], names[i]) == 0) {
            const Job& first = jobs[names[i - 1].position];
            const Job& second = jobs[names[i].position];
            NamedInput inputs[2];
            inputs[0].name = BaseName(first.input, &inputs[0].length);
            inputs[1].name = BaseName(second.input, &inputs[1].length);
            // Names made the same only by -f's extension are told as such.
            const bool renamed = CompareNames(inputs[0], inputs[1]) != 0;
            *error = MakeLine(renamed ? Message::kSameRenamedOutput : Message::kSameOutput, nullptr);
            error->arguments[0] = first.input;
            error->arguments[1] = second.input;
            // The line outlives the names, which are freed with the jobs.
            if (renamed) SetText(error, 2, first.output);
            found = true;
        }
    }
    std::free(names);
    return found;
}

// The extension -f gives an output: its format's usual one.
const char* ExtensionOf(PictureFormat format) {
    for (const FormatName& name : kFormatNames)
        if (name.format == format) return name.extension != nullptr ? name.extension : name.name;
    return "";
}

bool IsExtensionOf(const char* extension, std::size_t length, const FormatName& name) {
    const auto same = [&](const char* known) {
        return known != nullptr && std::strlen(known) == length && strncasecmp(known, extension, length) == 0;
    };
    return same(name.name) || same(name.extension);
}

// How much of a file's own name an output written as format keeps, and what it appends: an
// extension of that format is kept, another picture extension replaced, and any other name
// gets the format's extension after it, as gzip appends its own.
std::size_t KeptLength(const char* name, std::size_t length, PictureFormat format, const char** suffix) {
    *suffix = ExtensionOf(format);
    std::size_t dot = length;
    while (dot > 0 && name[dot - 1] != '.') --dot;
    // A name's leading dot starts no extension.
    if (dot <= 1) return length;
    for (const FormatName& known : kFormatNames) {
        if (!IsExtensionOf(name + dot, length - dot, known)) continue;
        if (known.format != format) return dot;
        *suffix = "";
        return length;
    }
    return length;
}

struct InputIdentity {
    dev_t device;
    ino_t inode;
    std::size_t position;
};

int CompareIdentities(const void* a, const void* b) {
    const auto& first = *static_cast<const InputIdentity*>(a);
    const auto& second = *static_cast<const InputIdentity*>(b);
    if (first.device != second.device) return first.device < second.device ? -1 : 1;
    if (first.inode != second.inode) return first.inode < second.inode ? -1 : 1;
    return 0;
}

// A renamed output that already exists and is the file of an input, its own or another's (through
// a link, say): writing it would replace a picture with one of another format, or before it is read.
bool FindRenamedOntoInput(const Job* jobs, const bool* renamed, std::size_t count, MessageLine* error) {
    auto* identities = static_cast<InputIdentity*>(std::malloc(count * sizeof(InputIdentity)));
    if (identities == nullptr) return false;
    std::size_t inputs = 0;
    bool found = false;
    for (std::size_t i = 0; i < count && !found; ++i) {
        struct stat output;
        if (!renamed[i] || stat(jobs[i].output, &output) != 0) continue;
        // The inputs are looked at only once an output is found to exist.
        if (inputs == 0) {
            for (std::size_t j = 0; j < count; ++j) {
                struct stat input;
                if (stat(jobs[j].input, &input) == 0) identities[inputs++] = {input.st_dev, input.st_ino, j};
            }
            if (inputs == 0) break;
            std::qsort(identities, inputs, sizeof(InputIdentity), CompareIdentities);
        }
        const InputIdentity key{output.st_dev, output.st_ino, 0};
        const auto* same = static_cast<const InputIdentity*>(
            std::bsearch(&key, identities, inputs, sizeof(InputIdentity), CompareIdentities));
        if (same == nullptr) continue;
        *error = MakeLine(Message::kOutputIsInput, nullptr);
        error->arguments[0] = jobs[i].input;
        SetText(error, 1, jobs[i].output);
        error->arguments[2] = jobs[same->position].input;
        found = true;
    }
    std::free(identities);
    return found;
}

// Whether path names a terminal, which is opened to be asked: a character device may be one by
// any name (/dev/tty, /dev/stdout, a pseudo-terminal's own).
bool IsTerminal(const char* path, int access) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    // Without waiting for a line's carrier, and without becoming the controlling terminal.
    const int descriptor = open(path, access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool terminal = isatty(descriptor) != 0;
    close(descriptor);
    return terminal;
}

// The files a run's jobs became, by device and inode, each with its job, so that no later job
// writes over one: an open-addressed table of twice as many places as jobs. Only the file layer's
// watch of commits reads and writes it, and its calls never overlap.
struct WrittenFile {
    FileIdentity file;
    std::size_t job;  // plus one; 0 for a free place
};

struct WrittenFiles {
    WrittenFile* places;
    std::size_t mask;  // places less one, a power of two less one
};

bool MakeWrittenFiles(std::size_t jobs, WrittenFiles* files) {
    std::size_t places = 2;
    while (places < 2 * jobs) places *= 2;
    files->places = static_cast<WrittenFile*>(std::calloc(places, sizeof(WrittenFile)));
    files->mask = places - 1;
    return files->places != nullptr;
}

WrittenFile* PlaceOf(const WrittenFiles& files, const FileIdentity& identity) {
    const std::uint64_t mixed = identity.inode * 0x9E3779B97F4A7C15ULL ^ identity.device;
    auto place = static_cast<std::size_t>(mixed) & files.mask;
    for (;; place = (place + 1) & files.mask) {
        WrittenFile& written = files.places[place];
        if (written.job == 0 || (written.file.device == identity.device && written.file.inode == identity.inode))
            return &written;
    }
}

// A job's output as the folder may take it: its name, folded, or the file it already is.
struct OutputKey {
    const char* name;  // the output's own name, past the folder, or that name folded
    dev_t device;
    ino_t inode;
    std::size_t job;
};

int NameOrder(const OutputKey& first, const OutputKey& second) { return std::strcmp(first.name, second.name); }

int FileOrder(const OutputKey& first, const OutputKey& second) {
    if (first.device != second.device) return first.device < second.device ? -1 : 1;
    return first.inode < second.inode ? -1 : first.inode > second.inode ? 1 : 0;
}

using KeyOrder = int (*)(const OutputKey&, const OutputKey&);

// For qsort: by order, and among equal keys the earlier job first.
template <KeyOrder order>
int CompareKeys(const void* a, const void* b) {
    const auto& first = *static_cast<const OutputKey*>(a);
    const auto& second = *static_cast<const OutputKey*>(b);
    const int keys = order(first, second);
    if (keys != 0) return keys;
    return first.job < second.job ? -1 : 1;
}

// Sorts keys and finds the first two that are equal, as the earlier job and the later one.
template <KeyOrder order>
bool FindEqualKeys(OutputKey* keys, std::size_t count, std::size_t* first, std::size_t* second) {
    std::qsort(keys, count, sizeof(OutputKey), CompareKeys<order>);
    for (std::size_t i = 1; i < count; ++i) {
        if (order(keys[i - 1], keys[i]) != 0) continue;
        *first = keys[i - 1].job;
        *second = keys[i].job;
        return true;
    }
    return false;
}

char* EncodeCharacter(char32_t c, char* out) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A name as a folder that ignores the case of letters takes it, such as exFAT's, FAT's or ext4's
// casefold: every letter in upper case, those of every script with unicode, else ASCII's alone.
// Bytes that are not UTF-8 stay as they are. out has room for twice the name: no letter's upper
// case is longer than that.
void FoldName(const char* name, locale_t unicode, char* out) {
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0;) {
        char32_t c = 0;
        const std::size_t length = NextCharacter(p, &c);
        if (length == 0) {
            *out++ = static_cast<char>(*p++);
            continue;
        }
        p += length;
        if (unicode != nullptr) {
            out = EncodeCharacter(static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode)), out);
        } else {
            out = EncodeCharacter(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c, out);
        }
    }
    *out = 0;
}

// Whether the folder takes one name for another in other case: a file made there under the
// lower-case name is found under the upper-case one.
bool FoldsCase(const char* folder, const char* lower, const char* upper) {
    const int descriptor = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    char made[64];
    char sought[64];
    std::snprintf(made, sizeof made, ".quorvel-case-%s-%ld.tmp", lower, static_cast<long>(getpid()));
    std::snprintf(sought, sizeof sought, ".quorvel-case-%s-%ld.tmp", upper, static_cast<long>(getpid()));
    bool folds = false;
    const int probe = openat(descriptor, made, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (probe >= 0) {
        close(probe);
        struct stat info;
        folds = fstatat(descriptor, sought, &info, AT_SYMLINK_NOFOLLOW) == 0;
        unlinkat(descriptor, made, 0);
    }
    close(descriptor);
    return folds;
}

// Two outputs whose names are one once folded, letters of every script with unicode, else
// ASCII's alone. keys has room for the jobs and their names folded.
bool FindEqualFoldedNames(const Job* jobs, std::size_t count, locale_t unicode, OutputKey* keys, std::size_t* first,
                          std::size_t* second) {
    char* names = reinterpret_cast<char*>(keys + count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        FoldName(BaseName(jobs[i].output, &length), unicode, names);
        keys[i] = {names, 0, 0, i};
        names += std::strlen(names) + 1;
    }
    return FindEqualKeys<NameOrder>(keys, count, first, second);
}

// Two outputs whose names the folder takes for one. Where two names fold into one, probes of the
// folder say whether it folds letters of other scripts too, ASCII's alone, or none.
bool FindFoldedNames(const Job* jobs, std::size_t count, const char* folder, std::size_t* first, std::size_t* second) {
    std::size_t bytes = count * sizeof(OutputKey);
    for (std::size_t i = 0; i < count; ++i) bytes += 2 * std::strlen(jobs[i].output) + 1;
    auto* keys = static_cast<OutputKey*>(std::malloc(bytes));
    if (keys == nullptr) return false;
    const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    bool found = FindEqualFoldedNames(jobs, count, unicode, keys, first, second);
    // é and É.
    if (found && (unicode == nullptr || !FoldsCase(folder, "\xC3\xA9", "\xC3\x89"))) {
        found = FoldsCase(folder, "a", "A") &&
                (unicode == nullptr || FindEqualFoldedNames(jobs, count, nullptr, keys, first, second));
    }
    if (unicode != nullptr) freelocale(unicode);
    std::free(keys);
    return found;
}

// Two jobs of a batch whose outputs would be one file though their names differ: names the folder
// folds into one, or links already there that lead to one file.
bool FindSameFiles(const Job* jobs, std::size_t count, const char* folder, MessageLine* error) {
    std::size_t first = 0;
    std::size_t second = 0;
    bool found = FindFoldedNames(jobs, count, folder, &first, &second);
    auto* keys = found ? nullptr : static_cast<OutputKey*>(std::malloc(count * sizeof(OutputKey)));
    std::size_t existing = 0;
    for (std::size_t i = 0; keys != nullptr && i < count; ++i) {
        struct stat info;
        if (stat(jobs[i].output, &info) == 0 && S_ISREG(info.st_mode))
            keys[existing++] = {jobs[i].output, info.st_dev, info.st_ino, i};
    }
    if (keys != nullptr) found = FindEqualKeys<FileOrder>(keys, existing, &first, &second);
    std::free(keys);
    if (found) {
        *error = MakeLine(Message::kSameFile, nullptr);
        error->arguments[0] = jobs[first].input;
        error->arguments[1] = jobs[second].input;
    }
    return found;
}

// The state the threads of a run share, under lock.
struct Run {
    const Job* jobs;
    std::size_t count;
    const RunSettings* settings;
    pthread_mutex_t lock;
    pthread_cond_t released;  // signalled when a job lets go of its descriptors
    std::size_t releases;     // how many times one has
    std::size_t working;      // jobs running, not waiting for descriptors
    WrittenFiles written;     // with no places when there was no memory for them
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
    if (written && !IsNote(line.message) ? verbosity == Verbosity::kVerbose : verbosity != Verbosity::kQuiet) {
        ClearProgress(run);
        PrintLine(stderr, line);
    }
    if (run->progress && RedrawDue(run)) DrawProgress(run);
    pthread_mutex_unlock(&run->lock);
}

// One job's view of the run's commits.
struct JobWatch {
    Run* run;
    std::size_t job;
    std::size_t replaced;  // plus one: the job whose file this one's commit was refused over
};

bool MayReplace(void* context, const FileIdentity* target) {
    auto* watch = static_cast<JobWatch*>(context);
    const WrittenFiles& files = watch->run->written;
    if (target == nullptr || files.places == nullptr) return true;
    watch->replaced = PlaceOf(files, *target)->job;
    return watch->replaced == 0;
}

void Committed(void* context, const FileIdentity& file) {
    auto* watch = static_cast<JobWatch*>(context);
    const WrittenFiles& files = watch->run->written;
    if (files.places != nullptr) *PlaceOf(files, file) = {file, watch->job + 1};
}

// Runs a job whose commit is refused where it would replace a file another job of the run wrote:
// through a link, or a name the folder takes for another, such as X.bmp for x.bmp.
MessageLine RunWatchedJob(Run* run, std::size_t index, int* systemError) {
    JobWatch watch{run, index, 0};
    const CommitWatch commits{MayReplace, Committed, &watch};
    WatchCommits(&commits);
    MessageLine line = RunJob(run->jobs[index], *run->settings, systemError);
    WatchCommits(nullptr);
    if (watch.replaced != 0 && line.message == Message::kOutputNotWritten) {
        line.message = Message::kReplacesOutput;
        line.arguments[0] = run->jobs[watch.replaced - 1].input;
    }
    return line;
}

// After a job ran out of descriptors: true when it may try again, once another job let go of
// some since it began (waiting for one if any is still working); false when none will, so the
// lack is not the run's own. Called under lock.
bool MayRetry(Run* run, std::size_t releasesBefore) {
    if (run->releases != releasesBefore) return true;
    if (run->working <= 1) return false;
    --run->working;
    ++run->releases;
    pthread_cond_broadcast(&run->released);
    const std::size_t seen = run->releases;
    while (run->releases == seen) pthread_cond_wait(&run->released, &run->lock);
    ++run->working;
    return true;
}

// Runs a job again for as long as it fails only because the run's other jobs hold the
// descriptors it needs.
MessageLine RunJobInTurn(Run* run, std::size_t index) {
    for (;;) {
        pthread_mutex_lock(&run->lock);
        const std::size_t releases = run->releases;
        pthread_mutex_unlock(&run->lock);
        int error = 0;
        const MessageLine line = RunWatchedJob(run, index, &error);
        if (error != EMFILE && error != ENFILE) return line;
        pthread_mutex_lock(&run->lock);
        const bool retry = MayRetry(run, releases);
        pthread_mutex_unlock(&run->lock);
        if (!retry) return line;
    }
}

void* Work(void* shared) {
    auto* run = static_cast<Run*>(shared);
    for (;;) {
        pthread_mutex_lock(&run->lock);
        const std::size_t index = run->next++;
        if (index < run->count) ++run->working;
        pthread_mutex_unlock(&run->lock);
        if (index >= run->count) return nullptr;
        const MessageLine line = RunJobInTurn(run, index);
        pthread_mutex_lock(&run->lock);
        --run->working;
        ++run->releases;
        pthread_cond_broadcast(&run->released);
        pthread_mutex_unlock(&run->lock);
        Record(run, line);
    }
}

// Descriptors a job holds at once at most: its input, its output, the output's folder, and one
// more while a path is followed or the umask read.
constexpr rlim_t kDescriptorsPerJob = 4;

// Kept for what is not a job's: the dynamic loader opening a codec, stdio.
constexpr rlim_t kSpareDescriptors = 8;

// The open-file limit as high as this process may set it, as a batch of many jobs at once needs.
rlim_t RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised = {limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = limit.rlim_max;
    }
    return limit.rlim_cur;
}

// Descriptors open now, counted in /proc; the standard streams' three where it cannot be read.
rlim_t OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 3;
    rlim_t count = 0;
    while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    closedir(folder);
    // The folder's own descriptor was among them.
    return count > 0 ? count - 1 : 0;
}

// As many of wanted jobs at once as the descriptors the process may have let run, at least one.
std::size_t JobsWithinDescriptors(std::size_t wanted) {
    const rlim_t limit = RaiseDescriptorLimit();
    if (limit == RLIM_INFINITY) return wanted;
    const rlim_t used = OpenDescriptors() + kSpareDescriptors;
    const rlim_t room = limit > used ? (limit - used) / kDescriptorsPerJob : 0;
    if (room < 1) return 1;
    return room < wanted ? static_cast<std::size_t>(room) : wanted;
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
    // One allocation: the jobs, whether each was renamed, then the output names they point to.
    const auto count = static_cast<std::size_t>(options.pathCount);
    const std::size_t folderLength = std::strlen(folder);
    const bool slash = folderLength > 0 && folder[folderLength - 1] == '/';
    constexpr std::size_t kLongestSuffix = 8;
    std::size_t bytes = count * (sizeof(Job) + sizeof(bool));
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        BaseName(options.paths[i], &length);
        bytes += folderLength + 1 + length + kLongestSuffix + 1;
    }
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) {
        *error = MakeLine(Message::kNoMemory, folder);
        return false;
    }
    *jobs = reinterpret_cast<Job*>(block);
    bool* renamed = reinterpret_cast<bool*>(block + count * sizeof(Job));
    char* names = block + count * (sizeof(Job) + sizeof(bool));
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        const char* name = BaseName(options.paths[i], &length);
        const char* suffix = "";
        const std::size_t kept = options.formatGiven ? KeptLength(name, length, options.format, &suffix) : length;
        (*jobs)[i] = {options.paths[i], names};
        renamed[i] = kept != length || *suffix != 0;
        std::memcpy(names, folder, folderLength);
        names += folderLength;
        if (!slash) *names++ = '/';
        std::memcpy(names, name, kept);
        names += kept;
        if (*suffix != 0) {
            if (kept == length && (length == 0 || name[length - 1] != '.')) *names++ = '.';
            const std::size_t suffixLength = std::strlen(suffix);
            std::memcpy(names, suffix, suffixLength);
            names += suffixLength;
        }
        *names++ = 0;
    }
    if (FindSameNames(options, *jobs, error) || FindRenamedOntoInput(*jobs, renamed, count, error) ||
        FindSameFiles(*jobs, count, folder, error)) {
        std::free(block);
        *jobs = nullptr;
        return false;
    }
    return true;
}

MessageLine RunJob(const Job& job, const RunSettings& settings, int* systemError) {
    const bool fromStandardInput = std::strcmp(job.input, "-") == 0;
    const bool toStandardOutput = std::strcmp(job.output, "-") == 0;
    const char* inputName = fromStandardInput ? kStandardInput : job.input;
    const char* outputName = toStandardOutput ? kStandardOutput : job.output;
    if (toStandardOutput && settings.outputClosed) return MakeLine(Message::kStreamClosed, outputName);
    if (fromStandardInput && settings.inputClosed) return MakeLine(Message::kStreamClosed, inputName);
    // As compressors do: a picture is no use on a terminal, nor can one be typed into it, whether
    // it is reached as - or by a name.
    if (toStandardOutput ? isatty(STDOUT_FILENO) != 0 : IsTerminal(job.output, O_WRONLY))
        return MakeLine(Message::kStdoutIsTerminal, outputName);
    if (fromStandardInput ? isatty(STDIN_FILENO) != 0 : IsTerminal(job.input, O_RDONLY))
        return MakeLine(Message::kStdinIsTerminal, inputName);
    // As cp does, a name ending in / asks for a folder: without one there, it names nothing to
    // write, which is not the folder that the file layer's "is a folder" would tell.
    const std::size_t outputLength = std::strlen(job.output);
    struct stat folder;
    if (!toStandardOutput && outputLength > 0 && job.output[outputLength - 1] == '/' && stat(job.output, &folder) != 0)
        return MakeLine(Message::kOutputNoSuchFolder, outputName);
    // Standard output is a stream, written where it stands; a path is written as the file layer
    // says: a pipe directly, a regular file replaced under its real name.
    PictureRequest request;
    request.crystallize = settings.crystallize;
    request.quality = settings.quality;
    request.qualityGiven = settings.qualityGiven;
    request.background = settings.background;
    request.regions = settings.regions;
    request.regionCount = settings.regionCount;
    request.paint = settings.paint;
    request.fill = settings.fill;
    request.metadata = settings.metadata;
    request.followInput = !OutputFormat(job, settings, &request.output);
    request.threads = static_cast<int>(settings.pictureThreads < 1024 ? settings.pictureThreads : 1024);
    const PictureReport report = CrystallizePicture(fromStandardInput ? "/dev/stdin" : job.input,
                                                    toStandardOutput ? kStandardOutputStream : job.output, request);
    if (systemError != nullptr) *systemError = report.systemError;
    return DescribePicture(report, settings.crystallize, inputName, outputName);
}

std::size_t RunJobs(const Job* jobs, std::size_t count, const RunSettings& settings) {
    Run run{};
    run.jobs = jobs;
    run.count = count;
    // A single picture may use every thread the run may; a batch keeps one picture a thread.
    RunSettings own = settings;
    own.pictureThreads = count == 1 ? settings.threads : 1;
    run.settings = &own;
    pthread_mutex_init(&run.lock, nullptr);
    pthread_cond_init(&run.released, nullptr);
    if (!MakeWrittenFiles(count, &run.written)) run.written.places = nullptr;
    run.progress = settings.batch && settings.terminal && settings.verbosity != Verbosity::kQuiet;
    // The first drawing waits as long as a redraw would, so a quick run draws none.
    clock_gettime(CLOCK_MONOTONIC, &run.lastDraw);

    // This thread works too, so a single job runs on it alone.
    const std::size_t threads = JobsWithinDescriptors(settings.threads < count ? settings.threads : count);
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
    pthread_cond_destroy(&run.released);
    std::free(run.written.places);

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
