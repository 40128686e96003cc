// SPDX-License-Identifier: MIT
// A region's pass: the rows outside its block rows and the bytes around the pixel array go from the
// input to the output through the system's own copy where it will, and through the process where
// it will not; either way the output is the model's, and a failed copy fails the call.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bmp_fixture.h"
#include "crystallize_file.h"
#include "process_fixture.h"
#include "system_faults.h"

namespace {

// The pass leaves the copy to the system only on file systems that copy by themselves; the test's
// folders are said to be on XFS.
constexpr long kXfs = 0x58465342;

class CopiedRows : public testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder();
        ClearFaults();
    }
    void TearDown() override {
        ClearSystemFaults();
        RemoveTree(folder);
    }

    static void ClearFaults() {
        ClearSystemFaults();
        PretendFileSystem(kXfs);
    }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    static CrystallizeSettings Region(const PictureRegion& region) {
        CrystallizeSettings settings;
        settings.blockWidth = 8;
        settings.blockHeight = 8;
        settings.hasRegion = true;
        settings.regionX = region.x;
        settings.regionY = region.y;
        settings.regionWidth = region.width;
        settings.regionHeight = region.height;
        return settings;
    }

    // One call from input to out.bmp, its output checked against the model.
    void ExpectModel(const std::string& input, const Bytes& bmp, const PictureRegion& region) {
        ASSERT_EQ(CrystallizeFile(input.c_str(), Path("out.bmp").c_str(), Region(region)).outcome,
                  FileOutcome::kApplied);
        EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedMosaic(bmp, 8, 8, &region));
    }

    std::string folder;
};

// Rows of 1200 bytes, so that the rows on either side of most regions are more than the system
// copy is worth; a gap that leaves the first copy starting inside a page, and a trailer long enough
// to be copied too.
const BmpShape kBottomUp = {400, 120, 3001, 70001, 7};
const BmpShape kTopDown = {400, -120, 3001, 70001, 8};
// A trailer that ends inside the output's last page.
const BmpShape kShortTrailer = {400, 120, 0, 10, 9};

TEST_F(CopiedRows, RegionsOfEveryHeightAtTheFirstAndLastRowsMatchTheModel) {
    for (const BmpShape& shape : {kBottomUp, kTopDown, kShortTrailer}) {
        const Bytes bmp = MakeBmp(shape);
        WriteBytes(Path("in.bmp"), bmp);
        for (std::int64_t height = 1; height <= 120; ++height) {
            for (const std::int64_t y : {std::int64_t{0}, 120 - height}) {
                SCOPED_TRACE((shape.height < 0 ? "top-down, " : "bottom-up, ") + std::to_string(shape.trailerBytes) +
                             " bytes after the pixels, " + std::to_string(height) + " rows from row " +
                             std::to_string(y));
                ExpectModel(Path("in.bmp"), bmp, {37, y, 50, height});
            }
        }
    }
}

TEST_F(CopiedRows, TheRowsOutsideASmallRegionAreCopiedByTheSystem) {
    const Bytes bmp = MakeBmp({400, 300, 3001, 70001, 9});
    WriteBytes(Path("in.bmp"), bmp);
    ExpectModel(Path("in.bmp"), bmp, {100, 140, 16, 16});
    // At most three block rows for the region, a page on either side of each copy and what is left
    // of the last page of the file are read and written; everything else is the system's copy.
    const std::int64_t processed = 3 * 8 * 1200 + 4 * 4096 + 4096;
    EXPECT_GE(SystemCopiedBytes(), static_cast<std::int64_t>(bmp.size()) - processed);
}

TEST_F(CopiedRows, OnExt4AndTmpfsEveryByteGoesThroughReadsAndWrites) {
    // There the system's copy is slower than the pass's own reads and writes.
    ClearSystemFaults();
    struct statfs scratch;
    ASSERT_EQ(statfs(folder.c_str(), &scratch), 0);
    if (scratch.f_type != EXT4_SUPER_MAGIC && scratch.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << folder << " is on neither ext4 nor tmpfs";
    const Bytes bmp = MakeBmp({400, 300, 3001, 70001, 9});
    WriteBytes(Path("in.bmp"), bmp);
    ExpectModel(Path("in.bmp"), bmp, {100, 140, 16, 16});
    EXPECT_EQ(SystemCopiedBytes(), 0);
}

TEST_F(CopiedRows, ACopyTheSystemRefusesFallsBackToReadsAndWrites) {
    // Refused at once with each error a file system gives for it, read as empty as /proc reads,
    // and stopped part of the way, inside a page and on one. Every write still starts on a page of
    // the output, so that the page cache never takes one twice.
    const struct {
        const char* name;
        std::int64_t bytes;
        int error;
    } refusals[] = {
        {"across file systems", 0, EXDEV},
        {"not for these files", 0, EINVAL},
        {"no such call", 0, ENOSYS},
        {"not on this file system", 0, EOPNOTSUPP},
        {"forbidden by a filter", 0, EPERM},
        {"read as empty", 0, 0},
        {"after part of a page", 5000, EXDEV},
        {"after whole pages", 8192, EINVAL},
        {"empty after part of a page", 70001, 0},
        {"a read error, which reads then do not meet", 5000, EIO},
    };
    for (const BmpShape& shape : {kBottomUp, kTopDown}) {
        const Bytes bmp = MakeBmp(shape);
        WriteBytes(Path("in.bmp"), bmp);
        for (const auto& refusal : refusals) {
            for (const PictureRegion& region :
                 {PictureRegion{5, 0, 30, 9}, PictureRegion{5, 50, 30, 20}, PictureRegion{5, 111, 30, 9}}) {
                SCOPED_TRACE(std::string(refusal.name) + ", rows from " + std::to_string(region.y));
                RefuseSystemCopiesAfter(refusal.bytes, refusal.error);
                std::vector<off_t> starts;
                WatchWrites([&](int descriptor) {
                    struct stat info;
                    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode))
                        starts.push_back(lseek(descriptor, 0, SEEK_CUR));
                });
                ExpectModel(Path("in.bmp"), bmp, region);
                ClearFaults();
                ASSERT_FALSE(starts.empty());
                for (const off_t start : starts) EXPECT_EQ(start % 4096, 0) << "a write starting at " << start;
            }
        }
    }
}

TEST_F(CopiedRows, AFaultTheCopyMeetsIsMetAgainByTheReadsAndWritesAndFailsTheCall) {
    // The copy fails part of the way, and the reads or writes that go on from there fail too.
    const Bytes bmp = MakeBmp(kBottomUp);
    WriteBytes(Path("in.bmp"), bmp);
    const Bytes kept = {'k', 'e', 'p', 't'};
    const struct {
        const char* name;
        int copyError;
        std::function<void()> arm;
        FileOutcome outcome;
        int error;
    } faults[] = {
        {"a read error", EIO, [] { FailReadsAfter(9000); }, FileOutcome::kInputNotRead, EIO},
        {"no room left", ENOSPC, [] { FailWritesAfter(9000); }, FileOutcome::kOutputNotWritten, ENOSPC},
    };
    for (const auto& fault : faults) {
        for (const PictureRegion& region : {PictureRegion{5, 0, 30, 9}, PictureRegion{5, 111, 30, 9}}) {
            SCOPED_TRACE(std::string(fault.name) + ", rows from " + std::to_string(region.y));
            WriteBytes(Path("out.bmp"), kept);
            RefuseSystemCopiesAfter(10000, fault.copyError);
            fault.arm();
            const FileReport report = CrystallizeFile(Path("in.bmp").c_str(), Path("out.bmp").c_str(), Region(region));
            ClearFaults();
            EXPECT_EQ(report.outcome, fault.outcome);
            EXPECT_EQ(report.systemError, fault.error);
            EXPECT_EQ(ReadBytes(Path("out.bmp")), kept);
            EXPECT_EQ(FolderEntries(folder).size(), 2u);
        }
    }
}

TEST_F(CopiedRows, AnInputOnAnotherFileSystemMatchesTheModel) {
    // tmpfs to the scratch folder's file system, which the system may copy between or refuse.
    struct statfs shared;
    struct statfs scratch;
    ASSERT_EQ(statfs(folder.c_str(), &scratch), 0);
    if (statfs("/dev/shm", &shared) != 0 || shared.f_type == scratch.f_type)
        GTEST_SKIP() << "no /dev/shm on a file system of its own";
    char made[] = "/dev/shm/quorvel-copied-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string input = std::string(made) + "/in.bmp";
    for (const BmpShape& shape : {kBottomUp, kTopDown}) {
        const Bytes bmp = MakeBmp(shape);
        WriteBytes(input, bmp);
        for (const PictureRegion& region : {PictureRegion{0, 0, 400, 1}, PictureRegion{5, 60, 30, 9}}) {
            SCOPED_TRACE((shape.height < 0 ? "top-down, rows from " : "bottom-up, rows from ") +
                         std::to_string(region.y));
            ExpectModel(input, bmp, region);
        }
    }
    RemoveTree(made);
}

TEST_F(CopiedRows, AnInputFromAPipeMatchesTheModel) {
    for (const BmpShape& shape : {kBottomUp, kTopDown}) {
        SCOPED_TRACE(shape.height < 0 ? "top-down" : "bottom-up");
        const Bytes bmp = MakeBmp(shape);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::thread writer([&] {
            for (std::size_t done = 0; done < bmp.size();) {
                const ssize_t put = write(ends[1], bmp.data() + done, bmp.size() - done);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            close(ends[1]);
        });
        InputFile input{ends[0]};
        std::uint8_t header[kBmpHeaderBytes];
        ASSERT_EQ(ReadInputFile(&input, header, sizeof header), static_cast<std::int64_t>(sizeof header));
        const PictureRegion region = {5, 60, 30, 9};
        const FileReport report =
            CrystallizeOpenFile(&input, header, sizeof header, Path("out.bmp").c_str(), Region(region));
        writer.join();
        ASSERT_EQ(report.outcome, FileOutcome::kApplied);
        EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedMosaic(bmp, 8, 8, &region));
    }
}

}  // namespace
