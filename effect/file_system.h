// SPDX-License-Identifier: MIT
// The files of one call: the input read front to back, the output built beside its target and
// put in place only when complete.
#ifndef QUORVEL_EFFECT_FILE_SYSTEM_H
#define QUORVEL_EFFECT_FILE_SYSTEM_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "quorvel.h"

#ifndef _WIN32
#include <sys/types.h>
#endif

// Paths as the system takes them: wide on Windows, whose file API is UTF-16; the system's own
// bytes elsewhere, so that any name a file can have is reached.
#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

// Room for a path of the library's export converted for the system: a Windows path needs none.
struct PathBuffer {
#ifdef _WIN32
    char unused;
#else
    char text[PATH_MAX];
#endif
};

// The export's path as the file layer takes it: the same on Windows, UTF-8 in buffer elsewhere.
// Null for a null path, or one no file can have (an unpaired surrogate) or that is too long.
const PathChar* SystemPath(const QuorvelChar* path, PathBuffer* buffer);

#ifdef _WIN32
// Long enough for a path in the \\?\ form the system gives back for an open file.
constexpr std::size_t kLongestPath = 4096;

struct InputFile {
    void* handle;
};

struct OutputFile {
    void* handle;
    bool replacing;                    // written to temporaryPath, moved onto targetPath on commit
    wchar_t targetPath[kLongestPath];  // the file the path names once links are followed
    wchar_t temporaryPath[kLongestPath];
    std::uint64_t written;  // what the temporary file must hold on commit
};
#else
struct InputFile {
    int descriptor;
};

// A temporary output is written in whole pages of the file: a write that ends inside a page makes
// the page cache take that page twice. On ext4 holding back the part-page took 2000 x 1500 from
// 1.39 to 1.30 of cp's time. The bytes past the last whole page wait in tail.
constexpr std::size_t kOutputPageBytes = 4096;

struct OutputFile {
    int descriptor;
    bool replacing;           // written to temporaryName, renamed onto name in folder on commit
    int folder;               // the folder that holds the replaced or new file
    char name[NAME_MAX + 1];  // its name there, once every link on the way is followed
    char temporaryName[NAME_MAX + 1];
    bool existed;  // the replaced file's owner and mode go to the new one on commit
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::uint64_t written;  // what the file must hold on commit; anything else wrote into it too
    std::size_t tailBytes;  // of written, those still in tail
    std::uint8_t tail[kOutputPageBytes];
    OutputFile* listedBefore;  // neighbours in the list of temporary files, when it is kept
    OutputFile* listedAfter;
};

// Given as OpenOutputFile's path, this very text (not another copy of it) is the process's
// standard output as a stream: written where it stands, from its offset, as cat writes it, with
// no temporary file. Any other path naming standard output follows the rule for a path.
extern const char kStandardOutputStream[];

// From now on, the temporary files this layer creates are listed until they are put in place or
// removed. Called once, before any other thread of the process starts; the library never calls
// it, so its hosts pay nothing for the list.
void ListTemporaryFiles();

// For a process about to end: removes every listed temporary file and keeps the list locked, so
// that no call creates another one afterwards.
void RemoveTemporaryFilesForGood();
#endif

// False when the path is null or cannot be converted or opened.
bool OpenInputFile(const PathChar* path, InputFile* file);

// Reads up to count bytes; fewer only at the end of the file. -1 on a read error.
std::int64_t ReadInputFile(InputFile* file, void* bytes, std::size_t count);

#ifndef _WIN32
// Reads up to count bytes from offset of a regular file, leaving its position alone; fewer only
// at the end of the file. -1 on a read error. The command reads bottom-up BMP rows with it.
std::int64_t ReadInputFileAt(InputFile* file, std::uint64_t offset, void* bytes, std::size_t count);
#endif

// The length of a regular file; false for pipes and devices, whose length is unknown.
bool InputFileLength(InputFile* file, std::uint64_t* length);

void CloseInputFile(InputFile* file);

// Prepares the output without touching an existing file. A regular file with a name, or a new
// one, is written to a new temporary file in the folder of its real name; anything else the path
// names (a device, FIFO, pipe, terminal, or a file without a name of its own) is opened for
// writing directly. False for a null or empty path, a folder, a missing folder, a target the
// caller may not write, a link planted in a shared folder, or any failure to create the file.
bool OpenOutputFile(const PathChar* path, OutputFile* file);

// Asks the file system to set aside length bytes for a temporary output, so that it need not find
// room block by block as the output is written. Where it cannot (tmpfs, FAT), where the file
// system copies by itself (see CopyInputToOutput) and would only give the room back, or where the
// output is written directly, nothing changes; the file's length is still what is written to it.
void ReserveOutputFile(OutputFile* file, std::uint64_t length);

bool WriteOutputFile(OutputFile* file, const void* bytes, std::size_t count);

struct OutputPiece {
    const void* bytes;
    std::size_t count;
};

// The most pieces WriteOutputPieces takes at once.
constexpr int kMostOutputPieces = 256;

// Writes count pieces in order, as one write where the system can gather them. Bytes of a
// temporary output past its last whole page may be written only by the next call or the commit.
bool WriteOutputPieces(OutputFile* file, const OutputPiece* pieces, int count);

// What CopyInputToOutput moved, and which file failed if one did.
struct MovedBytes {
    std::uint64_t count;
    bool inputFailed;
    bool outputFailed;
};

// Moves up to count bytes from the input's position to the output's end, as far as it can without
// their passing through the process, where the system copies between the two files itself; both
// files' positions move on by what was moved. Fewer where the input ends, where the count is too
// small to gain by it, where the file system would copy no faster than reads and writes (ext4,
// tmpfs), or where the system will not copy (a pipe, another file system, a kernel without such a
// copy, Windows): the caller moves the rest itself.
MovedBytes CopyInputToOutput(InputFile* input, OutputFile* output, std::uint64_t count);

#ifndef _WIN32
// Makes a temporary output that nothing has been written to yet a copy of the whole input, where
// the file system can make one by sharing the input's blocks (XFS, btrfs, bcachefs: FICLONE): one
// call however long the file, as cp copies there. The output then counts the copy as written, and
// the caller changes it in place with WriteOutputAt. False where the file system cannot, or the
// output is not such a file, with both files as they were: the caller writes the output as usual.
bool CloneInputToOutput(InputFile* input, OutputFile* output);

// Writes count bytes over what a temporary output already holds, from offset; the output's
// length stays what it was. Only after CloneInputToOutput.
bool WriteOutputAt(OutputFile* file, std::uint64_t offset, const void* bytes, std::size_t count);
#endif

// Closes the output and renames it into place, once it holds exactly what was written to it. A
// replaced file's owner and mode go to the new one, and on POSIX systems its ACL and user.*
// extended attributes too, so that the new file grants nobody more or less than the old one. On
// failure nothing is left but the target as it was.
bool CommitOutputFile(OutputFile* file);

// Closes the output and removes the temporary file; the target stays as it was.
void DiscardOutputFile(OutputFile* file);

#ifndef _WIN32
// What a caller writing many outputs at once sees of a thread's commits, so that no two of them
// end in one file however the folder folds names or links them. Just before a temporary output
// is renamed onto its name, mayReplace is asked about what the name holds then (null for
// nothing); false refuses it, and the commit fails with EEXIST. committed is then told the file
// the output became. Watched commits of every thread take turns, so calls never overlap and the
// name cannot change between the question and the rename. The library watches none.
// Files are told apart by device and inode, in types of their own: the layer is built with 64-bit
// file offsets, its callers need not be, and their struct stat can differ.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
};

struct CommitWatch {
    bool (*mayReplace)(void* context, const FileIdentity* target);
    void (*committed)(void* context, const FileIdentity& file);
    void* context;
};

// Sets the calling thread's watch; null for none.
void WatchCommits(const CommitWatch* watch);
#endif

// Writes a call's line to standard output, whole and flushed, never into a file this layer is
// opening for another call while the host has standard output closed.
void WriteCallLine(const char* line);

// Why the last of these calls that failed on this thread failed: errno, or Windows' own error code.
int LastSystemError();

#endif
