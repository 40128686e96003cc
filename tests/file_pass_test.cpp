// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <map>
#include <thread>

#include "emulator.h"
#include "file_pass_fixture.h"

namespace {

// Runs the library call on real files and compares what it writes, byte for byte, with what
// ExpectedOutput computes from the same input. A typical test builds a picture with MakeBmp,
// stores it in the fixture's scratch folder, makes the call, then checks the result, the printed
// line, the output and the number of folder entries, where a leftover temporary file shows as one
// too many. Refusals mostly go through ExpectFailureLeavesFolderAlone. Tests that need a limit or
// another user make the call in a child, and the threaded ones call ROZOzivode directly inside one
// capture.
struct ImageCase {
    const char* name;
    BmpShape shape;
};

TEST_F(FilePass, CrystallizesThePixelsAndKeepsEveryOtherByte) {
    // Each shape gives width, height, extra bytes before the pixels and bytes after them; a
    // negative height means top-down rows. The widths around 1366 straddle the 4096-byte switch:
    // 1365 pixels are 4095 bytes and stay below it, while 1366 are 4098 bytes plus 2 of padding,
    // and 1367 are 4101 plus 3.
    const ImageCase cases[] = {
        {"7x23 with row padding", {7, 23}},
        {"8 wide without padding", {8, 5}},
        {"11x11", {11, 11}},
        {"25x13 top-down", {25, -13}},
        {"1x1", {1, 1}},
        {"colour table and trailing profile", {12, 9, 16, 300}},
        {"longer info header gap", {30, 30, 84, 0}},
        {"zero width", {0, 5, 4, 7}},
        {"zero height", {6, 0, 0, 9}},
        {"widest empty picture", {2147483647, 0}},
        {"negative width", {-13, 7}},
        {"gap over one copy buffer", {20, 20, 70000, 0}},
        {"trailer over one copy buffer", {20, 20, 0, 200000}},
        // Narrow and tall: many block rows per band, several bands, the last one short.
        {"several narrow bands", {3, 87380 * 2 + 13}},
        // Wide: one block row per band, the last band 5 rows.
        {"several wide bands", {40000, 25}},
        // Rows from 4096 bytes of pixels on go out as gathered writes of the painted row and
        // the row's own padding; shorter ones are painted in place.
        {"widest row painted in place", {1365, 23}},
        {"narrowest gathered row, with padding", {1366, 23}},
        {"gathered rows with three bytes of padding", {1367, 17, 0, 9}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = MakeBmp(c.shape);
        WriteBytes(Path("in.bmp"), input);
        const CallResult call = Call(Path("in.bmp"), Path("result.bmp"));
        EXPECT_EQ(call.result, QUORVEL_APPLIED);
        EXPECT_EQ(call.line, kApplied);
        EXPECT_TRUE(ReadBytes(Path("result.bmp")) == ExpectedOutput(input));
        // The two entries are in.bmp and result.bmp. From the second case on the call replaces the
        // result of the case before, so both creating and replacing a file are covered.
        EXPECT_EQ(FolderEntries(folder).size(), 2u);
    }
}

TEST_F(FilePass, SetsImageSizeAndKeepsTheHeightsSign) {
    Bytes input = MakeBmp({7, -23});
    // A wrong image size is planted first, so the check below passes only if the call computes the
    // field and does not copy it.
    PutU32(input, 34, 0xDEADBEEF);
    WriteBytes(Path("in.bmp"), input);
    ASSERT_EQ(Call(Path("in.bmp"), Path("out.bmp")).result, QUORVEL_APPLIED);
    const Bytes output = ReadBytes(Path("out.bmp"));
    // Seven pixels take 21 bytes, padded to 24, and 23 rows make 24 * 23 = 552. The size uses the
    // height without its sign, while the height field itself must stay -23.
    EXPECT_EQ(GetU32(output, 34), 552u);
    EXPECT_EQ(static_cast<std::int32_t>(GetU32(output, 22)), -23);
    EXPECT_EQ(output.size(), input.size());
}

// One header field to overwrite: the lowest bytes of value, as many as bytes says, stored from
// offset on with the lowest first. {28, 0x118, 2} puts 0x18 at 28 and 0x01 at 29, so a reader that
// took only the first byte would see a valid 24.
struct FieldEdit {
    std::size_t offset;
    std::uint32_t value;
    int bytes;
};

// A header that must be refused, made by applying the edits to a valid 40x3 picture. Two edits go
// together where one alone would leave another reason for the refusal: a width of -2^31 comes with
// a height of 0, so that no oversized pixel array can be to blame.
struct HeaderFault {
    const char* name;
    std::vector<FieldEdit> edits;
};

TEST_F(FilePass, RefusesWhatIsNotAnUncompressed24BitBmp) {
    // Several values look right when cut short: 0x10028 ends in 40 in its low 16 bits, and 0x10000
    // ends in 0. A width of 1 makes 4-byte rows, so 2^30 of them are 2^32 bytes, one more than 32
    // bits can count. Pixel offsets 13 and 53 are one byte short of the 14-byte file header and of
    // the 54 bytes of both headers. An info header of 0xFFFFFFF8 bytes plus 14 wraps to 6 in 32
    // bits, which would seem to end before the pixels.
    const HeaderFault faults[] = {
        {"signature BA", {{1, 'A', 1}}},
        {"OS/2 core header", {{14, 12, 4}}},
        {"info header size over 16 bits", {{14, 0x10028, 4}}},
        {"8 bits per pixel", {{28, 8, 2}}},
        {"32 bits per pixel", {{28, 32, 2}}},
        {"bit count over 8 bits", {{28, 0x118, 2}}},
        {"RLE compression", {{30, 1, 4}}},
        {"bit fields", {{30, 3, 4}}},
        {"compression over 16 bits", {{30, 0x10000, 4}}},
        {"width -2^31 of an empty picture", {{18, 0x80000000u, 4}, {22, 0, 4}}},
        {"height -2^31 of an empty picture", {{18, 0, 4}, {22, 0x80000000u, 4}}},
        {"pixel array of 4 GiB", {{18, 1, 4}, {22, 1u << 30, 4}}},
        {"pixels inside the file header", {{10, 13, 4}}},
        {"pixels inside the info header", {{10, 53, 4}}},
        {"pixels inside a longer info header", {{14, 124, 4}}},
        {"header offsets that wrap around", {{14, 0xFFFFFFF8u, 4}}},
    };
    for (const HeaderFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        Bytes input = MakeBmp({40, 3});
        for (const FieldEdit& edit : fault.edits)
            for (int i = 0; i < edit.bytes; ++i)
                input[edit.offset + i] = static_cast<std::uint8_t>(edit.value >> (8 * i));
        WriteBytes(Path("in.bmp"), input);
        ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path("out.bmp"), kNotBmp);
    }
}

TEST_F(FilePass, TakesAnInfoHeaderOf40BytesOrMore) {
    // Sizes on both sides of 40; 12 is OS/2's. A longer header's bytes after the first 40 lie
    // before the pixels and are kept as they are.
    const auto withInfoHeader = [](std::uint32_t size) {
        // For a size over 40 the surplus becomes the gap before the pixels, so 124 gives a gap of
        // 84 and the pixels still start after the whole header. Smaller sizes get no gap, which
        // leaves the size field as the only thing wrong.
        Bytes file = MakeBmp({13, 7, size > 40 ? size - 40 : 0, 0, size});
        PutU32(file, 14, size);
        return file;
    };
    for (const std::uint32_t size : {0u, 12u, 16u, 30u, 36u, 39u}) {
        SCOPED_TRACE("info header of " + std::to_string(size) + " bytes");
        WriteBytes(Path("in.bmp"), withInfoHeader(size));
        ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path("out.bmp"), kNotBmp);
    }
    for (const std::uint32_t size : {40u, 52u, 56u, 108u, 124u}) {
        SCOPED_TRACE("info header of " + std::to_string(size) + " bytes");
        const Bytes input = withInfoHeader(size);
        WriteBytes(Path("in.bmp"), input);
        const CallResult call = Call(Path("in.bmp"), Path("out.bmp"));
        EXPECT_EQ(call.result, QUORVEL_APPLIED);
        EXPECT_EQ(call.line, kApplied);
        EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedOutput(input));
    }
}

TEST_F(FilePass, ReportsInputThatCannotBeOpenedOrRead) {
    const Bytes image = MakeBmp({9, 9, 0, 0});
    WriteBytes(Path("empty.bmp"), {});
    // One byte less than the 54 bytes of the two headers.
    WriteBytes(Path("short-header.bmp"), Bytes(image.begin(), image.begin() + 53));
    // A row of 9 pixels is 27 bytes and one of padding, so the byte cut off here is padding. The
    // file counts as too short all the same.
    WriteBytes(Path("short-pixels.bmp"), Bytes(image.begin(), image.end() - 1));
    // Rows promised and not there: a few, 3 GB worth, and the largest pixel array there can be.
    const std::pair<std::uint32_t, std::uint32_t> claims[] = {{9, 30000}, {1000000, 1000}, {1, (1u << 30) - 1}};
    // Only the header's width and height change, and the file keeps its 9 rows. The last claim is
    // the largest that passes the header check: rows of 4 bytes, 2^30 - 1 of them, make 2^32 - 4
    // bytes. One row more is refused as not a BMP instead.
    for (const auto& [width, height] : claims) {
        Bytes claimsTooMuch = MakeBmp({9, 9});
        PutU32(claimsTooMuch, 18, width);
        PutU32(claimsTooMuch, 22, height);
        WriteBytes(Path("claims-" + std::to_string(height) + "-rows.bmp"), claimsTooMuch);
    }
    mkdir(Path("folder.bmp").c_str(), 0700);

    ExpectFailureLeavesFolderAlone(Path("missing.bmp"), Path("out.bmp"), kInputNotOpened);
    ExpectFailureLeavesFolderAlone("", Path("out.bmp"), kInputNotOpened);
    ExpectFailureLeavesFolderAlone(Path("empty.bmp"), Path("out.bmp"), kInputNotRead);
    ExpectFailureLeavesFolderAlone(Path("short-header.bmp"), Path("out.bmp"), kInputNotRead);
    ExpectFailureLeavesFolderAlone(Path("short-pixels.bmp"), Path("out.bmp"), kInputNotRead);
    for (const auto& [width, height] : claims)
        ExpectFailureLeavesFolderAlone(Path("claims-" + std::to_string(height) + "-rows.bmp"), Path("out.bmp"),
                                       kInputNotRead);
    // A folder can be opened for reading, but reading from it fails, so the line is the one for
    // reading and not the one for opening.
    ExpectFailureLeavesFolderAlone(Path("folder.bmp"), Path("out.bmp"), kInputNotRead);

    const std::u16string out = Utf16(Path("out.bmp"));
    // A null pointer selects the char16_t overload, which passes it on unchanged. The string
    // overload could not express it.
    const CallResult null = Call(nullptr, out.c_str());
    EXPECT_EQ(null.result, 1);
    EXPECT_EQ(null.line, kInputNotOpened);
    EXPECT_FALSE(FileExists(Path("out.bmp")));
}

TEST_F(FilePass, ReportsOutputThatCannotBeOpened) {
    WriteBytes(Path("in.bmp"), MakeBmp({15, 15}));
    mkdir(Path("folder").c_str(), 0700);
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), "", kOutputNotOpened);
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path("folder"), kOutputNotOpened);
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path("folder/"), kOutputNotOpened);
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path("missing/out.bmp"), kOutputNotOpened);
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path("in.bmp/out.bmp"), kOutputNotOpened);
    // A single name of PATH_MAX characters is far longer than Linux file systems accept, so this
    // path fails even though its folder exists.
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), Path(std::string(PATH_MAX, 'x')), kOutputNotOpened);

    const std::u16string in = Utf16(Path("in.bmp"));
    const CallResult null = Call(in.c_str(), nullptr);
    EXPECT_EQ(null.result, 1);
    EXPECT_EQ(null.line, kOutputNotOpened);
}

TEST_F(FilePass, AFailedCallKeepsTheExistingOutput) {
    const Bytes image = MakeBmp({20, 20});
    WriteBytes(Path("short.bmp"), Bytes(image.begin(), image.end() - 7));
    // Sixty bytes are more than the 54 of the headers, so this file is refused for its content and
    // not for its length.
    WriteBytes(Path("not-bmp.bmp"), Bytes(60, 'x'));
    WriteBytes(Path("out.bmp"), {'k', 'e', 'e', 'p'});
    ExpectFailureLeavesFolderAlone(Path("short.bmp"), Path("out.bmp"), kInputNotRead);
    ExpectFailureLeavesFolderAlone(Path("not-bmp.bmp"), Path("out.bmp"), kNotBmp);
}

TEST_F(FilePass, OnePathForInputAndOutput) {
    const Bytes image = MakeBmp({23, 17, 0, 11});
    WriteBytes(Path("photo.bmp"), image);
    // The output replaces the very file being read, so the input must not be lost or changed
    // before the call has taken all it needs from it.
    const CallResult call = Call(Path("photo.bmp"), Path("photo.bmp"));
    EXPECT_EQ(call.result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path("photo.bmp")) == ExpectedOutput(image));

    // Eleven of the 12 bytes dropped are the trailer, and the twelfth is the last byte of the
    // pixel array. Losing the trailer alone would not make the input too short.
    WriteBytes(Path("short.bmp"), Bytes(image.begin(), image.end() - 12));
    ExpectFailureLeavesFolderAlone(Path("short.bmp"), Path("short.bmp"), kInputNotRead);
}

// Lets the child write files of up to 20 KB, and turns the signal for a larger one into an error.
void LimitFileSize() {
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
    // that the call can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit size = {20000, 20000};
    setrlimit(RLIMIT_FSIZE, &size);
}

TEST_F(FilePass, ReportsFailedWrites) {
    WriteBytes(Path("in.bmp"), MakeBmp({64, 64}));
    // Writes to /dev/full fail with ENOSPC. The device stands outside the scratch folder, so the
    // helper's comparison shows only that nothing was left there.
    ExpectFailureLeavesFolderAlone(Path("in.bmp"), "/dev/full", kOutputNotWritten);

    // A write that fails part of the way through the pixels: 30 KB of them.
    WriteBytes(Path("large.bmp"), MakeBmp({100, 100}));
    const Bytes before{'k', 'e', 'e', 'p'};
    WriteBytes(Path("out.bmp"), before);
    // The output needs 54 + 30000 bytes and the limit is 20000. It is set in a child because it
    // would otherwise hold for the tests that follow too.
    const CallResult call = CallInChild(Path("large.bmp"), Path("out.bmp"), LimitFileSize);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.line, kOutputNotWritten);
    EXPECT_EQ(ReadBytes(Path("out.bmp")), before);
    EXPECT_EQ(FolderEntries(folder).size(), 3u);
}

TEST_F(FilePass, WritesDevicesAndPipesDirectly) {
    const Bytes image = MakeBmp({31, 12, 8, 5});
    WriteBytes(Path("in.bmp"), image);
    const CallResult null = Call(Path("in.bmp"), "/dev/null");
    EXPECT_EQ(null.result, QUORVEL_APPLIED);
    EXPECT_EQ(null.line, kApplied);

    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    Bytes received;
    std::atomic<bool> read = false;
    // Opening a pipe for reading waits until someone opens it for writing, so the reader needs a
    // thread of its own or the call below would never start.
    std::thread reader([&] {
        received = ReadBytes(Path("pipe"));
        read = true;
    });
    const CallResult pipe = Call(Path("in.bmp"), Path("pipe"));
    // A call that never opened the pipe left the reader waiting for a writer: stand in for it, so
    // the test fails rather than hangs.
    while (pipe.result != QUORVEL_APPLIED && !read) {
        // Without a reader this open fails at once instead of waiting, and close then merely
        // refuses the -1. With one, opening and closing gives the reader an end of file.
        close(open(Path("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        usleep(1000);
    }
    // The join comes before the comparison because received is a plain variable that the thread
    // fills.
    reader.join();
    EXPECT_EQ(pipe.result, QUORVEL_APPLIED);
    EXPECT_TRUE(received == ExpectedOutput(image));
}

TEST_F(FilePass, ReadsFromAPipe) {
    const Bytes image = MakeBmp({14, 26, 0, 40});
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    // A pipe has no length to check beforehand, so here a shortage can only be noticed while
    // reading.
    std::thread writer([&] { WriteBytes(Path("pipe"), image); });
    const CallResult call = Call(Path("pipe"), Path("out.bmp"));
    writer.join();
    EXPECT_EQ(call.result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedOutput(image));

    // The pixel array takes 26 rows of 44 bytes, 1144 in all, and 300 bytes hold the headers and
    // only 246 of them. By now out.bmp holds the first call's picture, which the failed call must
    // leave alone.
    std::thread early([&] { WriteBytes(Path("pipe"), Bytes(image.begin(), image.begin() + 300)); });
    ExpectFailureLeavesFolderAlone(Path("pipe"), Path("out.bmp"), kInputNotRead);
    early.join();
}

TEST_F(FilePass, ReplacesTheFileALinkPointsTo) {
    const Bytes image = MakeBmp({19, 21});
    WriteBytes(Path("in.bmp"), image);
    mkdir(Path("real").c_str(), 0700);
    WriteBytes(Path("real/target.bmp"), {1, 2, 3});
    // A relative link is resolved from the folder the link lies in, not from the working
    // directory. The second link is absolute and leads through the first, and the third names a
    // file that does not exist yet.
    ASSERT_EQ(symlink("real/target.bmp", Path("link.bmp").c_str()), 0);
    ASSERT_EQ(symlink(Path("link.bmp").c_str(), Path("link-to-link.bmp").c_str()), 0);
    ASSERT_EQ(symlink("real/new.bmp", Path("dangling.bmp").c_str()), 0);

    for (const char* link : {"link.bmp", "link-to-link.bmp", "dangling.bmp"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(Call(Path("in.bmp"), Path(link)).result, QUORVEL_APPLIED);
        struct stat info;
        ASSERT_EQ(lstat(Path(link).c_str(), &info), 0);
        // A rename onto the link's own path would replace the link with a regular file. The call
        // must therefore find the final target and replace that.
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_TRUE(ReadBytes(Path(link)) == ExpectedOutput(image));
    }
    // These are target.bmp and the new.bmp created through the dangling link. A temporary file
    // left beside the real target would show up here and not in the scratch folder.
    EXPECT_EQ(FolderEntries(Path("real")).size(), 2u);
}

TEST_F(FilePass, KeepsPermissionsAndOwnerOfAReplacedFileAndGivesANewOneTheUmasks) {
    WriteBytes(Path("in.bmp"), MakeBmp({5, 5}));
    // Besides plain permissions the list has set-group-id (02644), sticky (01600) and set-user-id
    // (04750), bits that a newly created replacement does not get by itself.
    for (const mode_t mode : {0604, 0600, 0755, 02644, 01600, 04750}) {
        SCOPED_TRACE(mode);
        WriteBytes(Path("existing.bmp"), {0});
        // Owner first: a change of owner clears the set-id bits.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(Path("existing.bmp").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
        }
        ASSERT_EQ(chmod(Path("existing.bmp").c_str(), mode), 0);
        // The comparison uses what the file system reports and not mode, since chmod may drop the
        // set-group-id bit for a caller outside the file's group.
        struct stat original;
        ASSERT_EQ(stat(Path("existing.bmp").c_str(), &original), 0);
        ASSERT_EQ(Call(Path("in.bmp"), Path("existing.bmp")).result, QUORVEL_APPLIED);
        struct stat info;
        ASSERT_EQ(stat(Path("existing.bmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, original.st_mode & 07777);
        EXPECT_EQ(info.st_uid, original.st_uid);
        EXPECT_EQ(info.st_gid, original.st_gid);
        RemoveTree(Path("existing.bmp"));
    }

    const mode_t saved = umask(027);
    const int created = Call(Path("in.bmp"), Path("new.bmp")).result;
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could end the test early.
    umask(saved);
    ASSERT_EQ(created, QUORVEL_APPLIED);
    struct stat info;
    ASSERT_EQ(stat(Path("new.bmp").c_str(), &info), 0);
    // A new file starts from 0666, and a umask of 027 takes away group write and all access for
    // others, which leaves 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(FilePass, LeavesAStaleTemporaryFileAlone) {
    // A crashed call on this very thread would have left its first temporary name behind.
    const std::string stale = Path(".quorvel-" + std::to_string(gettid()) + "-0.tmp");
    WriteBytes(stale, {'o', 'l', 'd'});
    const Bytes image = MakeBmp({16, 16});
    WriteBytes(Path("in.bmp"), image);
    EXPECT_EQ(Call(Path("in.bmp"), Path("out.bmp")).result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedOutput(image));
    // The call must neither overwrite nor remove a file it did not create, even one with the name
    // it would have picked. The three entries are this file, in.bmp and out.bmp.
    EXPECT_EQ(ReadBytes(stale), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(FolderEntries(folder).size(), 3u);
}

TEST_F(FilePass, RespectsAReadOnlyTarget) {
    // A folder anyone may write in, holding a file nobody may write.
    chmod(folder.c_str(), 0755);
    const std::string shared = Path("shared");
    mkdir(shared.c_str(), 0777);
    // The umask trims the mode given to mkdir, so it is set again in full.
    chmod(shared.c_str(), 0777);
    WriteBytes(shared + "/in.bmp", MakeBmp({12, 12}));
    WriteBytes(shared + "/locked.bmp", {'k', 'e', 'e', 'p'});
    chmod((shared + "/in.bmp").c_str(), 0644);
    chmod((shared + "/locked.bmp").c_str(), 0444);

    // Write permission in the folder would be enough for a rename over locked.bmp. The refusal
    // therefore has to come from a check of the target's own permissions.
    const CallResult locked = CallInChild(shared + "/in.bmp", shared + "/locked.bmp", BecomeOrdinaryUser);
    EXPECT_EQ(locked.result, 1);
    EXPECT_EQ(locked.line, kOutputNotOpened);
    EXPECT_EQ(ReadBytes(shared + "/locked.bmp"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(FolderEntries(shared).size(), 2u);

    // The same user creates a new file in the same folder, which proves that the refusal above was
    // due to the file and not to the folder or the input.
    const CallResult open = CallInChild(shared + "/in.bmp", shared + "/open.bmp", BecomeOrdinaryUser);
    EXPECT_EQ(open.result, QUORVEL_APPLIED);
    EXPECT_EQ(open.line, kApplied);
}

TEST_F(FilePass, OpensAnyUnicodeNameAndRefusesLoneSurrogates) {
    const Bytes image = MakeBmp({10, 10});
    const std::string input = "\u00e1rv\u00edzt\u0171r\u0151-\u65e5\u672c-\U0001F600.bmp";
    const std::string output = "\u043c\u043e\u0437\u0430\u0438\u043a\u0430-\U0001F5BC.bmp";
    WriteBytes(Path(input), image);
    EXPECT_EQ(Call(Path(input), Path(output)).result, QUORVEL_APPLIED);
    EXPECT_TRUE(ReadBytes(Path(output)) == ExpectedOutput(image));

    // U+1F600 is the pair D83D DE00 in UTF-16. Each half on its own stands for no character and
    // has no valid UTF-8 form, so such a path must be refused and not altered into another name.
    for (const char16_t lone : {u'\xD83D', u'\xDE00'}) {
        std::u16string broken = Utf16(Path("x"));
        broken.back() = lone;
        const std::u16string good = Utf16(Path(output));
        const std::u16string in = Utf16(Path(input));
        EXPECT_EQ(Call(broken.c_str(), good.c_str()).line, kInputNotOpened);
        EXPECT_EQ(Call(in.c_str(), broken.c_str()).line, kOutputNotOpened);
    }
}

TEST_F(FilePass, ManyThreadsCallingAtOnce) {
    // Each thread works on files of its own, in turn valid and broken, and checks every result and
    // every output as it goes; the lines of all calls must come out whole, one per call.
    constexpr int kThreads = 16;
    // Fifty calls go ten times through the five inputs, so the 16 threads print 800 lines: 320 for
    // applied calls and 160 for each of the three kinds of failure.
    constexpr int kCallsEach = 50;
    // One kind of input with the result and line its call must give. The name is completed with a
    // prefix for each thread, and gone.bmp is never written.
    struct Input {
        const char* name;
        int result;
        const std::string* line;
    };
    const Input inputs[] = {
        {"small.bmp", QUORVEL_APPLIED, &kApplied},      {"short.bmp", QUORVEL_FAILED, &kInputNotRead},
        {"wide.bmp", QUORVEL_APPLIED, &kApplied},       {"text.bmp", QUORVEL_FAILED, &kNotBmp},
        {"gone.bmp", QUORVEL_FAILED, &kInputNotOpened},
    };
    std::vector<std::map<std::string, Bytes>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const std::string prefix = Path("t") + std::to_string(t) + "-";
        const auto seed = static_cast<std::uint32_t>(t);
        const Bytes small = MakeBmp({17 + t, 23, 0, static_cast<std::size_t>(t), seed});
        // At 1400 pixels or more a row is at least 4200 bytes and goes out as gathered writes,
        // while the small pictures are painted in place. Threads thus use both ways of writing at
        // once.
        const Bytes wide = MakeBmp({1400 + t, 12, 4, 0, seed});
        WriteBytes(prefix + "small.bmp", small);
        WriteBytes(prefix + "wide.bmp", wide);
        // The small picture has a trailer of t bytes, so cutting 1 + t bytes always leaves the
        // pixel array exactly one byte short.
        WriteBytes(prefix + "short.bmp", Bytes(small.begin(), small.end() - 1 - t));
        WriteBytes(prefix + "text.bmp", Bytes(100 + t, 'x'));
        expected[t]["small.bmp"] = ExpectedOutput(small);
        expected[t]["wide.bmp"] = ExpectedOutput(wide);
    }
    // Each thread counts its failures in its own element and looks things up in its own map, so
    // neither needs a lock. The sums are read only after the threads have been joined.
    int failures[kThreads] = {};
    // One capture surrounds all the threads, since standard output is shared by the process and a
    // capture for each call would mix up their lines.
    const std::string lines = CaptureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string prefix = Path("t") + std::to_string(t) + "-";
                const std::u16string out = Utf16(prefix + "out.bmp");
                const Bytes* lastWritten = nullptr;
                for (int i = 0; i < kCallsEach; ++i) {
                    // Starting at a different input in each thread puts valid and broken calls
                    // side by side. Thread 1 begins with short.bmp, so its output must not exist
                    // until wide.bmp has gone through.
                    const Input& input = inputs[(i + t) % std::size(inputs)];
                    const int result = ROZOzivode(Utf16(prefix + input.name).c_str(), out.c_str());
                    if (result == QUORVEL_APPLIED) lastWritten = &expected[t][input.name];
                    // A failed call leaves the output as the last successful one wrote it.
                    const bool outputRight = lastWritten == nullptr ? !FileExists(prefix + "out.bmp")
                                                                    : ReadBytes(prefix + "out.bmp") == *lastWritten;
                    if (result != input.result || !outputRight) ++failures[t];
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    std::map<std::string, int> counts;
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = lines.find('\n', start);
        // Text after the last newline would be a line cut short. Two lines mixed together would
        // instead appear as a key that expectedCounts lacks.
        ASSERT_NE(end, std::string::npos);
        ++counts[lines.substr(start, end + 1 - start)];
        start = end + 1;
    }
    std::map<std::string, int> expectedCounts;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCallsEach; ++i) ++expectedCounts[*inputs[(i + t) % std::size(inputs)].line];
    EXPECT_EQ(counts, expectedCounts);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // Each thread leaves its four inputs and one output, 80 files in all. gone.bmp adds none, and
    // temporary files must not either.
    EXPECT_EQ(FolderEntries(folder).size(), kThreads * 5u);
}

TEST_F(FilePass, CallsRacingForOneOutputLeaveOneWholePicture) {
    const Bytes first = MakeBmp({33, 40, 0, 0, 1});
    const Bytes second = MakeBmp({47, 21, 0, 9, 2});
    WriteBytes(Path("first.bmp"), first);
    WriteBytes(Path("second.bmp"), second);
    const Bytes firstResult = ExpectedOutput(first);
    const Bytes secondResult = ExpectedOutput(second);
    int applied = 0;
    // Each counter is changed by one thread only, and the racer's is read after the join.
    int racerApplied = 0;
    int mixed = 0;
    CaptureStdout([&] {
        std::thread racer([&] {
            const std::u16string in = Utf16(Path("second.bmp"));
            const std::u16string out = Utf16(Path("out.bmp"));
            for (int i = 0; i < 200; ++i) racerApplied += ROZOzivode(in.c_str(), out.c_str()) == QUORVEL_APPLIED;
        });
        const std::u16string in = Utf16(Path("first.bmp"));
        const std::u16string out = Utf16(Path("out.bmp"));
        for (int i = 0; i < 200; ++i) {
            applied += ROZOzivode(in.c_str(), out.c_str()) == QUORVEL_APPLIED;
            // This thread's first call has already succeeded, so out.bmp exists. It may hold
            // either picture, depending on who came last, but never parts of both.
            const Bytes now = ReadBytes(Path("out.bmp"));
            mixed += now != firstResult && now != secondResult;
        }
        racer.join();
    });
    // All 200 calls of each thread must succeed: being overtaken by the other is no error.
    EXPECT_EQ(applied + racerApplied, 400);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(FolderEntries(folder).size(), 3u);
}

TEST_F(FilePass, ReportsAnAllocationThatFails) {
    if (Emulated()) GTEST_SKIP() << "qemu-user does not apply RLIMIT_AS to the program it runs, so no allocation fails";
    // Ten rows of 24 MiB, held by a sparse file: a band of 240 MiB that cannot be had.
    Bytes header = MakeBmp({0, 0});
    PutU32(header, 18, 8 << 20);
    PutU32(header, 22, 10);
    WriteBytes(Path("wide.bmp"), header);
    // The file must really have the promised length, or the call would stop at the length check
    // and never try to allocate. The child has only 64 MiB to spare.
    ASSERT_EQ(truncate(Path("wide.bmp").c_str(), 54 + 10 * 3 * (8 << 20)), 0);
    WriteBytes(Path("out.bmp"), {'k', 'e', 'e', 'p'});
    const CallResult call = CallInChild(Path("wide.bmp"), Path("out.bmp"), LimitAddressSpace);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.line, kNoMemory);
    EXPECT_EQ(ReadBytes(Path("out.bmp")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(FolderEntries(folder).size(), 2u);

    // The same header over a short file is refused before anything is allocated for it.
    ASSERT_EQ(truncate(Path("wide.bmp").c_str(), 54 + 1000), 0);
    // The memory limit is the same as before, so this line can only appear if the length is
    // checked ahead of the allocation.
    EXPECT_EQ(CallInChild(Path("wide.bmp"), Path("out.bmp"), LimitAddressSpace).line, kInputNotRead);
}

}  // namespace
