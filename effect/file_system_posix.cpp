// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "file_system.h"
#include "narrow_path.h"

namespace {

// The kernel gives up on a chain of symbolic links at this depth as well.
constexpr int kLongestLinkChain = 40;

// Temporary names are tried until one is free; a clash means a stale file of a crashed call.
constexpr int kTemporaryNameAttempts = 100;

// Nobody else may open the temporary file while it is written; it gets its final mode on commit.
constexpr mode_t kTemporaryMode = 0600;

// A new output gets what fopen would give it: 0666 less the umask.
constexpr mode_t kNewFileMode = 0666;

// A signal handled without SA_RESTART interrupts a call that waits (a FIFO's open, a pipe's read
// or write); it changes nothing, so the call is made again.
template <typename SystemCall>
auto Uninterrupted(SystemCall call) {
    decltype(call()) result;
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// A host that closed its standard streams would get the library's files on descriptors 0 to 2,
// where its own printf and perror would write into them; they move above at once.
int AboveStandardStreams(int descriptor) {
    if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(descriptor);
    errno = error;
    return moved;
}

// While a host has a standard stream closed, a file being opened sits on its descriptor until it
// is moved above, and a call's line written then on another thread would go into the file: such
// opens and the lines take turns. With every stream open, opens take no turn, so one that waits
// (a FIFO's) never holds up another call.
pthread_mutex_t gStandardStreamTurn = PTHREAD_MUTEX_INITIALIZER;

// Lines written, each counted once it is out, under the turn; read without it, so that an open
// never waits for a line held up by a full pipe.
std::atomic<std::uint64_t> gLinesWritten = 0;

bool StandardStreamClosed() {
    pollfd streams[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(streams, 3, 0) < 0) return true;
    for (const pollfd& stream : streams)
        if ((stream.revents & POLLNVAL) != 0) return true;
    return false;
}

// A host thread can close standard output between the look and the open, so a file opened for
// writing without a turn can still land there. A line that went into it meanwhile is undone: a
// regular file is emptied again, as it was opened; a device or pipe has taken it, and the open
// fails rather than write a picture after it.
int UndoStrayLines(int descriptor, std::uint64_t linesBefore) {
    pthread_mutex_lock(&gStandardStreamTurn);
    struct stat info;
    int result = descriptor;
    if (gLinesWritten != linesBefore) {
        if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
            if (ftruncate(descriptor, 0) != 0 || lseek(descriptor, 0, SEEK_SET) != 0) result = -1;
        } else {
            errno = EBUSY;
            result = -1;
        }
    }
    const int error = errno;
    pthread_mutex_unlock(&gStandardStreamTurn);
    if (result < 0) close(descriptor);
    errno = error;
    return result;
}

int OpenIn(int folder, const char* name, int flags, mode_t mode = 0) {
    const bool turn = StandardStreamClosed();
    const bool writes = (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0;
    const std::uint64_t linesBefore = gLinesWritten.load();
    if (turn) pthread_mutex_lock(&gStandardStreamTurn);
    const int opened = Uninterrupted([&] { return openat(folder, name, flags | O_CLOEXEC, mode); });
    int descriptor = AboveStandardStreams(opened);
    const int error = errno;
    if (turn) pthread_mutex_unlock(&gStandardStreamTurn);
    errno = error;
    if (!turn && writes && descriptor >= 0 && opened == STDOUT_FILENO)
        descriptor = UndoStrayLines(descriptor, linesBefore);
    return descriptor;
}

void CloseDescriptor(int descriptor) {
    // Linux releases the descriptor even when close is interrupted, so it is never repeated.
    if (descriptor >= 0) close(descriptor);
}

// What a path leads to once every link on the way is followed: the folder that holds the final
// name, and what that name is, if it exists.
struct Destination {
    int folder;
    char name[NAME_MAX + 1];
    bool exists;
    struct stat info;
    bool procLink;  // the final name is one of /proc's own links, which the kernel follows itself
};

// The rule of the kernel's fs.protected_symlinks, applied whether or not the system enforces it:
// in a sticky folder that anyone may write, a link is followed only when it belongs to the
// caller or to the folder's owner, so a neighbour cannot plant one that points at our files.
bool MayFollow(int folder, const struct stat& link) {
    struct stat holder;
    if (fstat(folder, &holder) != 0) return false;
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == holder.st_uid;
}

// /proc's links (a descriptor, a process's folders) lead to what their text cannot name: a pipe,
// a memfd, a file that was removed. Only the kernel can follow them.
bool OnProc(int folder) {
    struct statfs system;
    return fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Replaces the folder being walked by next, which it owns from then on.
bool MoveTo(int* folder, int next) {
    CloseDescriptor(*folder);
    *folder = next;
    return next >= 0;
}

// Walks path one name at a time, each opened by the kernel relative to the folder before it, and
// splices in the text of every link on the way, so that each link can be checked where it lies.
// On success destination->folder is open and the caller closes it.
bool FindDestination(const char* path, Destination* destination) {
    char pending[PATH_MAX];
    char spliced[PATH_MAX];
    if (std::strlen(path) >= sizeof pending) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(pending, path);
    int folder = OpenIn(AT_FDCWD, pending[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY);
    if (folder < 0) return false;
    const char* next = pending;
    for (int links = 0;;) {
        while (*next == '/') ++next;
        // Empty, or ending in a slash: the path names a folder.
        if (*next == 0) {
            errno = EISDIR;
            break;
        }
        const char* end = std::strchr(next, '/');
        const std::size_t length = end == nullptr ? std::strlen(next) : static_cast<std::size_t>(end - next);
        const char* rest = next + length;
        while (*rest == '/') ++rest;
        const bool last = *rest == 0;
        if (length > NAME_MAX || (last && end != nullptr)) {
            errno = length > NAME_MAX ? ENAMETOOLONG : EISDIR;
            break;
        }
        std::memcpy(destination->name, next, length);
        destination->name[length] = 0;
        next = rest;
        const char* name = destination->name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            if (last) errno = EISDIR;
            if (last || !MoveTo(&folder, OpenIn(folder, name, O_PATH | O_DIRECTORY))) break;
            continue;
        }
        struct stat& info = destination->info;
        if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) break;
            destination->folder = folder;
            destination->exists = false;
            destination->procLink = false;
            return true;
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > kLongestLinkChain) {
                errno = ELOOP;
                break;
            }
            // Refused as the kernel refuses it when it enforces the rule.
            if (!MayFollow(folder, info)) {
                errno = EACCES;
                break;
            }
            if (OnProc(folder)) {
                if (!last) {
                    if (!MoveTo(&folder, OpenIn(folder, name, O_PATH | O_DIRECTORY))) break;
                    continue;
                }
                // Nothing can be created through such a link: what it leads to must exist.
                if (fstatat(folder, name, &info, 0) != 0) break;
                destination->folder = folder;
                destination->exists = true;
                destination->procLink = true;
                return true;
            }
            const ssize_t textLength = readlinkat(folder, name, spliced, sizeof spliced);
            const std::size_t restLength = std::strlen(rest);
            if (textLength <= 0 || static_cast<std::size_t>(textLength) + 1 + restLength >= sizeof spliced) {
                if (textLength >= 0) errno = textLength == 0 ? ENOENT : ENAMETOOLONG;
                break;
            }
            spliced[textLength] = '/';
            std::memcpy(spliced + textLength + 1, rest, restLength + 1);
            // A link ending the path keeps no slash after its text, which would ask for a folder.
            if (last) spliced[textLength] = 0;
            std::memcpy(pending, spliced, static_cast<std::size_t>(textLength) + 2 + restLength);
            next = pending;
            // An absolute link starts again from the root; a relative one from the link's folder.
            if (pending[0] == '/' && !MoveTo(&folder, OpenIn(AT_FDCWD, "/", O_PATH | O_DIRECTORY))) break;
            continue;
        }
        if (last) {
            destination->folder = folder;
            destination->exists = true;
            destination->procLink = false;
            return true;
        }
        if (!S_ISDIR(info.st_mode)) errno = ENOTDIR;
        if (!S_ISDIR(info.st_mode) || !MoveTo(&folder, OpenIn(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW))) break;
    }
    CloseDescriptor(folder);
    return false;
}

bool SameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A regular file reached through one of /proc's links (/dev/stdout, /proc/self/fd/N) is replaced
// under its real name when it has one: the name the kernel gives it, if that name still leads to
// this very file. A memfd or a removed file has none, and is written where it is.
void FindRealName(Destination* destination) {
    if (!destination->procLink || !S_ISREG(destination->info.st_mode) || destination->info.st_nlink == 0) return;
    char text[PATH_MAX];
    const ssize_t length = readlinkat(destination->folder, destination->name, text, sizeof text - 1);
    if (length <= 0 || text[0] != '/') return;
    text[length] = 0;
    Destination real;
    if (!FindDestination(text, &real)) return;
    if (!real.exists || real.procLink || !SameFile(real.info, destination->info)) {
        CloseDescriptor(real.folder);
        return;
    }
    CloseDescriptor(destination->folder);
    *destination = real;
}

// The process's umask, read without changing it: umask() can only be read by setting it, which
// would give files that other threads create meanwhile the wrong mode.
mode_t CurrentUmask() {
    const int status = OpenIn(AT_FDCWD, "/proc/self/status", O_RDONLY);
    if (status >= 0) {
        char text[4096];
        const ssize_t length = Uninterrupted([&] { return read(status, text, sizeof text - 1); });
        CloseDescriptor(status);
        if (length > 0) {
            text[length] = 0;
            unsigned mask = 0;
            const char* line = std::strstr(text, "\nUmask:");
            if (line != nullptr && std::sscanf(line + 7, "%o", &mask) == 1) return static_cast<mode_t>(mask & 0777);
        }
    }
    // Without /proc there is no other way.
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The command's temporary files, so that a signal ending it leaves none behind. Set before any
// other thread starts, so it is read without a lock.
bool gListing = false;
pthread_mutex_t gListTurn = PTHREAD_MUTEX_INITIALIZER;
OutputFile* gListed = nullptr;

void List(OutputFile* file) {
    file->listedBefore = nullptr;
    file->listedAfter = gListed;
    if (gListed != nullptr) gListed->listedBefore = file;
    gListed = file;
}

// Before the folder's descriptor is closed, whose number another call may then reuse.
void Unlist(OutputFile* file) {
    if (!gListing) return;
    pthread_mutex_lock(&gListTurn);
    OutputFile** before = file->listedBefore != nullptr ? &file->listedBefore->listedAfter : &gListed;
    *before = file->listedAfter;
    if (file->listedAfter != nullptr) file->listedAfter->listedBefore = file->listedBefore;
    pthread_mutex_unlock(&gListTurn);
}

int CreateTemporaryFile(int folder, char* temporaryName) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const int length =
            std::snprintf(temporaryName, NAME_MAX + 1, ".quorvel-%ld-%d.tmp", static_cast<long>(gettid()), attempt);
        if (length < 0 || length > NAME_MAX) return -1;
        const int descriptor = OpenIn(folder, temporaryName, O_WRONLY | O_CREAT | O_EXCL, kTemporaryMode);
        if (descriptor >= 0 || errno != EEXIST) return descriptor;
    }
    return -1;
}

// A device, pipe or file without a name of its own is written where it is, from its start, as cp
// writes it.
bool OpenDirectly(const Destination& destination, OutputFile* file) {
    file->replacing = false;
    int flags = O_WRONLY | O_NOCTTY;
    if (!destination.procLink) flags |= O_NOFOLLOW;
    if (S_ISREG(destination.info.st_mode)) flags |= O_TRUNC;
    file->descriptor = OpenIn(destination.folder, destination.name, flags);
    CloseDescriptor(destination.folder);
    struct stat opened;
    if (file->descriptor < 0) return false;
    if (fstat(file->descriptor, &opened) == 0 && SameFile(opened, destination.info)) return true;
    // Another file took the name's place meanwhile.
    CloseDescriptor(file->descriptor);
    errno = ESTALE;
    return false;
}

// Writes every byte of count vectors, going on after short writes.
bool WriteVectors(int descriptor, iovec* next, int count) {
    iovec* end = next + count;
    while (next < end) {
        const ssize_t put = Uninterrupted([&] { return writev(descriptor, next, static_cast<int>(end - next)); });
        if (put < 0) return false;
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

// Standard output as a stream: a copy of descriptor 1, which shares its offset and O_APPEND, so
// the picture goes where the stream stands and what is written to it afterwards follows on.
bool OpenStream(OutputFile* file) {
    file->replacing = false;
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return false;
    }
    file->descriptor = flags < 0 ? -1 : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return file->descriptor >= 0;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// What of a replaced file's extended attributes its replacement takes: the ACL, which says who
// else may read or write it, and the user's own. Security labels and trusted attributes are the
// system's to give.
bool Carried(const char* name) { return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, kAccessAcl) == 0; }

// The replaced file's attributes are read through a descriptor of its own, or, for a file the
// caller may write but not read, by a path through its folder's descriptor.
struct AttributeSource {
    int descriptor;
    char path[PATH_MAX];
};

ssize_t ListAttributes(const AttributeSource& source, char* names, std::size_t size) {
    return source.descriptor >= 0 ? flistxattr(source.descriptor, names, size) : llistxattr(source.path, names, size);
}

ssize_t GetAttribute(const AttributeSource& source, const char* name, void* value, std::size_t size) {
    return source.descriptor >= 0 ? fgetxattr(source.descriptor, name, value, size)
                                  : lgetxattr(source.path, name, value, size);
}

// Fetches a list or a value of unknown length into *bytes, from malloc. Its length, or -1.
template <typename Fetch>
ssize_t FetchAttribute(Fetch fetch, char** bytes) {
    *bytes = nullptr;
    // The length can grow between asking and fetching; then it is asked again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = fetch(nullptr, 0);
        if (size <= 0) return size;
        *bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
        if (*bytes == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        const ssize_t got = fetch(*bytes, static_cast<std::size_t>(size));
        if (got >= 0 || errno != ERANGE) return got;
        std::free(*bytes);
        *bytes = nullptr;
    }
    return -1;
}

bool CopyAttribute(const AttributeSource& source, const char* name, int to) {
    char* value = nullptr;
    const ssize_t size = FetchAttribute(
        [&](char* bytes, std::size_t count) { return GetAttribute(source, name, bytes, count); }, &value);
    // Gone since it was listed: there is nothing to carry.
    bool copied = size < 0 ? errno == ENODATA : fsetxattr(to, name, value, static_cast<std::size_t>(size), 0) == 0;
    std::free(value);
    return copied;
}

// The replaced file's ACL and user attributes go to the new file as they are. One the new file
// took from its folder's default ACL, where the old one has none, is taken away: the old file's
// mode alone says who may use it. A file system that keeps no attributes has none to carry.
bool CarryAttributes(OutputFile* file) {
    AttributeSource source;
    source.descriptor = OpenIn(file->folder, file->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    const int length = std::snprintf(source.path, sizeof source.path, "/proc/self/fd/%d/%s", file->folder, file->name);
    if (source.descriptor < 0 && (length < 0 || static_cast<std::size_t>(length) >= sizeof source.path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    char* names = nullptr;
    const ssize_t size =
        FetchAttribute([&](char* bytes, std::size_t count) { return ListAttributes(source, bytes, count); }, &names);
    bool carried = size >= 0 || errno == ENOTSUP || errno == ENOENT;
    bool acl = false;
    for (ssize_t at = 0; carried && at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (!Carried(name)) continue;
        acl = acl || std::strcmp(name, kAccessAcl) == 0;
        carried = CopyAttribute(source, name, file->descriptor);
    }
    if (carried && !acl && fremovexattr(file->descriptor, kAccessAcl) != 0)
        carried = errno == ENODATA || errno == ENOTSUP;
    const int error = errno;
    std::free(names);
    CloseDescriptor(source.descriptor);
    errno = error;
    return carried;
}

thread_local const CommitWatch* tCommitWatch = nullptr;

pthread_mutex_t gCommitTurn = PTHREAD_MUTEX_INITIALIZER;

bool RenameTemporary(const OutputFile* file) {
    return Uninterrupted([&] { return renameat(file->folder, file->temporaryName, file->folder, file->name); }) == 0;
}

// written is the temporary file, which the rename makes the target.
bool RenameIntoPlace(const OutputFile* file, const struct stat& written) {
    const CommitWatch* watch = tCommitWatch;
    if (watch == nullptr) return RenameTemporary(file);
    pthread_mutex_lock(&gCommitTurn);
    // The name itself, not what a link there leads to: the rename replaces the name.
    struct stat target;
    const bool exists = fstatat(file->folder, file->name, &target, AT_SYMLINK_NOFOLLOW) == 0;
    const FileIdentity replaced = {target.st_dev, target.st_ino};
    bool done = false;
    if (!watch->mayReplace(watch->context, exists ? &replaced : nullptr)) {
        errno = EEXIST;
    } else if (RenameTemporary(file)) {
        watch->committed(watch->context, {written.st_dev, written.st_ino});
        done = true;
    }
    const int error = errno;
    pthread_mutex_unlock(&gCommitTurn);
    errno = error;
    return done;
}

}  // namespace

const char kStandardOutputStream[] = "/dev/stdout";

void ListTemporaryFiles() { gListing = true; }

void RemoveTemporaryFilesForGood() {
    pthread_mutex_lock(&gListTurn);
    for (const OutputFile* file = gListed; file != nullptr; file = file->listedAfter)
        unlinkat(file->folder, file->temporaryName, 0);
}
void WatchCommits(const CommitWatch* watch) { tCommitWatch = watch; }

const PathChar* SystemPath(const QuorvelChar* path, PathBuffer* buffer) {
    return NarrowPath(path, buffer->text, sizeof buffer->text) ? buffer->text : nullptr;
}

bool OpenInputFile(const PathChar* path, InputFile* file) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    file->descriptor = OpenIn(AT_FDCWD, path, O_RDONLY | O_NOCTTY);
    return file->descriptor >= 0;
}

std::int64_t ReadInputFile(InputFile* file, void* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            Uninterrupted([&] { return read(file->descriptor, static_cast<char*>(bytes) + done, count - done); });
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t ReadInputFileAt(InputFile* file, std::uint64_t offset, void* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = Uninterrupted([&] {
            return pread(file->descriptor, static_cast<char*>(bytes) + done, count - done,
                         static_cast<off_t>(offset + done));
        });
        if (got < 0) return -1;
        if (got == 0) break;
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

void CloseInputFile(InputFile* file) { CloseDescriptor(file->descriptor); }

bool OpenOutputFile(const PathChar* path, OutputFile* file) {
    if (path == nullptr || path[0] == 0) {
        errno = path == nullptr ? EINVAL : ENOENT;
        return false;
    }
    file->written = 0;
    file->tailBytes = 0;
    if (path == kStandardOutputStream) return OpenStream(file);
    Destination destination;
    if (!FindDestination(path, &destination)) return false;
    FindRealName(&destination);
    const struct stat& target = destination.info;
    if (destination.exists && S_ISDIR(target.st_mode)) {
        CloseDescriptor(destination.folder);
        errno = EISDIR;
        return false;
    }
    if (destination.exists && (!S_ISREG(target.st_mode) || destination.procLink))
        return OpenDirectly(destination, file);

    file->replacing = true;
    file->folder = destination.folder;
    std::strcpy(file->name, destination.name);
    file->existed = destination.exists;
    // Writing over a file takes permission to write it, as opening it for writing would; the
    // rename alone would only ask it of the folder.
    if (file->existed && faccessat(file->folder, file->name, W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        CloseDescriptor(file->folder);
        errno = error;
        return false;
    }
    file->mode = file->existed ? target.st_mode & 07777 : kNewFileMode & ~CurrentUmask();
    file->owner = file->existed ? target.st_uid : 0;
    file->group = file->existed ? target.st_gid : 0;
    // Created and listed in one turn, so that a signal's sweep finds every one that exists.
    if (gListing) pthread_mutex_lock(&gListTurn);
    file->descriptor = CreateTemporaryFile(file->folder, file->temporaryName);
    if (gListing) {
        if (file->descriptor >= 0) List(file);
        pthread_mutex_unlock(&gListTurn);
    }
    if (file->descriptor >= 0) return true;
    const int error = errno;
    CloseDescriptor(file->folder);
    errno = error;
    return false;
}

namespace {

// Below this the copy's extra calls cost more than the bytes it keeps out of the process.
constexpr std::uint64_t kLeastSystemCopy = 64 << 10;

// File systems that copy a file's bytes themselves: those that share the blocks between the two
// files (btrfs, XFS, bcachefs, ZFS) and network ones that copy on the server (NFS, SMB, Ceph).
// Elsewhere the kernel copies a page at a time through a pipe: on ext4, 8000 x 6000 with a
// 64 x 64 region took 1.37 times as long that way as with reads and writes.
constexpr std::uint32_t kFileSystemsThatCopy[] = {
    0x9123683e,  // btrfs
    0x58465342,  // XFS
    0xca451a4e,  // bcachefs
    0x2fc12fc1,  // ZFS
    0x6969,      // NFS
    0xfe534d42,  // SMB2
    0xff534d42,  // CIFS
    0x00c36400,  // Ceph
};

bool CopiesItself(const struct statfs& system) {
    const auto type = static_cast<std::uint32_t>(system.f_type);
    return std::find(std::begin(kFileSystemsThatCopy), std::end(kFileSystemsThatCopy), type) !=
           std::end(kFileSystemsThatCopy);
}

// Whether the system copies between these two files itself: both on one such kind of file system.
bool SystemCopies(int from, int to) {
    struct statfs input;
    struct statfs output;
    return fstatfs(from, &input) == 0 && fstatfs(to, &output) == 0 && input.f_type == output.f_type &&
           CopiesItself(output);
}

}  // namespace

void ReserveOutputFile(OutputFile* file, std::uint64_t length) {
    if (!file->replacing || length == 0 || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    // Best effort, and no failure of it is the call's: errno stays what it was. tmpfs would
    // clear every page beforehand that the output then fills, which only costs time there. A file
    // system that copies by itself would have to give back the blocks it shares: on XFS a 64 x 64
    // region of 8000 x 6000 took 0.61 of the time without them, and the whole picture about as long.
    const int saved = errno;
    struct statfs system;
    if (fstatfs(file->descriptor, &system) == 0 && system.f_type != TMPFS_MAGIC && !CopiesItself(system))
        fallocate(file->descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    errno = saved;
}

bool WriteOutputFile(OutputFile* file, const void* bytes, std::size_t count) {
    const OutputPiece piece = {bytes, count};
    return WriteOutputPieces(file, &piece, 1);
}

bool WriteOutputPieces(OutputFile* file, const OutputPiece* pieces, int count) {
    // The tail goes first. It always starts on a page, so what is held back of the pieces, their
    // bytes past the last whole page, is less than a page and never the tail's own.
    iovec vectors[kMostOutputPieces + 1];
    int used = 0;
    if (file->tailBytes > 0) vectors[used++] = {file->tail, file->tailBytes};
    std::uint64_t total = file->tailBytes;
    for (int i = 0; i < count; ++i) {
        vectors[used++] = {const_cast<void*>(pieces[i].bytes), pieces[i].count};
        total += pieces[i].count;
        file->written += pieces[i].count;
    }
    const std::uint64_t held = file->replacing ? total % kOutputPageBytes : 0;
    if (held == total) {
        for (int i = 0; i < count; ++i) {
            if (pieces[i].count == 0) continue;
            std::memcpy(file->tail + file->tailBytes, pieces[i].bytes, pieces[i].count);
            file->tailBytes += pieces[i].count;
        }
        return true;
    }
    std::uint64_t now = total - held;
    int whole = 0;
    while (whole < used && now >= vectors[whole].iov_len) now -= vectors[whole++].iov_len;
    // The piece the last page ends in goes out shortened; the write moves only the vectors it
    // writes, so the held ones stay as they were.
    const iovec split = whole < used ? vectors[whole] : iovec{};
    if (now > 0) vectors[whole].iov_len = static_cast<std::size_t>(now);
    if (!WriteVectors(file->descriptor, vectors, whole + (now > 0 ? 1 : 0))) return false;
    if (whole < used) vectors[whole] = split;
    file->tailBytes = 0;
    for (int i = whole; i < used; ++i) {
        const auto from = static_cast<std::size_t>(i == whole ? now : 0);
        if (vectors[i].iov_len == from) continue;
        std::memcpy(file->tail + file->tailBytes, static_cast<const char*>(vectors[i].iov_base) + from,
                    vectors[i].iov_len - from);
        file->tailBytes += vectors[i].iov_len - from;
    }
    return true;
}

MovedBytes CopyInputToOutput(InputFile* input, OutputFile* output, std::uint64_t count) {
    MovedBytes moved{};
    // Only a temporary output's end is where written says; a direct one is written where it stands.
    if (!output->replacing || count < kLeastSystemCopy) return moved;
    const int saved = errno;
    const off_t start =
        SystemCopies(input->descriptor, output->descriptor) ? lseek(input->descriptor, 0, SEEK_CUR) : -1;
    errno = saved;
    if (start < 0) return moved;
    // The tail is first made a whole page from the input, so that the copy starts on a page of the
    // output and the writes after it still do.
    if (output->tailBytes > 0) {
        const std::size_t fill = kOutputPageBytes - output->tailBytes;
        const std::int64_t got = ReadInputFile(input, output->tail + output->tailBytes, fill);
        moved.inputFailed = got < 0;
        if (got < 0) return moved;
        output->tailBytes += static_cast<std::size_t>(got);
        output->written += static_cast<std::uint64_t>(got);
        moved.count = static_cast<std::uint64_t>(got);
        if (static_cast<std::size_t>(got) < fill) return moved;
        iovec page = {output->tail, kOutputPageBytes};
        moved.outputFailed = !WriteVectors(output->descriptor, &page, 1);
        if (moved.outputFailed) return moved;
        output->tailBytes = 0;
    }
    // Whole pages, so that the output still ends on one. Any error stops the copy: where the
    // system will not copy between these files (another file system, a file system or kernel
    // without the call, a filter that forbids it) the caller's reads and writes go on, and they
    // meet a real fault of either file themselves. Nothing copied is the input's end, or a file
    // (on /proc, say) the call reads as empty; the caller's reads tell the two apart.
    const std::uint64_t wanted = (count - moved.count) / kOutputPageBytes * kOutputPageBytes;
    loff_t from = start + static_cast<off_t>(moved.count);
    loff_t to = static_cast<loff_t>(output->written);
    std::uint64_t copied = 0;
    while (copied < wanted) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - copied, 1 << 30));
        const ssize_t done =
            Uninterrupted([&] { return copy_file_range(input->descriptor, &from, output->descriptor, &to, piece, 0); });
        if (done <= 0) break;
        copied += static_cast<std::uint64_t>(done);
    }
    errno = saved;
    // A copy that stopped inside a page counts as far as the page: the caller writes the rest of
    // it over what was copied, the same bytes again.
    copied -= copied % kOutputPageBytes;
    output->written += copied;
    moved.count += copied;
    if (lseek(input->descriptor, start + static_cast<off_t>(moved.count), SEEK_SET) < 0)
        moved.inputFailed = true;
    else if (lseek(output->descriptor, static_cast<off_t>(output->written), SEEK_SET) < 0)
        moved.outputFailed = true;
    return moved;
}

bool CloneInputToOutput(InputFile* input, OutputFile* output) {
    if (!output->replacing || output->written != 0) return false;
    const int saved = errno;
    struct stat cloned;
    bool done = Uninterrupted([&] { return ioctl(output->descriptor, FICLONE, input->descriptor); }) == 0 &&
                fstat(output->descriptor, &cloned) == 0;
    // The output's position goes to its end, where another thread's stray write through a reused
    // descriptor would make it longer, for the commit to see.
    if (done) {
        output->written = static_cast<std::uint64_t>(cloned.st_size);
        done = lseek(output->descriptor, cloned.st_size, SEEK_SET) == cloned.st_size;
    }
    if (!done && ftruncate(output->descriptor, 0) == 0) output->written = 0;
    errno = saved;
    return done && output->written > 0;
}

bool WriteOutputAt(OutputFile* file, std::uint64_t offset, const void* bytes, std::size_t count) {
    if (offset + count > file->written) {
        errno = EINVAL;
        return false;
    }
    for (std::size_t done = 0; done < count;) {
        const ssize_t put = Uninterrupted([&] {
            return pwrite(file->descriptor, static_cast<const char*>(bytes) + done, count - done,
                          static_cast<off_t>(offset + done));
        });
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool CommitOutputFile(OutputFile* file) {
    if (!file->replacing) return close(file->descriptor) == 0 || errno == EINTR;
    const std::size_t tailBytes = file->tailBytes;
    iovec tail = {file->tail, tailBytes};
    bool complete = WriteVectors(file->descriptor, &tail, tailBytes > 0 ? 1 : 0);
    // Another thread's stray write through a reused descriptor would have made the file longer.
    struct stat written;
    complete = complete && fstat(file->descriptor, &written) == 0 &&
               static_cast<std::uint64_t>(written.st_size) == file->written;
    if (complete && file->existed) {
        // Owner first, as a change of owner clears the set-id bits. Only root may hand a file to
        // another owner; for anyone else the new file stays theirs.
        [[maybe_unused]] const int ownerKept = fchown(file->descriptor, file->owner, file->group);
        // Before the mode, while the temporary file is still the caller's to write; the mode then
        // sets the ACL's owner, mask and other entries to what they were.
        complete = CarryAttributes(file);
    }
    complete = complete && fchmod(file->descriptor, file->mode) == 0;
    complete = (close(file->descriptor) == 0 || errno == EINTR) && complete;
    complete = complete && RenameIntoPlace(file, written);
    const int error = errno;
    if (!complete) unlinkat(file->folder, file->temporaryName, 0);
    Unlist(file);
    CloseDescriptor(file->folder);
    errno = error;
    return complete;
}

void DiscardOutputFile(OutputFile* file) {
    CloseDescriptor(file->descriptor);
    if (!file->replacing) return;
    unlinkat(file->folder, file->temporaryName, 0);
    Unlist(file);
    CloseDescriptor(file->folder);
}

void WriteCallLine(const char* line) {
    pthread_mutex_lock(&gStandardStreamTurn);
    // One call per line: stdio locks the stream for it, so lines of concurrent calls never mix.
    std::fputs(line, stdout);
    std::fflush(stdout);
    ++gLinesWritten;
    pthread_mutex_unlock(&gStandardStreamTurn);
}

int LastSystemError() { return errno; }
