// SPDX-License-Identifier: MIT
// Faults in the system calls a file pass makes, for the tests. The test program itself defines
// read, pread, write, writev, pwrite, copy_file_range, ioctl, fstatfs,
// renameat and close; the library's calls reach these first, and each passes
// straight to the C library unless a test has armed a fault. The library is not changed for it,
// so the seam costs a production build nothing. Only descriptors above 2 are touched, so
// standard output and the test framework carry on as usual. The definitions have default
// visibility: the dynamic linker resolves the library's calls to them only if the program
// exports them.
#ifndef QUORVEL_TESTS_SYSTEM_FAULTS_H
#define QUORVEL_TESTS_SYSTEM_FAULTS_H

#include <cstdint>
#include <functional>
#include <string>

// Reads (read, pread) succeed for bytes more bytes, then fail with EIO (a read across the limit is short).
void FailReadsAfter(std::int64_t bytes);

// Once reads reads have returned, path is cut to length: a file truncated by another program
// part of the way through the call.
void TruncateAfterReads(const std::string& path, std::int64_t length, int reads);

// Writes (write, writev, pwrite) succeed for bytes more bytes, then fail with ENOSPC (a write across the limit is short).
void FailWritesAfter(std::int64_t bytes);

// Every write and writev moves at most bytes, as a pipe or a signal may leave it.
void ShortenWrites(std::int64_t bytes);

// The next rename runs work first (which may remove or lock its folder) and then, unless error is
// 0, fails with error without renaming.
void InterfereWithRename(const std::function<void()>& work, int error);

// The next close of the file at path, or of any descriptor open for writing, closes it and then
// reports EIO, as a file system that fails to write back data reports it.
void FailCloseOf(const std::string& path);
void FailCloseOfOutput();

// Runs watch with the descriptor before each write and writev, as a neighbour looking at the file
// while it is written would.
void WatchWrites(const std::function<void(int descriptor)>& watch);

// After the nth write or writev from now, text goes into the same descriptor as well, as another
// thread's message would if the descriptor were its standard output.
void StrayWriteAfter(int nth, const std::string& text);

// copy_file_range copies at most bytes more, then fails with error, or copies nothing and returns
// 0 when error is 0, as a file on /proc answers it. While a fault of reads or writes is armed
// without it, copy_file_range fails with EXDEV, so that the fault meets every byte as the pass
// falls back to reads and writes.
void RefuseSystemCopiesAfter(std::int64_t bytes, int error);

// Clones of a whole file (FICLONE) fail with error; or, with error 0, are made as plain copies of
// its bytes, so that a pass painting over a clone runs on any file system. Unarmed, they go to
// the system.
void RefuseClones(int error);

// The clones made (or copied in their stead) since the last ClearSystemFaults.
int ClonesMade();

// Every file is said to be on a file system of this type (statfs's f_type), as if the test's
// folders were there.
void PretendFileSystem(long type);

// The bytes copy_file_range has copied since the last ClearSystemFaults.
std::int64_t SystemCopiedBytes();

// Back to plain system calls.
void ClearSystemFaults();

#endif
