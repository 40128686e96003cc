// The files of one call: the input read front to back, the output built beside its target and
// put in place only when complete.
#ifndef QUORVEL_EFFECT_FILE_SYSTEM_H
#define QUORVEL_EFFECT_FILE_SYSTEM_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "quorvel.h"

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
};
#else
struct InputFile {
    int descriptor;
};

struct OutputFile {
    int descriptor;
    bool replacing;             // written to temporaryPath, renamed onto targetPath on commit
    char targetPath[PATH_MAX];  // the file the path names once symbolic links are followed
    char temporaryPath[PATH_MAX];
};
#endif

// False when the path is null or cannot be converted or opened.
bool OpenInputFile(const QuorvelChar* path, InputFile* file);

// Reads up to count bytes; fewer only at the end of the file. -1 on a read error.
std::int64_t ReadInputFile(InputFile* file, void* bytes, std::size_t count);

// The length of a regular file; false for pipes and devices, whose length is unknown.
bool InputFileLength(InputFile* file, std::uint64_t* length);

void CloseInputFile(InputFile* file);

// Prepares the output without touching an existing file: a regular or new file is written to a
// new temporary file in the target's folder; a device or FIFO is opened for writing directly.
// False for a null or empty path, a folder, a missing folder, a target the caller may not write
// or any failure to create the file.
bool OpenOutputFile(const QuorvelChar* path, OutputFile* file);

bool WriteOutputFile(OutputFile* file, const void* bytes, std::size_t count);

struct OutputPiece {
    const void* bytes;
    std::size_t count;
};

// The most pieces WriteOutputPieces takes at once.
constexpr int kMostOutputPieces = 64;

// Writes count pieces in order, as one write where the system can gather them.
bool WriteOutputPieces(OutputFile* file, const OutputPiece* pieces, int count);

// Closes the output and renames it into place. On failure nothing is left but the target as it was.
bool CommitOutputFile(OutputFile* file);

// Closes the output and removes the temporary file; the target stays as it was.
void DiscardOutputFile(OutputFile* file);

#endif
