// SPDX-License-Identifier: MIT
// The file pass on Windows, through the DLL's import library: wide paths, Windows' own file
// rules (read-only and locked files, attributes, devices) and the same promises as elsewhere.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "bmp_fixture.h"
#include "library_lines.h"
#include "quorvel.h"
#include "windows_fixture.h"

namespace {


// Runs the library's file pass on real files in a scratch folder and checks three things together:
// the returned result, the line printed to standard output and the bytes left in the folder.
// Inputs are built in memory, written out, passed through the imported function, and compared with
// an expected output worked out separately from the same input bytes. Failure cases compare a
// snapshot of the folder from before the call with one from after. Later tests add helper threads
// that look for temporary files, serve a named pipe or make calls in parallel. Those threads work
// on structures owned by the test, so each test waits for its threads before it reads the results
// or returns.
struct CallResult {
    int result;
    std::string line;
};

// Standard output is captured just around the call, and the result comes back through the lambda's
// reference. This overload takes raw pointers so that a null path can be passed as it is.
CallResult Call(const wchar_t* input, const wchar_t* output) {
    int result = 0;
    const std::string line = CaptureStdout([&] { result = ROZOzivode(input, output); });
    return {result, line};
}

// Paths held as strings land here. A null must not, because a std::wstring cannot be built from a
// null pointer.
CallResult Call(const std::wstring& input, const std::wstring& output) { return Call(input.c_str(), output.c_str()); }

// Gives each test a folder of its own and, after the test, checks that no handle was left open
// before removing that folder.
class WindowsFilePass : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }

    // Whatever the outcome, no call leaves a handle open: every file can be had exclusively.
    void TearDown() override {
        // A share mode of 0 makes the open fail while another handle has the file open for reading
        // or writing. The backup flag is needed because the entries can include directories, which
        // CreateFileW opens only with it. The check does not end the function, so the folder is
        // still removed after a failure.
        for (const auto& name : FolderEntries(folder)) {
            const HANDLE handle = CreateFileW(Path(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            EXPECT_NE(handle, INVALID_HANDLE_VALUE) << std::string(name.begin(), name.end()) << " is still open";
            CloseHandle(handle);
        }
        RemoveTree(folder);
    }

    std::wstring Path(const std::wstring& name) const { return folder + L"\\" + name; }

    // A call that fails must leave the folder holding exactly what it held before.
    void ExpectFailureLeavesFolderAlone(const std::wstring& input, const std::wstring& output,
                                        const std::string& line) {
        // The snapshot is taken after the test has set up its files, so a leftover temporary file,
        // a newly created output or a changed existing one shows up as a difference.
        const auto before = Snapshot();
        const CallResult call = Call(input, output);
        EXPECT_EQ(call.result, QUORVEL_FAILED);
        EXPECT_EQ(call.line, line);
        EXPECT_EQ(Snapshot(), before);
    }

    // Maps each entry's name to its content. A directory counts as empty bytes, so what lies
    // inside it is not compared, and neither are file attributes.
    std::map<std::wstring, Bytes> Snapshot() const {
        std::map<std::wstring, Bytes> files;
        for (const auto& name : FolderEntries(folder))
            files[name] =
                GetFileAttributesW(Path(name).c_str()) & FILE_ATTRIBUTE_DIRECTORY ? Bytes{} : ReadBytes(Path(name));
        return files;
    }

    // Absolute enough to take names after a backslash; set before each test body and removed in
    // TearDown.
    std::wstring folder;
};

struct ImageCase {
    const char* name;
    BmpShape shape;
};

TEST_F(WindowsFilePass, CrystallizesThePixelsAndKeepsEveryOtherByte) {
    // Rows are padded to a multiple of 4 bytes: 7 pixels take 21 bytes and 3 of padding. A
    // negative height means the rows are stored top to bottom. The narrow case has 87,393 rows of
    // 12 bytes, 1,048,716 bytes in all, just over 1 MiB; the wide one has 25 rows of 120,000
    // bytes.
    const ImageCase cases[] = {
        {"7x23 with row padding", {7, 23}},
        {"25x13 top-down", {25, -13}},
        {"colour table and trailing profile", {12, 9, 16, 300}},
        {"zero width", {0, 5, 4, 7}},
        {"gap over one copy buffer", {20, 20, 70000, 0}},
        {"several narrow bands", {3, 87380 + 13}},
        {"several wide bands", {40000, 25}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = MakeBmp(c.shape);
        // Both names are reused for every case, so from the second case on the call replaces an
        // output that already exists.
        WriteBytes(Path(L"in.bmp"), input);
        const CallResult call = Call(Path(L"in.bmp"), Path(L"result.bmp"));
        EXPECT_EQ(call.result, QUORVEL_APPLIED);
        EXPECT_EQ(call.line, WithCrLf(kApplied));
        EXPECT_TRUE(ReadBytes(Path(L"result.bmp")) == ExpectedOutput(input));
        // Two entries, the input and the result, mean that no temporary file stayed behind.
        EXPECT_EQ(FolderEntries(folder).size(), 2u);
    }
}

TEST_F(WindowsFilePass, ReportsInputThatCannotBeOpenedReadOrUnderstood) {
    const Bytes image = MakeBmp({9, 9});
    WriteBytes(Path(L"empty.bmp"), {});
    // The file header and the info header take 14 + 40 = 54 bytes, so 53 bytes stop one short.
    WriteBytes(Path(L"short-header.bmp"), Bytes(image.begin(), image.begin() + 53));
    WriteBytes(Path(L"short-pixels.bmp"), Bytes(image.begin(), image.end() - 1));
    Bytes claimsTooMuch = image;
    // Offset 22 holds the height. A 9 pixel row takes 28 bytes, so 30,000 rows would need 840,000
    // bytes where the file has 252.
    PutU32(claimsTooMuch, 22, 30000);
    WriteBytes(Path(L"claims-too-much.bmp"), claimsTooMuch);
    Bytes eightBit = image;
    // Offset 28 holds the bits per pixel. The file keeps its full length, so it is the format that
    // gets refused and not a short read.
    eightBit[28] = 8;
    WriteBytes(Path(L"8-bit.bmp"), eightBit);
    Bytes compressed = image;
    // Offset 30 holds the compression method, where 0 means uncompressed.
    PutU32(compressed, 30, 1);
    WriteBytes(Path(L"compressed.bmp"), compressed);
    ASSERT_TRUE(CreateDirectoryW(Path(L"folder.bmp").c_str(), nullptr));

    // The output does not exist in any of these cases, so the snapshots also prove that a refused
    // input creates none.
    ExpectFailureLeavesFolderAlone(Path(L"missing.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotOpened));
    ExpectFailureLeavesFolderAlone(L"", Path(L"out.bmp"), WithCrLf(kInputNotOpened));
    ExpectFailureLeavesFolderAlone(Path(L"folder.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotOpened));
    ExpectFailureLeavesFolderAlone(Path(L"empty.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotRead));
    ExpectFailureLeavesFolderAlone(Path(L"short-header.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotRead));
    ExpectFailureLeavesFolderAlone(Path(L"short-pixels.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotRead));
    ExpectFailureLeavesFolderAlone(Path(L"claims-too-much.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotRead));
    ExpectFailureLeavesFolderAlone(Path(L"8-bit.bmp"), Path(L"out.bmp"), WithCrLf(kNotBmp));
    ExpectFailureLeavesFolderAlone(Path(L"compressed.bmp"), Path(L"out.bmp"), WithCrLf(kNotBmp));

    // Both arguments are pointers here, which picks the overload that can carry a null.
    const CallResult null = Call(nullptr, Path(L"out.bmp").c_str());
    EXPECT_EQ(null.result, QUORVEL_FAILED);
    EXPECT_EQ(null.line, WithCrLf(kInputNotOpened));
}

TEST_F(WindowsFilePass, ReportsOutputThatCannotBeOpened) {
    WriteBytes(Path(L"in.bmp"), MakeBmp({15, 15}));
    ASSERT_TRUE(CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), L"", WithCrLf(kOutputNotOpened));
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), Path(L"folder"), WithCrLf(kOutputNotOpened));
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), Path(L"folder\\"), WithCrLf(kOutputNotOpened));
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), Path(L"missing\\out.bmp"), WithCrLf(kOutputNotOpened));
    // Uses an ordinary file as if it were a folder in the path.
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), Path(L"in.bmp\\out.bmp"), WithCrLf(kOutputNotOpened));
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), L"\\\\?\\" + Path(std::wstring(5000, L'x')), WithCrLf(kOutputNotOpened));

    const CallResult null = Call(Path(L"in.bmp").c_str(), nullptr);
    EXPECT_EQ(null.result, QUORVEL_FAILED);
    EXPECT_EQ(null.line, WithCrLf(kOutputNotOpened));
}

TEST_F(WindowsFilePass, KeepsTheExistingOutputWhenTheCallFailsOrMayNotWriteIt) {
    const Bytes image = MakeBmp({20, 20});
    WriteBytes(Path(L"in.bmp"), image);
    WriteBytes(Path(L"short.bmp"), Bytes(image.begin(), image.end() - 7));
    WriteBytes(Path(L"out.bmp"), {'k', 'e', 'e', 'p'});
    // The input is 7 bytes short, which shows only once its pixels are read; the old output must
    // still be whole then.
    ExpectFailureLeavesFolderAlone(Path(L"short.bmp"), Path(L"out.bmp"), WithCrLf(kInputNotRead));

    // A read-only file is not to be written, even where the folder would allow replacing it.
    WriteBytes(Path(L"read-only.bmp"), {'k', 'e', 'e', 'p'});
    ASSERT_TRUE(SetFileAttributesW(Path(L"read-only.bmp").c_str(), FILE_ATTRIBUTE_READONLY));
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), Path(L"read-only.bmp"), WithCrLf(kOutputNotOpened));

    // Another program holding the file without sharing it for writing.
    const HANDLE held =
        CreateFileW(Path(L"out.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Sharing for reading lets the snapshots go on reading the file while writers are refused.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), Path(L"out.bmp"), WithCrLf(kOutputNotOpened));
    // Must be closed before TearDown, which asks for every file exclusively.
    CloseHandle(held);
}

TEST_F(WindowsFilePass, AReplacedFileKeepsItsAttributes) {
    const Bytes image = MakeBmp({16, 16});
    WriteBytes(Path(L"in.bmp"), image);
    WriteBytes(Path(L"hidden.bmp"), {0});
    ASSERT_TRUE(SetFileAttributesW(Path(L"hidden.bmp").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_EQ(Call(Path(L"in.bmp"), Path(L"hidden.bmp")).result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path(L"hidden.bmp")) == ExpectedOutput(image));
    // Only the hidden attribute is checked. Windows sets the archive attribute on written files by
    // itself, so finding it would prove nothing.
    EXPECT_TRUE(GetFileAttributesW(Path(L"hidden.bmp").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(FolderEntries(folder).size(), 2u);
}

TEST_F(WindowsFilePass, OnePathForInputAndOutput) {
    const Bytes image = MakeBmp({23, 17, 0, 11});
    WriteBytes(Path(L"photo.bmp"), image);
    const CallResult call = Call(Path(L"photo.bmp"), Path(L"photo.bmp"));
    EXPECT_EQ(call.result, QUORVEL_APPLIED);
    // The output takes the place of the very file it was computed from, so the expected bytes come
    // from the copy in memory.
    EXPECT_TRUE(ReadBytes(Path(L"photo.bmp")) == ExpectedOutput(image));

    // The picture ends in 11 extra bytes, so cutting 12 also takes the last byte of the pixel
    // rows. Since input and output are one file, a call that wrote before it had read everything
    // would destroy the picture here.
    WriteBytes(Path(L"short.bmp"), Bytes(image.begin(), image.end() - 12));
    ExpectFailureLeavesFolderAlone(Path(L"short.bmp"), Path(L"short.bmp"), WithCrLf(kInputNotRead));
}

TEST_F(WindowsFilePass, WritesDevicesDirectly) {
    WriteBytes(Path(L"in.bmp"), MakeBmp({31, 12, 8, 5}));
    // NUL accepts and discards every byte, so only the result and the printed line can be checked.
    const CallResult null = Call(Path(L"in.bmp"), L"NUL");
    EXPECT_EQ(null.result, QUORVEL_APPLIED);
    EXPECT_EQ(null.line, WithCrLf(kApplied));
    // Wine shows the Unix root as drive Z:, and with it the device that is always full.
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), L"Z:\\dev\\full", WithCrLf(kOutputNotWritten));
}

TEST_F(WindowsFilePass, OpensNamesOutsideEveryCodePage) {
    const Bytes image = MakeBmp({10, 10});
    // The names mix Hungarian, Japanese, Cyrillic and emoji, which no single legacy code page
    // holds, so a path narrowed on the way would not find its file. The emoji each take two UTF-16
    // units.
    const std::wstring input = L"\u00e1rv\u00edzt\u0171r\u0151-\u65e5\u672c-\U0001F600.bmp";
    const std::wstring output = L"\u043c\u043e\u0437\u0430\u0438\u043a\u0430-\U0001F5BC.bmp";
    WriteBytes(Path(input), image);
    EXPECT_EQ(Call(Path(input), Path(output)).result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path(output)) == ExpectedOutput(image));
}

TEST_F(WindowsFilePass, LeavesAStaleTemporaryFileAlone) {
    // A crashed call on this very thread would have left its first temporary name behind.
    const std::wstring stale = Path(L".quorvel-" + std::to_wstring(GetCurrentThreadId()) + L"-0.tmp");
    WriteBytes(stale, {'o', 'l', 'd'});
    const Bytes image = MakeBmp({16, 16});
    WriteBytes(Path(L"in.bmp"), image);
    EXPECT_EQ(Call(Path(L"in.bmp"), Path(L"out.bmp")).result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path(L"out.bmp")) == ExpectedOutput(image));
    EXPECT_EQ(ReadBytes(stale), (Bytes{'o', 'l', 'd'}));
    // The input, the output and the stale file: the call had to use another temporary name, and
    // that one is gone again.
    EXPECT_EQ(FolderEntries(folder).size(), 3u);
}

// The widest sharing another program can offer when it opens a call's temporary file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Calls on a large picture are repeated, at most this often, until the watching thread has met
// one of their temporary files.
constexpr int kMostWatchedCalls = 20;

// Shared by a test and its watching thread. The first three fields are set before the thread
// starts and only read afterwards. The LONG fields change while both run, so they go through
// interlocked calls until the thread has been waited for.
struct TemporaryFileWatch {
    std::wstring folder;
    bool strayWrite = false;        // write a byte into the file through the call's own handle
    std::uint64_t outputBytes = 0;  // what a complete output holds
    LONG stop = 0;
    LONG seen = 0;    // times the watch met a temporary file still being written
    LONG opened = 0;  // times another handle could open one then
};

// Exchanging 0 for 0 changes nothing, which makes this an atomic read of the flag.
bool Flag(LONG* flag) { return InterlockedCompareExchange(flag, 0, 0) != 0; }

// A host that writes through a handle value it no longer owns, one that now holds the call's
// temporary file: found among the process's handles by its name, the file gets one byte more
// while the call is still far from done.
bool WriteStrayByte(const std::wstring& name, std::uint64_t outputBytes, LONG* seen) {
    // The leading backslash makes the whole file name match, not just the end of a longer one.
    const std::wstring suffix = L"\\" + name;
    // Handle values are multiples of 4, so this tries the 4,095 candidates from 4 to 16,380.
    for (std::uintptr_t value = 4; value < 4 * 4096; value += 4) {
        HANDLE handle = nullptr;
        // A duplicate refers to the same open file, so it needs no new open that sharing rules
        // could refuse, and it writes at the file position the original handle uses. Closing it
        // leaves the original open. Values that are not in use fail here and are skipped.
        if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &handle, 0,
                             FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        wchar_t path[4096];
        LARGE_INTEGER size;
        // Only disk files are asked for their name. Other handles get length 0, which can never
        // reach the length of the suffix.
        const DWORD length = GetFileType(handle) == FILE_TYPE_DISK
                                 ? GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED)
                                 : 0;
        // A length of 4,096 or more means the path did not fit and the buffer holds no usable
        // name. The size limit keeps the write in the first half of the output, about 9 of 18
        // million bytes for a 3000 by 2000 picture, so the call still has plenty left to write.
        const bool found = length >= suffix.size() && length < 4096 &&
                           std::wstring(path + length - suffix.size()) == suffix && GetFileSizeEx(handle, &size) &&
                           static_cast<std::uint64_t>(size.QuadPart) < outputBytes / 2;
        DWORD put = 0;
        // The count goes up before the handle is let go, so the call cannot end unseen.
        const bool written = found && WriteFile(handle, "x", 1, &put, nullptr) && put == 1;
        if (written) InterlockedIncrement(seen);
        CloseHandle(handle);
        // Once the file is found the search ends, even if the write failed; the caller then tries
        // again on a later round.
        if (found) return written;
    }
    return false;
}

// Polls the folder without pausing, since a temporary file may exist only briefly. It runs until
// stop is set or, when writing a stray byte, until one byte has gone in.
DWORD WINAPI WatchTemporaryFiles(void* argument) {
    auto* watch = static_cast<TemporaryFileWatch*>(argument);
    const std::wstring pattern = watch->folder + L"\\.quorvel-*.tmp";
    while (!Flag(&watch->stop)) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        // No temporary file exists right now, so look again at once.
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            if (watch->strayWrite) {
                // Returning after a single byte means at most one call is spoilt, which the test
                // relies on to know which call must fail.
                if (WriteStrayByte(found.cFileName, watch->outputBytes, &watch->seen)) {
                    FindClose(search);
                    return 0;
                }
                // In a do-while loop this goes on to the FindNextFileW condition, so the next
                // match is still examined.
                continue;
            }
            // All sharing is offered, so a sharing violation comes from a holder that does not let
            // others read. Any other error, such as the file having vanished in the meantime,
            // counts as nothing.
            const HANDLE handle = CreateFileW((watch->folder + L"\\" + found.cFileName).c_str(), GENERIC_READ,
                                              kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                // Between its close and its rename a complete file may be opened; it is only read.
                LARGE_INTEGER size;
                // A size other than the complete one means the file was opened while it was still
                // being written, which counts both as met and as opened.
                if (GetFileSizeEx(handle, &size) && static_cast<std::uint64_t>(size.QuadPart) != watch->outputBytes) {
                    InterlockedIncrement(&watch->opened);
                    InterlockedIncrement(&watch->seen);
                }
                CloseHandle(handle);
            } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
                InterlockedIncrement(&watch->seen);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return 0;
}

TEST_F(WindowsFilePass, NoOtherHandleOpensTheTemporaryFile) {
    const Bytes image = MakeBmp({3000, 2000});
    WriteBytes(Path(L"in.bmp"), image);
    TemporaryFileWatch watch{folder, false, image.size()};
    const HANDLE watcher = CreateThread(nullptr, 0, WatchTemporaryFiles, &watch, 0, nullptr);
    ASSERT_NE(watcher, nullptr);
    // One call may finish before the watcher gets to see its file, so calls repeat until one has
    // been met.
    for (int i = 0; i < kMostWatchedCalls && !Flag(&watch.seen); ++i)
        EXPECT_EQ(Call(Path(L"in.bmp"), Path(L"out.bmp")).result, QUORVEL_APPLIED);
    // The watcher ends only on this flag, so it must be set before the wait. The wait must come
    // before any assertion that can leave the test, as the thread uses the watch on this stack.
    InterlockedExchange(&watch.stop, 1);
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    // Without a single meeting, the zero checked next would prove nothing.
    ASSERT_GT(watch.seen, 0) << "the temporary file was never met while it was written";
    EXPECT_EQ(watch.opened, 0);
    EXPECT_TRUE(ReadBytes(Path(L"out.bmp")) == ExpectedOutput(image));
    EXPECT_EQ(FolderEntries(folder).size(), 2u);
}

TEST_F(WindowsFilePass, AFileLongerThanWhatTheCallWroteIsNotPutInPlace) {
    const Bytes image = MakeBmp({3000, 2000});
    WriteBytes(Path(L"in.bmp"), image);
    WriteBytes(Path(L"out.bmp"), {'k', 'e', 'e', 'p'});
    TemporaryFileWatch watch{folder, true, image.size()};
    const HANDLE watcher = CreateThread(nullptr, 0, WatchTemporaryFiles, &watch, 0, nullptr);
    ASSERT_NE(watcher, nullptr);
    for (int i = 0; i < kMostWatchedCalls && !Flag(&watch.seen); ++i) {
        // Taken anew each time, because a call the watcher missed succeeds and replaces the old
        // output.
        const auto before = Snapshot();
        const CallResult call = Call(Path(L"in.bmp"), Path(L"out.bmp"));
        // The byte is counted before the duplicate handle closes, and the loop ends once the count
        // is up. A count seen here therefore belongs to the call just made.
        if (!Flag(&watch.seen)) {
            EXPECT_EQ(call.result, QUORVEL_APPLIED);
            continue;
        }
        EXPECT_EQ(call.result, QUORVEL_FAILED);
        EXPECT_EQ(call.line, WithCrLf(kOutputNotWritten));
        EXPECT_EQ(Snapshot(), before);
    }
    // The watcher may have returned already after its one write; setting the flag and waiting are
    // then harmless.
    InterlockedExchange(&watch.stop, 1);
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    ASSERT_GT(watch.seen, 0) << "the temporary file was never met";
}

// The far end of a named pipe the test serves; it reads until the writer is done, or hangs up
// after its first read.
struct PipeReader {
    HANDLE pipe;
    bool hangUp;
    // Filled by the reader thread and read by the test only after that thread has ended.
    Bytes received = {};
};

DWORD WINAPI ReadPipe(void* argument) {
    auto* reader = static_cast<PipeReader*>(argument);
    // A writer that has already come, or even gone, still left its bytes to read.
    if (!ConnectNamedPipe(reader->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
        GetLastError() != ERROR_NO_DATA)
        return 1;
    std::uint8_t chunk[65536];
    DWORD got = 0;
    // When the writer closes its end, ReadFile fails once the remaining bytes have been read,
    // which ends the loop.
    while (ReadFile(reader->pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        reader->received.insert(reader->received.end(), chunk, chunk + got);
        if (reader->hangUp) break;
    }
    // After an early hang-up this drops what was not read and makes the writer's further writes
    // fail.
    DisconnectNamedPipe(reader->pipe);
    return 0;
}

// The process id separates test runs side by side, and the counter separates the pipes within one
// run.
std::wstring PipeName() {
    static LONG counter = 0;
    return L"\\\\.\\pipe\\quorvel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter));
}

TEST_F(WindowsFilePass, WritesANamedPipeDirectly) {
    struct PipeCase {
        const char* name;
        BmpShape shape;
        bool compressed;
        bool hangUp;
        int result;
        // A temporary bound here by the table's braces lives as long as the table; a copy of the
        // entry would not prolong it.
        const std::string& line;
    };
    // The pipe holds far less than the large picture, so a reader that hangs up is noticed.
    const PipeCase cases[] = {
        {"input is not understood", {20, 20}, true, false, QUORVEL_FAILED, WithCrLf(kNotBmp)},
        {"small picture", {37, 29, 12, 40}, false, false, QUORVEL_APPLIED, WithCrLf(kApplied)},
        {"wide rows in several bands", {3000, 700}, false, false, QUORVEL_APPLIED, WithCrLf(kApplied)},
        {"reader hangs up", {3000, 700}, false, true, QUORVEL_FAILED, WithCrLf(kOutputNotWritten)},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MakeBmp(c.shape);
        if (c.compressed) PutU32(image, 30, 1);
        WriteBytes(Path(L"in.bmp"), image);
        const std::wstring name = PipeName();
        // The pipe carries bytes from the client only and allows one instance, so a second client
        // is refused while the call is connected. Its buffer is 64 KiB against 6,300,000 pixel
        // bytes in the large picture.
        PipeReader reader{
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr),
            c.hangUp};
        ASSERT_NE(reader.pipe, INVALID_HANDLE_VALUE);
        const HANDLE thread = CreateThread(nullptr, 0, ReadPipe, &reader, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        const CallResult call = Call(Path(L"in.bmp"), name);
        // Had the call never opened the pipe, the reader would wait for ever; a client of our own
        // lets it go, and finds the pipe taken otherwise.
        const HANDLE release = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (release != INVALID_HANDLE_VALUE) CloseHandle(release);
        // The received bytes may be looked at only after this wait.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(reader.pipe);
        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(call.line, c.line);
        // A picture that is not understood must send nothing at all, not even its header.
        const Bytes expected = c.compressed ? Bytes{} : ExpectedOutput(image);
        // After a hang-up the bytes received must be a true beginning of the output: some, but not
        // all. The size is compared first, so std::equal cannot run past the expected bytes.
        if (c.hangUp)
            EXPECT_TRUE(!reader.received.empty() && reader.received.size() < expected.size() &&
                        std::equal(reader.received.begin(), reader.received.end(), expected.begin()));
        else
            EXPECT_TRUE(reader.received == expected);
        // Output to a pipe must leave no temporary or result file in the folder.
        EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{L"in.bmp"});
    }
    // Nobody serves this one.
    ExpectFailureLeavesFolderAlone(Path(L"in.bmp"), PipeName(), WithCrLf(kOutputNotOpened));
}

struct ThreadWork {
    std::wstring input;
    std::wstring output;
    std::wstring broken;
    // Counted by the owning thread alone and read after all threads have ended.
    int failures = 0;
};

// Must stay a multiple of 3 for the line counts to come out exactly: with 9, calls 2, 5 and 8 of
// each thread use the broken input and 6 succeed.
constexpr int kCallsEach = 9;

DWORD WINAPI CallRepeatedly(void* argument) {
    auto* work = static_cast<ThreadWork*>(argument);
    for (int i = 0; i < kCallsEach; ++i) {
        const bool broken = i % 3 == 2;
        // Calls the library directly, because standard output belongs to the whole process and a
        // capture per call would mix up the threads.
        const int result = ROZOzivode((broken ? work->broken : work->input).c_str(), work->output.c_str());
        if (result != (broken ? QUORVEL_FAILED : QUORVEL_APPLIED)) ++work->failures;
    }
    return 0;
}

TEST_F(WindowsFilePass, CallsOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    std::vector<Bytes> images;
    std::vector<ThreadWork> work(kThreads);
    // A hundred zero bytes are enough for the headers but lack the BM signature, so the file is
    // read and then refused as no BMP.
    WriteBytes(Path(L"broken.bmp"), Bytes(100, 0));
    for (int t = 0; t < kThreads; ++t) {
        // Width and last value differ per thread, so output that got mixed up between threads
        // would not match.
        images.push_back(MakeBmp({37 + t, 41, 0, 0, static_cast<std::uint32_t>(t)}));
        work[t].input = Path(L"in" + std::to_wstring(t) + L".bmp");
        work[t].output = Path(L"out" + std::to_wstring(t) + L".bmp");
        work[t].broken = Path(L"broken.bmp");
        WriteBytes(work[t].input, images.back());
    }
    const std::string lines = CaptureStdout([&] {
        std::vector<HANDLE> threads;
        // The vector got its full size up front, so the addresses handed to the threads stay
        // valid.
        for (auto& w : work) threads.push_back(CreateThread(nullptr, 0, CallRepeatedly, &w, 0, nullptr));
        // Waits for all threads before the capture ends; one such wait takes at most 64 handles.
        WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
        for (const HANDLE thread : threads) CloseHandle(thread);
    });
    std::map<std::string, int> counts;
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = lines.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // The key keeps its line ending, so it compares equal to the expected lines with CR LF.
        ++counts[lines.substr(start, end + 1 - start)];
        start = end + 1;
    }
    // 4 threads with 9 calls make 36 lines: 24 for success and 12 for the broken file.
    EXPECT_EQ(counts[WithCrLf(kApplied)], kThreads * kCallsEach * 2 / 3);
    EXPECT_EQ(counts[WithCrLf(kNotBmp)], kThreads * kCallsEach / 3);
    // The two lookups above create their keys anyway, so a third key means a foreign line or one
    // torn by another thread.
    EXPECT_EQ(counts.size(), 2u);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(work[t].failures, 0) << "thread " << t;
        // Each thread's last call fails on the broken file, so this also shows that the earlier
        // good output survived it.
        EXPECT_TRUE(ReadBytes(work[t].output) == ExpectedOutput(images[t]));
    }
}

}  // namespace
