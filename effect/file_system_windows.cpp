// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "file_system.h"

namespace {

// Temporary names are tried until one is free; a clash means a stale file of a crashed call.
constexpr int kTemporaryNameAttempts = 100;

// One ReadFile or WriteFile moves at most a DWORD's worth; this keeps each well inside it.
constexpr std::size_t kLargestTransfer = 1 << 30;

// What a new file may be created with of a replaced file's attributes; READONLY is refused
// before it gets this far.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Any other handle on these files may read, write, rename or delete them meanwhile, as a call on
// one path for input and output needs.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Length of the folder part of path, its final separator or drive colon included.
std::size_t FolderLength(const wchar_t* path) {
    std::size_t folder = 0;
    for (std::size_t i = 0; path[i] != 0; ++i)
        if (path[i] == L'\\' || path[i] == L'/' || path[i] == L':') folder = i + 1;
    return folder;
}

// Appends text at *length, keeping the terminator, if it fits in capacity.
bool Append(wchar_t* path, std::size_t* length, std::size_t capacity, const wchar_t* text) {
    const std::size_t extra = std::wcslen(text);
    if (*length + extra >= capacity) return false;
    std::wmemcpy(path + *length, text, extra + 1);
    *length += extra;
    return true;
}

bool AppendNumber(wchar_t* path, std::size_t* length, std::size_t capacity, unsigned long number) {
    wchar_t digits[16];
    wchar_t* start = digits + 15;
    *start = 0;
    do {
        *--start = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number != 0);
    return Append(path, length, capacity, start);
}

HANDLE CreateTemporaryFile(const wchar_t* targetPath, wchar_t* temporaryPath, DWORD attributes) {
    const std::size_t folder = FolderLength(targetPath);
    if (folder >= kLongestPath) return INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::wmemcpy(temporaryPath, targetPath, folder);
        temporaryPath[folder] = 0;
        std::size_t length = folder;
        if (!Append(temporaryPath, &length, kLongestPath, L".quorvel-") ||
            !AppendNumber(temporaryPath, &length, kLongestPath, GetCurrentThreadId()) ||
            !Append(temporaryPath, &length, kLongestPath, L"-") ||
            !AppendNumber(temporaryPath, &length, kLongestPath, static_cast<unsigned long>(attempt)) ||
            !Append(temporaryPath, &length, kLongestPath, L".tmp"))
            return INVALID_HANDLE_VALUE;
        // Shared with nobody: no other program reads or writes a picture that is not finished.
        const HANDLE handle = CreateFileW(temporaryPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

const PathChar* SystemPath(const QuorvelChar* path, PathBuffer*) { return path; }

bool OpenInputFile(const PathChar* path, InputFile* file) {
    if (path == nullptr) return false;
    file->handle =
        CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return file->handle != INVALID_HANDLE_VALUE;
}

std::int64_t ReadInputFile(InputFile* file, void* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const DWORD wanted = static_cast<DWORD>(count - done < kLargestTransfer ? count - done : kLargestTransfer);
        DWORD got = 0;
        if (!ReadFile(file->handle, static_cast<char*>(bytes) + done, wanted, &got, nullptr)) {
            // A pipe whose writer has gone has simply ended.
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

bool InputFileLength(InputFile* file, std::uint64_t* length) {
    LARGE_INTEGER size;
    if (GetFileType(file->handle) != FILE_TYPE_DISK || !GetFileSizeEx(file->handle, &size)) return false;
    *length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

void CloseInputFile(InputFile* file) { CloseHandle(file->handle); }

bool OpenOutputFile(const PathChar* path, OutputFile* file) {
    if (path == nullptr || path[0] == 0) return false;
    file->written = 0;
    // Opening an existing target for writing, without changing it, asks the permission that
    // writing over it takes; a folder refuses it.
    const HANDLE existing = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (existing == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        // A link whose target is missing: the rename would replace the link itself, so it is
        // refused rather than broken.
        const DWORD linkAttributes = GetFileAttributesW(path);
        if (linkAttributes != INVALID_FILE_ATTRIBUTES && (linkAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return false;
        const std::size_t length = std::wcslen(path);
        if (length >= kLongestPath) return false;
        std::wmemcpy(file->targetPath, path, length + 1);
    } else {
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            file->replacing = false;
            file->handle = existing;
            return true;
        }
        BY_HANDLE_FILE_INFORMATION info;
        // The final path is the file a link leads to: it is replaced and the link kept.
        const DWORD length = GetFinalPathNameByHandleW(existing, file->targetPath, kLongestPath, FILE_NAME_NORMALIZED);
        const bool usable = length > 0 && length < kLongestPath && GetFileInformationByHandle(existing, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
        CloseHandle(existing);
        if (!usable) return false;
        if ((info.dwFileAttributes & kKeptAttributes) != 0) attributes = info.dwFileAttributes & kKeptAttributes;
    }
    file->replacing = true;
    file->handle = CreateTemporaryFile(file->targetPath, file->temporaryPath, attributes);
    return file->handle != INVALID_HANDLE_VALUE;
}

void ReserveOutputFile(OutputFile* file, std::uint64_t length) {
    if (!file->replacing || length == 0 || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    // Best effort, and no failure of it is the call's: the last error stays what it was. The
    // file's end stays where the writes put it.
    const DWORD saved = GetLastError();
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    SetFileInformationByHandle(file->handle, FileAllocationInfo, &allocation, sizeof allocation);
    SetLastError(saved);
}

bool WriteOutputFile(OutputFile* file, const void* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const DWORD wanted = static_cast<DWORD>(count - done < kLargestTransfer ? count - done : kLargestTransfer);
        DWORD put = 0;
        if (!WriteFile(file->handle, static_cast<const char*>(bytes) + done, wanted, &put, nullptr) || put == 0)
            return false;
        done += put;
        file->written += put;
    }
    return true;
}

bool WriteOutputPieces(OutputFile* file, const OutputPiece* pieces, int count) {
    for (int i = 0; i < count; ++i)
        if (!WriteOutputFile(file, pieces[i].bytes, pieces[i].count)) return false;
    return true;
}

// Every byte goes through the caller's reads and writes here.
MovedBytes CopyInputToOutput(InputFile*, OutputFile*, std::uint64_t) { return {}; }

bool CommitOutputFile(OutputFile* file) {
    if (!file->replacing) return CloseHandle(file->handle) != 0;
    // Bytes the call did not write (through a stray use of its handle) make it another picture.
    LARGE_INTEGER size;
    const bool whole = GetFileSizeEx(file->handle, &size) && static_cast<std::uint64_t>(size.QuadPart) == file->written;
    const bool closed = CloseHandle(file->handle) != 0;
    if (whole && closed && MoveFileExW(file->temporaryPath, file->targetPath, MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(file->temporaryPath);
    return false;
}

void DiscardOutputFile(OutputFile* file) {
    CloseHandle(file->handle);
    if (file->replacing) DeleteFileW(file->temporaryPath);
}

void WriteCallLine(const char* line) {
    // One call per line: the C runtime locks the stream for it, so lines of concurrent calls
    // never mix.
    std::fputs(line, stdout);
    std::fflush(stdout);
}

int LastSystemError() { return static_cast<int>(GetLastError()); }
