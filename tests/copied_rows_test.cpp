// SPDX-License-Identifier: MIT
// A region's pass: the rows outside its block rows and the bytes around the pixel array go from the
// input to the output through the system's own copy where it will, and through the process where
// it will not; where the file system clones a whole file, the region is painted over a clone of
// the input instead. Either way the output is the model's, and a failed copy fails the call.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

    // Clones are refused unless a test asks for them, so that the copy's tests meet the copy on
    // whatever file system the scratch folder is.
    static void ClearFaults() {
        ClearSystemFaults();
        PretendFileSystem(kXfs);
        RefuseClones(EOPNOTSUPP);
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

    // The same through the command's entry, which may paint over a clone of the input.
    FileReport CallOpened(const std::string& input, const PictureRegion& region) {
        InputFile file;
        if (!OpenInputFile(input.c_str(), &file)) {
            FileReport failed{};
            failed.outcome = FileOutcome::kInputNotOpened;
            return failed;
        }
        std::uint8_t header[kBmpHeaderBytes];
        const std::int64_t got = ReadInputFile(&file, header, sizeof header);
        return CrystallizeOpenFile(&file, header, got < 0 ? 0 : static_cast<std::size_t>(got),
                                   Path("out.bmp").c_str(), Region(region));
    }
    void ExpectModelOpened(const std::string& input, const Bytes& bmp, const PictureRegion& region) {
        ASSERT_EQ(CallOpened(input, region).outcome, FileOutcome::kApplied);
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
    RefuseClones(EOPNOTSUPP);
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

// Shapes for painting over a clone: rows close enough that one page holds a region's bytes of
// several of them, read a band at a time, in one band or several; rows so long that a narrow region's bytes of two rows
// never share a page, read a row at a time; pixels that start in the header's page or pages
// later; a trailer that ends inside the last page.
const struct CloneCase {
    const char* name;
    BmpShape shape;
    PictureRegion region;
} kCloneCases[] = {
    {"close rows, the middle", {400, 120, 3001, 70001, 11}, {37, 50, 50, 20}},
    {"close rows, the first rows stored", {400, 120, 0, 0, 12}, {0, 117, 100, 3}},
    {"close rows, the last rows, top-down", {400, -120, 10, 5, 13}, {390, 111, 10, 9}},
    {"close rows, a column of the first rows", {400, 120, 0, 10, 14}, {100, 0, 9, 30}},
    {"long rows, the middle", {3000, 40, 3001, 70001, 15}, {1000, 13, 50, 11}},
    {"close rows, several bands", {1000, 300, 7, 3, 20}, {300, 100, 40, 100}},
    {"long rows, the first column of the first rows stored", {3000, 40, 0, 10, 16}, {0, 35, 10, 5}},
    {"long rows, the last column, top-down", {3000, -40, 100, 7, 17}, {2990, 30, 10, 10}},
    {"long rows, a region across a page's end", {3000, 40, 3001, 0, 18}, {1340, 20, 20, 20}},
};

TEST_F(CopiedRows, ARegionPaintedOverACloneMatchesTheModel) {
    // With the header's image size as the output's, and without, so that the header's page is
    // written too.
    for (const CloneCase& test : kCloneCases) {
        for (const bool headerKept : {false, true}) {
            SCOPED_TRACE(std::string(test.name) + (headerKept ? ", the header as it was" : ", a new header"));
            Bytes bmp = MakeBmp(test.shape);
            const std::uint32_t stride = (3 * static_cast<std::uint32_t>(test.shape.width) + 3) / 4 * 4;
            if (headerKept) PutU32(bmp, 34, stride * static_cast<std::uint32_t>(std::abs(test.shape.height)));
            WriteBytes(Path("in.bmp"), bmp);
            RefuseClones(0);
            ExpectModelOpened(Path("in.bmp"), bmp, test.region);
            EXPECT_EQ(ClonesMade(), 1);
            ClearFaults();
        }
    }
}

TEST_F(CopiedRows, OnlyThePagesOfTheRegionAreWrittenOverAClone) {
    // Long rows: the region's bytes of each of its 11 rows lie in one or two pages.
    const Bytes bmp = MakeBmp({3000, 40, 3001, 70001, 19});
    WriteBytes(Path("in.bmp"), bmp);
    std::int64_t writes = 0;
    RefuseClones(0);
    WatchWrites([&](int) { ++writes; });
    ExpectModelOpened(Path("in.bmp"), bmp, {1000, 13, 50, 11});
    EXPECT_EQ(ClonesMade(), 1);
    EXPECT_GE(writes, 2);
    EXPECT_LE(writes, 12);
}

TEST_F(CopiedRows, ACloneTheSystemRefusesFallsBackToTheCopy) {
    // Each error a file system or kernel gives for a clone it will not make; the pass then copies
    // the rows outside the region as it does without clones.
    const Bytes bmp = MakeBmp(kBottomUp);
    WriteBytes(Path("in.bmp"), bmp);
    for (const int error : {EOPNOTSUPP, EXDEV, EINVAL, EBADF, EPERM, ETXTBSY, EISDIR, ENOTTY}) {
        SCOPED_TRACE(std::strerror(error));
        RefuseClones(error);
        ExpectModelOpened(Path("in.bmp"), bmp, {5, 50, 30, 20});
        EXPECT_EQ(ClonesMade(), 0);
        EXPECT_GT(SystemCopiedBytes(), 0);
        ClearFaults();
    }
}

TEST_F(CopiedRows, AMosaicOfMostOfThePictureIsNotPaintedOverAClone) {
    // It would write over most of the clone's blocks, and the copy serves better.
    const Bytes bmp = MakeBmp(kBottomUp);
    WriteBytes(Path("in.bmp"), bmp);
    for (const PictureRegion& region : {PictureRegion{0, 0, 400, 120}, PictureRegion{10, 0, 380, 100}}) {
        RefuseClones(0);
        ExpectModelOpened(Path("in.bmp"), bmp, region);
        EXPECT_EQ(ClonesMade(), 0);
        ClearFaults();
    }
}

TEST_F(CopiedRows, AFaultWhilePaintingOverACloneFailsTheCallAndKeepsTheTarget) {
    // A read or write that fails, on the first page or later, and another thread's stray write
    // into the output, which the commit finds.
    const Bytes kept = {'k', 'e', 'p', 't'};
    const struct {
        const char* name;
        std::function<void()> arm;
        FileOutcome outcome;
        int error;
    } faults[] = {
        // The header is read before the output is opened.
        {"a read error at once", [] { FailReadsAfter(kBmpHeaderBytes); }, FileOutcome::kInputNotRead, EIO},
        {"a read error later", [] { FailReadsAfter(20000); }, FileOutcome::kInputNotRead, EIO},
        {"no room at once", [] { FailWritesAfter(0); }, FileOutcome::kOutputNotWritten, ENOSPC},
        {"no room later", [] { FailWritesAfter(10000); }, FileOutcome::kOutputNotWritten, ENOSPC},
        {"a stray write", [] { StrayWriteAfter(1, "stray"); }, FileOutcome::kOutputNotWritten, 0},
    };
    for (const CloneCase& test : {kCloneCases[0], kCloneCases[4]}) {
        const Bytes bmp = MakeBmp(test.shape);
        WriteBytes(Path("in.bmp"), bmp);
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(test.name) + ", " + fault.name);
            WriteBytes(Path("out.bmp"), kept);
            RefuseClones(0);
            fault.arm();
            const FileReport report = CallOpened(Path("in.bmp"), test.region);
            const int clones = ClonesMade();
            ClearFaults();
            EXPECT_EQ(clones, 1);
            EXPECT_EQ(report.outcome, fault.outcome);
            if (fault.error != 0) {
                EXPECT_EQ(report.systemError, fault.error);
            }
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
