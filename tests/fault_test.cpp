// SPDX-License-Identifier: MIT
// Calls whose reads, writes, rename or close fail part of the way: each must answer 1 with the
// right line, leave the target as it was and leave no temporary file behind.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file_pass_fixture.h"
#include "system_faults.h"

namespace {

const Bytes kKept = {'k', 'e', 'p', 't'};

class InjectedFault : public FilePass {
protected:
    void SetUp() override {
        FilePass::SetUp();
        image = MakeBmp({100, 100, 40, 60});
        WriteBytes(Path("in.bmp"), image);
        WriteBytes(Path("out.bmp"), kKept);
    }

    // One call with the faults arm sets up, cleared again before anything else runs.
    CallResult CallWithFaults(const std::function<void()>& arm, const std::string& input = "in.bmp",
                              const std::string& output = "out.bmp") {
        const std::u16string in = Utf16(Path(input));
        const std::u16string out = Utf16(Path(output));
        entriesBefore = FolderEntries(folder).size();
        int result = 0;
        const std::string line = CaptureStdout([&] {
            arm();
            result = ROZOzivode(in.c_str(), out.c_str());
            ClearSystemFaults();
        });
        return {result, line};
    }

    // The call failed with line, the target holds what it held and the folder nothing new.
    void ExpectNothingLost(const CallResult& call, const std::string& line) {
        EXPECT_EQ(call.result, QUORVEL_FAILED);
        EXPECT_EQ(call.line, line);
        EXPECT_EQ(ReadBytes(Path("out.bmp")), kKept);
        EXPECT_EQ(FolderEntries(folder).size(), entriesBefore);
    }

    Bytes image;
    std::size_t entriesBefore = 0;
};

TEST_F(InjectedFault, ReadsThatFailOrEndEarly) {
    const std::size_t pixels = 40 + 54;
    const struct {
        const char* name;
        std::function<void()> arm;
    } cases[] = {
        {"the header read fails", [] { FailReadsAfter(0); }},
        {"a read fails in the gap", [] { FailReadsAfter(60); }},
        {"a read fails in the pixels", [] { FailReadsAfter(20000); }},
        {"a read fails in the trailer", [&] { FailReadsAfter(static_cast<std::int64_t>(pixels + 30000 + 10)); }},
        // The call reads the header, checks the file's length, then reads the gap: a file cut
        // after that was long enough when it was checked.
        {"truncated to its header after the check", [&] { TruncateAfterReads(Path("in.bmp"), 54, 2); }},
        {"truncated inside the pixels", [&] { TruncateAfterReads(Path("in.bmp"), 10000, 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("in.bmp"), image);
        ExpectNothingLost(CallWithFaults(c.arm), kInputNotRead);
    }
    // A file that loses only its trailer still has every byte the header promised.
    WriteBytes(Path("in.bmp"), image);
    const CallResult shortened = CallWithFaults([&] { TruncateAfterReads(Path("in.bmp"), pixels + 30000, 2); });
    EXPECT_EQ(shortened.result, QUORVEL_APPLIED);
    const Bytes expected = ExpectedOutput(image);
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == Bytes(expected.begin(), expected.begin() + pixels + 30000));
}

TEST_F(InjectedFault, WritesThatFailAtTheFirstByteOrLater) {
    // Headers, gap, pixels and trailer: the first write, one inside each part, and the last byte.
    const std::size_t size = image.size();
    for (const std::int64_t written : {std::int64_t{0}, std::int64_t{20}, std::int64_t{70}, std::int64_t{15000},
                                       std::int64_t(size - 30), std::int64_t(size - 1)}) {
        SCOPED_TRACE(written);
        ExpectNothingLost(CallWithFaults([&] { FailWritesAfter(written); }), kOutputNotWritten);
    }
    // The narrow picture above is painted in place and written whole; a wide one goes out as
    // gathered writes, and must fail as cleanly.
    WriteBytes(Path("wide.bmp"), MakeBmp({2000, 30}));
    ExpectNothingLost(CallWithFaults([] { FailWritesAfter(100000); }, "wide.bmp"), kOutputNotWritten);
}

TEST_F(InjectedFault, ShortWritesAreCarriedOn) {
    // Both kinds of write may move fewer bytes than asked; the call goes on from where they stop.
    const Bytes wide = MakeBmp({1500, 23, 8, 5});
    WriteBytes(Path("wide.bmp"), wide);
    for (const std::int64_t longest : {std::int64_t{1}, std::int64_t{7}, std::int64_t{4999}}) {
        SCOPED_TRACE(longest);
        for (const char* input : {"in.bmp", "wide.bmp"}) {
            const CallResult call = CallWithFaults([&] { ShortenWrites(longest); }, input, "result.bmp");
            EXPECT_EQ(call.result, QUORVEL_APPLIED);
            EXPECT_TRUE(ReadBytes(Path("result.bmp")) == ExpectedOutput(ReadBytes(Path(input))));
        }
    }
}

TEST_F(InjectedFault, ARenameThatFails) {
    ExpectNothingLost(CallWithFaults([] { InterfereWithRename({}, EIO); }), kOutputNotWritten);
    ExpectNothingLost(CallWithFaults([] { InterfereWithRename({}, EXDEV); }), kOutputNotWritten);

    // Another program removes the whole folder just before the rename: the temporary file goes
    // with it, and nothing is made again.
    mkdir(Path("doomed").c_str(), 0700);
    const CallResult removed = CallWithFaults([&] { InterfereWithRename([&] { RemoveTree(Path("doomed")); }, 0); },
                                              "in.bmp", "doomed/out.bmp");
    EXPECT_EQ(removed.result, QUORVEL_FAILED);
    EXPECT_EQ(removed.line, kOutputNotWritten);
    EXPECT_FALSE(FileExists(Path("doomed")));
}

TEST_F(InjectedFault, ARenameIntoAFolderMadeReadOnly) {
    // As an ordinary user, in a folder that becomes read-only between the temporary file's
    // creation and the rename. Neither the rename nor the removal of the temporary file can then
    // succeed: the target stays as it was, and the temporary file is the one thing left.
    chmod(folder.c_str(), 0755);
    const std::string shared = Path("shared");
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    // The user must own the folder to take its write permission away.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(shared.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    }
    WriteBytes(shared + "/in.bmp", image);
    WriteBytes(shared + "/out.bmp", kKept);
    chmod((shared + "/out.bmp").c_str(), 0666);
    const CallResult call = CallInChild(shared + "/in.bmp", shared + "/out.bmp", [&] {
        BecomeOrdinaryUser();
        InterfereWithRename([&] { chmod(shared.c_str(), 0555); }, 0);
    });
    chmod(shared.c_str(), 0777);
    EXPECT_EQ(call.result, QUORVEL_FAILED);
    EXPECT_EQ(call.line, kOutputNotWritten);
    EXPECT_EQ(ReadBytes(shared + "/out.bmp"), kKept);
    std::size_t temporary = 0;
    for (const auto& name : FolderEntries(shared)) temporary += name.rfind(".quorvel-", 0) == 0;
    EXPECT_EQ(temporary, 1u);
    EXPECT_EQ(FolderEntries(shared).size(), 3u);
}

TEST_F(InjectedFault, ACloseThatFails) {
    // The input is closed first and its close cannot lose anything; the output's can.
    const CallResult input = CallWithFaults([&] { FailCloseOf(Path("in.bmp")); }, "in.bmp", "result.bmp");
    EXPECT_EQ(input.result, QUORVEL_APPLIED);
    RemoveTree(Path("result.bmp"));
    ExpectNothingLost(CallWithFaults([] { FailCloseOfOutput(); }), kOutputNotWritten);
}

TEST_F(InjectedFault, NobodyElseMayOpenTheTemporaryFileWhileItIsWritten) {
    // Whatever the final mode, the file has none for group or others until the commit gives it.
    for (const mode_t mode : {0644, 0666, 0600}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(Path("out.bmp").c_str(), mode), 0);
        mode_t seen = 0;
        int watched = 0;
        const CallResult call = CallWithFaults([&] {
            WatchWrites([&](int descriptor) {
                struct stat info;
                if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return;
                seen |= info.st_mode & 0777;
                ++watched;
            });
        });
        EXPECT_EQ(call.result, QUORVEL_APPLIED);
        EXPECT_GT(watched, 0);
        EXPECT_EQ(seen, 0600u);
        struct stat info;
        ASSERT_EQ(stat(Path("out.bmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, mode);
        WriteBytes(Path("out.bmp"), kKept);
    }
}

TEST_F(InjectedFault, TheTemporaryFileHasItsRoomSetAsideBeforeItIsWritten) {
    // Where the file system can set room aside (not tmpfs), the whole output's blocks are there
    // at the first write, and the file is only as long as what has been written.
    struct statfs system;
    ASSERT_EQ(statfs(folder.c_str(), &system), 0);
    if (system.f_type == TMPFS_MAGIC) GTEST_SKIP() << folder << " is on tmpfs, which sets no room aside";
    const Bytes wide = MakeBmp({3000, 200});
    WriteBytes(Path("wide.bmp"), wide);
    struct stat first{};
    int watched = 0;
    const CallResult call = CallWithFaults(
        [&] {
            WatchWrites([&](int descriptor) {
                struct stat info;
                if (watched++ == 0 && fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) first = info;
            });
        },
        "wide.bmp");
    ASSERT_EQ(call.result, QUORVEL_APPLIED);
    EXPECT_EQ(first.st_size, 0);
    EXPECT_GE(static_cast<std::uint64_t>(first.st_blocks) * 512, wide.size());
    EXPECT_EQ(ReadBytes(Path("out.bmp")).size(), wide.size());
}

TEST_F(InjectedFault, AStrayWriteIntoTheTemporaryFileFailsTheCall) {
    // Another thread's message landing in the output, after its first write or its last.
    const Bytes wide = MakeBmp({1500, 23});
    WriteBytes(Path("wide.bmp"), wide);
    for (const char* input : {"in.bmp", "wide.bmp"}) {
        int writes = 0;
        const CallResult clean = CallWithFaults([&] { WatchWrites([&](int) { ++writes; }); }, input, "result.bmp");
        ASSERT_EQ(clean.result, QUORVEL_APPLIED);
        for (const int nth : {1, writes}) {
            SCOPED_TRACE(std::string(input) + " after write " + std::to_string(nth) + " of " + std::to_string(writes));
            ExpectNothingLost(CallWithFaults([&] { StrayWriteAfter(nth, "a line of someone else's\n"); }, input),
                              kOutputNotWritten);
        }
    }
}

TEST_F(InjectedFault, TheTemporaryFileIsWrittenInWholePages) {
    // Every write starts where a page of the file does, so the page cache never takes a page
    // twice; only the last one may end inside a page. Pictures painted in place and written from
    // one painted row per block row, narrower and wider than a page.
    const struct {
        int width;
        int height;
    } pictures[] = {{100, 100}, {1500, 23}, {3000, 200}, {7, 3}};
    for (const auto& picture : pictures) {
        SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
        const Bytes bmp = MakeBmp({picture.width, picture.height, 3, 1});
        WriteBytes(Path("picture.bmp"), bmp);
        std::vector<std::int64_t> starts;
        const CallResult call = CallWithFaults(
            [&] {
                WatchWrites([&](int descriptor) {
                    struct stat info;
                    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) starts.push_back(info.st_size);
                });
            },
            "picture.bmp", "result.bmp");
        ASSERT_EQ(call.result, QUORVEL_APPLIED);
        EXPECT_TRUE(ReadBytes(Path("result.bmp")) == ExpectedOutput(bmp));
        ASSERT_FALSE(starts.empty());
        for (const std::int64_t start : starts) EXPECT_EQ(start % 4096, 0) << "a write starting at " << start;
    }
}

}  // namespace
