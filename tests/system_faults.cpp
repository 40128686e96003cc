// SPDX-License-Identifier: MIT
#include "system_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

// The armed faults; a test arms them on its own thread around one call.
struct Faults {
    std::int64_t readsLeft = -1;  // -1: no limit
    std::string truncatePath;
    std::int64_t truncateLength = 0;
    // Counts calls of read, and only while truncatePath is set.
    int readsUntilTruncation = 0;
    std::int64_t writesLeft = -1;
    // A cap on each single write, where writesLeft is a total that runs down.
    std::int64_t longestWrite = -1;
    std::function<void()> renameWork;
    int renameError = 0;
    // Kept apart from renameError, since an armed rename with error 0 still runs the work and then
    // goes ahead.
    bool renameArmed = false;
    bool closeOfOutputFails = false;
    bool closeOfFileFails = false;
    // Device and inode are compared, so a descriptor matches whatever path it was opened by.
    struct stat closeFailingFile = {};
    std::function<void(int)> watch;
    int writesUntilStray = 0;
    std::string strayText;
    std::int64_t copiesLeft = -1;
    int copyError = 0;
    std::int64_t copied = 0;
    long fileSystem = 0;
    bool clonesArmed = false;
    int cloneError = 0;
    int clones = 0;
};

// The setters below fill this in, and the replaced C library functions consult it and count it
// down on each call. It is one plain global without a lock, so no other thread should be doing
// file work while a fault is armed.
Faults faults;

// RTLD_NEXT finds the definition after this one in the lookup order, the C library's; calling the
// name directly would come back to the replacement. Callers keep the result in a static, so each
// looks it up once.
template <typename Function>
Function* Real(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// How much of a count bytes transfer a limit lets through; -1 when it allows none.
std::int64_t Allowed(std::int64_t* left, std::size_t count) {
    // A limit of 10 met by two transfers of 6 lets through 6, then 4, and then returns -1: a short
    // transfer comes before the failure.
    if (*left < 0) return static_cast<std::int64_t>(count);
    if (*left == 0) return -1;
    const auto allowed = std::min<std::int64_t>(*left, static_cast<std::int64_t>(count));
    *left -= allowed;
    return allowed;
}

std::size_t WriteLimit(std::size_t count) {
    return faults.longestWrite > 0 ? std::min<std::size_t>(count, faults.longestWrite) : count;
}

}  // namespace

// read and pread64 draw on the same total; once it is used up they fail with EIO. Zero fails the
// very next one.
void FailReadsAfter(std::int64_t bytes) { faults.readsLeft = bytes; }

// The read that brings the count to zero still returns the old contents; the file shrinks right
// after it. reads must be at least 1, because the count is lowered before it is compared with
// zero.
void TruncateAfterReads(const std::string& path, std::int64_t length, int reads) {
    faults.truncatePath = path;
    faults.truncateLength = length;
    faults.readsUntilTruncation = reads;
}

// write, pwrite64 and the pieces of a split writev share this total, and get ENOSPC when it is
// spent.
void FailWritesAfter(std::int64_t bytes) { faults.writesLeft = bytes; }

void ShortenWrites(std::int64_t bytes) { faults.longestWrite = bytes; }

// Acts on the next renameat only. The work runs just before the real rename, after whatever the
// caller has already checked; a nonzero error then takes the rename's place.
void InterfereWithRename(const std::function<void()>& work, int error) {
    faults.renameWork = work;
    faults.renameError = error;
    faults.renameArmed = true;
}

// The file must exist now, since its identity is recorded here. If stat fails, nothing is armed,
// and a file created later under the same path does not match unless it has the same inode.
void FailCloseOf(const std::string& path) {
    faults.closeOfFileFails = stat(path.c_str(), &faults.closeFailingFile) == 0;
}

void FailCloseOfOutput() { faults.closeOfOutputFails = true; }

void WatchWrites(const std::function<void(int descriptor)>& watch) { faults.watch = watch; }

// The text goes out through the same descriptor at its current file position, straight after the
// nth write that the limits let through.
void StrayWriteAfter(int nth, const std::string& text) {
    faults.writesUntilStray = nth;
    faults.strayText = text;
}

// An error of 0 makes the refused copy return 0, as at the end of a file, instead of failing.
void RefuseSystemCopiesAfter(std::int64_t bytes, int error) {
    faults.copiesLeft = bytes;
    faults.copyError = error;
}

std::int64_t SystemCopiedBytes() { return faults.copied; }

void PretendFileSystem(long type) { faults.fileSystem = type; }

// With error 0 clones are not refused but carried out as plain copies and counted, so a test can
// run on a file system that has no clones.
void RefuseClones(int error) {
    faults.clonesArmed = true;
    faults.cloneError = error;
}

int ClonesMade() { return faults.clones; }

// The library is built with 64-bit file offsets, which give its fstatfs this name.
extern "C" __attribute__((visibility("default"))) int fstatfs64(int descriptor, struct statfs64* system) {
    static auto* real = Real<int(int, struct statfs64*)>("fstatfs64");
    const int result = real(descriptor, system);
    // The real call fills in the structure first, so only the type is changed and the other fields
    // stay true.
    if (result == 0 && descriptor > 2 && faults.fileSystem != 0) system->f_type = faults.fileSystem;
    return result;
}

// This also resets the copied bytes and the clone count, so read those before clearing.
void ClearSystemFaults() { faults = Faults{}; }

extern "C" __attribute__((visibility("default"))) ssize_t copy_file_range(int from, off_t* fromOffset, int to,
                                                                          off_t* toOffset, std::size_t count,
                                                                          unsigned flags) {
    static auto* real = Real<ssize_t(int, off_t*, int, off_t*, std::size_t, unsigned)>("copy_file_range");
    // The kernel's copy passes through neither read nor write, so these faults would never be met.
    // Failing with EXDEV lets a caller that falls back to plain reads and writes run into them. A
    // limit set on the copies themselves takes precedence.
    const bool readsOrWritesFail = faults.readsLeft >= 0 || !faults.truncatePath.empty() || faults.writesLeft >= 0 ||
                                   faults.longestWrite >= 0 || faults.watch || faults.writesUntilStray > 0;
    if (readsOrWritesFail && faults.copiesLeft < 0) {
        errno = EXDEV;
        return -1;
    }
    if (faults.copiesLeft >= 0) {
        if (faults.copiesLeft == 0) {
            errno = faults.copyError;
            return faults.copyError == 0 ? 0 : -1;
        }
        // With 100 bytes left, a request for 64 passes whole, the next 64 is cut to 36, and the
        // one after is refused.
        count = std::min<std::size_t>(count, static_cast<std::size_t>(faults.copiesLeft));
    }
    const ssize_t done = real(from, fromOffset, to, toOffset, count, flags);
    if (done > 0) {
        faults.copied += done;
        // The real call may copy less than asked, so only what it did is charged.
        if (faults.copiesLeft >= 0) faults.copiesLeft -= done;
    }
    return done;
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int descriptor, void* bytes, std::size_t count) {
    static auto* real = Real<ssize_t(int, void*, std::size_t)>("read");
    // The standard streams are left alone, so a test's own input and output neither fail nor use
    // up the limits.
    if (descriptor <= 2) return real(descriptor, bytes, count);
    const std::int64_t allowed = Allowed(&faults.readsLeft, count);
    if (allowed < 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = real(descriptor, bytes, static_cast<std::size_t>(allowed));
    // Clearing the path disarms the fault, so the file is cut only once.
    if (!faults.truncatePath.empty() && --faults.readsUntilTruncation == 0) {
        truncate(faults.truncatePath.c_str(), faults.truncateLength);
        faults.truncatePath.clear();
    }
    return got;
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int descriptor, void* bytes, std::size_t count,
                                                                  off_t offset) {
    static auto* real = Real<ssize_t(int, void*, std::size_t, off_t)>("pread64");
    if (descriptor <= 2) return real(descriptor, bytes, count, offset);
    // Positional reads use up the shared limit but do not move the truncation count.
    const std::int64_t allowed = Allowed(&faults.readsLeft, count);
    if (allowed < 0) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, bytes, static_cast<std::size_t>(allowed), offset);
}

namespace {

// Skips the limits, the watch and the stray count, so the stray text is not charged or counted as
// a write itself.
ssize_t RealWrite(int descriptor, const void* bytes, std::size_t count) {
    static auto* real = Real<ssize_t(int, const void*, std::size_t)>("write");
    return real(descriptor, bytes, count);
}

void BeforeWrite(int descriptor) {
    if (faults.watch) faults.watch(descriptor);
}

ssize_t AfterWrite(int descriptor, ssize_t result) {
    if (faults.writesUntilStray > 0 && --faults.writesUntilStray == 0) {
        // The stray write may change errno, and the caller must still see the error of its own
        // write.
        const int error = errno;
        RealWrite(descriptor, faults.strayText.data(), faults.strayText.size());
        errno = error;
    }
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int descriptor, const void* bytes, std::size_t count) {
    if (descriptor <= 2) return RealWrite(descriptor, bytes, count);
    // The watch runs before the limit is checked, so it also sees a write that is then refused.
    BeforeWrite(descriptor);
    // The per-write cap comes first, so the total is charged only for bytes let through: a cap of
    // 4 on a write of 10 takes 4.
    const std::int64_t allowed = Allowed(&faults.writesLeft, WriteLimit(count));
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    return AfterWrite(descriptor, RealWrite(descriptor, bytes, static_cast<std::size_t>(allowed)));
}

// Gathered writes go through write, one piece at a time, so that the limits above apply to them
// byte for byte; the first short piece ends the call, as a short writev would.
extern "C" __attribute__((visibility("default"))) ssize_t writev(int descriptor, const iovec* pieces, int count) {
    static auto* real = Real<ssize_t(int, const iovec*, int)>("writev");
    if (descriptor <= 2) return real(descriptor, pieces, count);
    // Without limits the pieces go out together and count as one write for the watch and the stray
    // text; split up below, each piece counts separately.
    if (faults.writesLeft < 0 && faults.longestWrite < 0) {
        BeforeWrite(descriptor);
        return AfterWrite(descriptor, real(descriptor, pieces, count));
    }
    ssize_t done = 0;
    for (int i = 0; i < count; ++i) {
        const ssize_t put = write(descriptor, pieces[i].iov_base, pieces[i].iov_len);
        // Bytes already written are reported as a short success, and the error waits for the next
        // call. With 10 bytes left, pieces of 6 and 8 return 10, and the next call gets ENOSPC.
        if (put < 0) return done > 0 ? done : -1;
        done += put;
        // Under a cap one piece ends the call, since a second could take the total past it.
        if (static_cast<std::size_t>(put) < pieces[i].iov_len || faults.longestWrite > 0) break;
    }
    return done;
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int descriptor, const void* bytes,
                                                                   std::size_t count, off_t offset) {
    static auto* real = Real<ssize_t(int, const void*, std::size_t, off_t)>("pwrite64");
    if (descriptor <= 2) return real(descriptor, bytes, count, offset);
    BeforeWrite(descriptor);
    const std::int64_t allowed = Allowed(&faults.writesLeft, WriteLimit(count));
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    return AfterWrite(descriptor, real(descriptor, bytes, static_cast<std::size_t>(allowed), offset));
}

namespace {

// A clone made as a copy: the source's bytes, read and written past the limits above.
int CopyInstead(int to, int from) {
    // These local names hide the replaced functions, so the loop reaches the real ones. Positional
    // calls leave both descriptors' file positions where they were, as a clone does.
    static auto* read = Real<ssize_t(int, void*, std::size_t, off_t)>("pread64");
    static auto* write = Real<ssize_t(int, const void*, std::size_t, off_t)>("pwrite64");
    char chunk[1 << 16];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = read(from, chunk, sizeof chunk, offset);
        if (got < 0) return -1;
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, chunk + done, static_cast<std::size_t>(got - done), offset + done);
            // A write of zero bytes counts as failure too, or this loop could run forever.
            if (put <= 0) return -1;
            done += put;
        }
        offset += got;
    }
    // Cuts off what remains of a longer target: a 6-byte source over a 10-byte file leaves 6
    // bytes.
    return ftruncate(to, offset);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int descriptor, unsigned long request, ...) {
    static auto* real = Real<int(int, unsigned long, void*)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request != FICLONE || descriptor <= 2 || !faults.clonesArmed) return real(descriptor, request, argument);
    if (faults.cloneError != 0) {
        errno = faults.cloneError;
        return -1;
    }
    // FICLONE is issued on the target and carries the source descriptor as its argument, hence the
    // cast back from a pointer.
    const int result = CopyInstead(descriptor, static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
    if (result == 0) ++faults.clones;
    return result;
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromFolder, const char* from, int toFolder,
                                                               const char* to) {
    static auto* real = Real<int(int, const char*, int, const char*)>("renameat");
    if (!faults.renameArmed) return real(fromFolder, from, toFolder, to);
    // Disarmed before the work runs, so that a renameat made by the work itself goes straight
    // through.
    faults.renameArmed = false;
    if (faults.renameWork) faults.renameWork();
    if (faults.renameError == 0) return real(fromFolder, from, toFolder, to);
    errno = faults.renameError;
    return -1;
}

extern "C" __attribute__((visibility("default"))) int close(int descriptor) {
    static auto* real = Real<int(int)>("close");
    bool fails = false;
    struct stat info;
    // The descriptor has to be examined before the real close, after which it no longer names the
    // file.
    if (descriptor > 2 && (faults.closeOfOutputFails || faults.closeOfFileFails) && fstat(descriptor, &info) == 0) {
        const int flags = fcntl(descriptor, F_GETFL);
        // The access mode is a masked value, not a flag bit, so O_RDWR counts as writing too. An
        // O_PATH descriptor cannot write and is left out.
        const bool writing = flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY;
        const bool theFile = faults.closeOfFileFails && info.st_dev == faults.closeFailingFile.st_dev &&
                             info.st_ino == faults.closeFailingFile.st_ino;
        fails = (faults.closeOfOutputFails && writing) || theFile;
    }
    // The real close runs even when failure is reported, so the descriptor is released and the
    // caller must not close it again.
    const int result = real(descriptor);
    if (!fails) return result;
    // Both faults are cleared together, so one failed close uses up whichever were armed.
    faults.closeOfOutputFails = faults.closeOfFileFails = false;
    errno = EIO;
    return -1;
}
