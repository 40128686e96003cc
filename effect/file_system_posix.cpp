#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_system.h"
#include "narrow_path.h"

namespace {

// The kernel gives up on a chain of symbolic links at this depth as well.
constexpr int kLongestLinkChain = 40;

// Temporary names are tried until one is free; a clash means a stale file of a crashed call.
constexpr int kTemporaryNameAttempts = 100;

// Length of the folder part of path, its final slash included (0 for a bare name).
std::size_t FolderLength(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// Follows symbolic links from path, in place, so that the link itself is kept and the file it
// points to is replaced. exists tells whether the final name is there; info describes it then.
// scratch is PATH_MAX bytes.
bool FollowLinks(char* path, char* scratch, struct stat* info, bool* exists) {
    for (int hop = 0; hop <= kLongestLinkChain; ++hop) {
        if (lstat(path, info) != 0) {
            *exists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(info->st_mode)) {
            *exists = true;
            return true;
        }
        const std::size_t folder = FolderLength(path);
        std::memcpy(scratch, path, folder);
        const ssize_t linkLength = readlink(path, scratch + folder, PATH_MAX - folder);
        if (linkLength < 0 || static_cast<std::size_t>(linkLength) >= PATH_MAX - folder) return false;
        scratch[folder + linkLength] = 0;
        // A relative link is relative to the link's folder, an absolute one replaces it.
        const char* target = scratch[folder] == '/' ? scratch + folder : scratch;
        std::memmove(path, target, std::strlen(target) + 1);
    }
    return false;
}

int CreateTemporaryFile(const char* targetPath, char* temporaryPath) {
    const std::size_t folder = FolderLength(targetPath);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const int length = std::snprintf(temporaryPath, PATH_MAX, "%.*s.quorvel-%ld-%d.tmp", static_cast<int>(folder),
                                         targetPath, static_cast<long>(gettid()), attempt);
        if (length < 0 || length >= PATH_MAX) return -1;
        // 0666 as fopen uses, so a new output gets the umask's permissions.
        const int descriptor = open(temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) return descriptor;
    }
    return -1;
}

}  // namespace

bool OpenInputFile(const char16_t* path, InputFile* file) {
    char name[PATH_MAX];
    if (!NarrowPath(path, name, sizeof name)) return false;
    file->descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return file->descriptor >= 0;
}

std::int64_t ReadInputFile(InputFile* file, void* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = read(file->descriptor, static_cast<char*>(bytes) + done, count - done);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool InputFileLength(InputFile* file, std::uint64_t* length) {
    struct stat info;
    if (fstat(file->descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void CloseInputFile(InputFile* file) { close(file->descriptor); }

bool OpenOutputFile(const char16_t* path, OutputFile* file) {
    if (!NarrowPath(path, file->targetPath, sizeof file->targetPath) || file->targetPath[0] == 0) return false;
    struct stat target;
    bool exists = false;
    if (!FollowLinks(file->targetPath, file->temporaryPath, &target, &exists)) return false;
    if (exists && S_ISDIR(target.st_mode)) return false;
    file->replacing = !exists || S_ISREG(target.st_mode);
    if (!file->replacing) {
        file->descriptor = open(file->targetPath, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        return file->descriptor >= 0;
    }
    // Writing over a file takes permission to write it, as opening it for writing would; the
    // rename alone would only ask it of the folder.
    if (exists && faccessat(AT_FDCWD, file->targetPath, W_OK, AT_EACCESS) != 0) return false;
    file->descriptor = CreateTemporaryFile(file->targetPath, file->temporaryPath);
    if (file->descriptor < 0) return false;
    if (exists) {
        // Only root may hand a file to another owner; for anyone else the new file stays theirs.
        [[maybe_unused]] const int ownerKept = fchown(file->descriptor, target.st_uid, target.st_gid);
        if (fchmod(file->descriptor, target.st_mode & 07777) != 0) {
            DiscardOutputFile(file);
            return false;
        }
    }
    return true;
}

bool WriteOutputFile(OutputFile* file, const void* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = write(file->descriptor, static_cast<const char*>(bytes) + done, count - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool WriteOutputPieces(OutputFile* file, const OutputPiece* pieces, int count) {
    iovec vectors[kMostOutputPieces];
    for (int i = 0; i < count; ++i) vectors[i] = {const_cast<void*>(pieces[i].bytes), pieces[i].count};
    iovec* next = vectors;
    iovec* end = vectors + count;
    while (next < end) {
        const ssize_t put = writev(file->descriptor, next, static_cast<int>(end - next));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write ends inside some piece: skip what is done and go on from there.
        auto done = static_cast<std::size_t>(put);
        while (next < end && done >= next->iov_len) done -= (next++)->iov_len;
        if (next < end) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

bool CommitOutputFile(OutputFile* file) {
    const bool closed = close(file->descriptor) == 0;
    if (!file->replacing) return closed;
    if (closed && rename(file->temporaryPath, file->targetPath) == 0) return true;
    unlink(file->temporaryPath);
    return false;
}

void DiscardOutputFile(OutputFile* file) {
    close(file->descriptor);
    if (file->replacing) unlink(file->temporaryPath);
}
