// SPDX-License-Identifier: MIT
// The command as a user starts it: every exit status and message, pipes and terminals both ways,
// and block sizes and regions against the test's own model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "file_pass_fixture.h"
#include "process_fixture.h"

namespace {

using namespace std::string_literals;

// Starts the built program with RunCommand and compares its exit status, both output streams and
// the files it leaves with what is expected. Every test works in a scratch folder that SetUp makes
// and TearDown removes. Inputs come from MakeBmp, sometimes with header fields patched, or are a
// file signature followed by filler; expected pictures come from ExpectedOutput and
// ExpectedMosaic, and expected messages mostly from Line. A Launch carries what differs from a
// plain start, such as piped input, a descriptor for a standard stream or another user. Status 0
// is success, 1 a failure while working and 2 wrong usage.
class Command : public testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder();
        // Open to the ordinary user that the permission cases run as.
        chmod(folder.c_str(), 0755);
    }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // Empty until SetUp has run, so Path gives usable names only from then on.
    std::string folder;
};

// Keeps every byte, zeros included, so a picture can be fed to a pipe or compared with what came
// out of one.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Makes a file of the given size that begins with start, cut if it is longer, and holds 0x5A from
// there on. The filler matters: readers take it for lengths, offsets and sizes. A start with zero
// bytes has to be written with the s suffix, as a plain literal would end at its first zero.
Bytes Starting(const std::string& start, std::size_t size) {
    Bytes bytes(size, 0x5A);
    std::memcpy(bytes.data(), start.data(), std::min(start.size(), size));
    return bytes;
}

// Overwrites one 32-bit header field of a sound BMP: offset 10 is where the pixels start, 14 the
// info header's size, 18 the width and 22 the height.
Bytes BmpWith(std::size_t offset, std::uint32_t value) {
    Bytes file = MakeBmp({12, 9});
    PutU32(file, offset, value);
    return file;
}

// Sets the bits per pixel, two bytes at offset 28 with the low byte first, and the compression at
// offset 30. The pixels stay as they were, so only the header is at odds with what the command
// reads.
Bytes BmpBits(std::uint16_t bits, std::uint32_t compression) {
    Bytes file = MakeBmp({12, 9});
    file[28] = static_cast<std::uint8_t>(bits);
    file[29] = static_cast<std::uint8_t>(bits >> 8);
    PutU32(file, 30, compression);
    return file;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
    // Set for the permission cases, because root is let through file permissions and would see no
    // error.
    bool asOrdinaryUser = false;
};

// Each case runs twice, plainly and with -q. Both must end with status 1, the second without a
// word, and neither may change anything in the folder.
TEST_F(Command, SaysWhatWentWrongAndTouchesNothing) {
    const Bytes image = MakeBmp({12, 9});
    WriteBytes(Path("in.bmp"), image);
    // The signature, the chunk length 13 and the IHDR name are right; the filler then supplies the
    // header's fields, and a colour type of 0x5A does not exist in PNG.
    WriteBytes(Path("png.bmp"), Starting("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, 90));
    // At 20 bytes it is shorter than the 54 bytes of a BMP's two headers, yet it must be reported
    // as cut short and not as something that is no image.
    WriteBytes(Path("short.png"), Starting("\x89PNG\r\n\x1a\n", 20));
    WriteBytes(Path("photo.jpg"), Starting("\xff\xd8\xff\xe0\0\x10JFIF"s, 90));
    // The screen's width and height are read from the filler: 0x5A5A is 23130, so 90 bytes claim
    // some 535 million pixels.
    WriteBytes(Path("anim.gif"), Starting("GIF89a", 90));
    WriteBytes(Path("old.gif"), Starting("GIF87a", 90));
    // The four bytes after the signature give the directory's offset; the filler makes it
    // 0x5A5A5A5A, far past the 90 bytes. That value reads the same in either byte order, so the MM
    // file fails alike.
    WriteBytes(Path("scan.tif"), Starting("II*\0"s, 90));
    WriteBytes(Path("scan-mm.tif"), Starting("MM\0*"s, 90));
    // The RIFF length 0x52 is 82, which is right for 90 bytes less the first 8. What breaks is the
    // chunk inside, whose length comes from the filler and runs past the end.
    WriteBytes(Path("photo.webp"), Starting("RIFF\x52\0\0\0WEBPVP8 "s, 90));
    WriteBytes(Path("notes.txt"), Starting("These are words, not a picture. ", 90));
    WriteBytes(Path("empty.bmp"), {});
    WriteBytes(Path("8bit.bmp"), BmpBits(8, 0));
    WriteBytes(Path("fields.bmp"), BmpBits(32, 3));
    WriteBytes(Path("rle.bmp"), BmpBits(24, 1));
    // An info header of 12 bytes is the mark of an OS/2 bitmap, which gets its own message.
    WriteBytes(Path("os2.bmp"), BmpWith(14, 12));
    // Only 30 bytes, fewer than the usual headers take, so the OS/2 mark has to be noticed before
    // the file is called cut short.
    Bytes os2Small = Starting("BM", 30);
    PutU32(os2Small, 14, 12);
    WriteBytes(Path("os2-small.bmp"), os2Small);
    WriteBytes(Path("header16.bmp"), BmpWith(14, 16));
    Bytes huge = MakeBmp({12, 9});
    // 40000 x 40000 at three bytes a pixel is 4.8 billion bytes, more than 32 bits can count.
    PutU32(huge, 18, 40000);
    PutU32(huge, 22, 40000);
    WriteBytes(Path("huge.bmp"), huge);
    // A negative height means rows from the top down, but this one has no positive counterpart in
    // an int. The message must still show 2147483648.
    WriteBytes(Path("lowest.bmp"), BmpWith(22, static_cast<std::uint32_t>(INT_MIN)));
    // The headers take 54 bytes, so pixels said to start at byte 20 would overlap them.
    WriteBytes(Path("inside.bmp"), BmpWith(10, 20));
    WriteBytes(Path("truncated.bmp"), Bytes(image.begin(), image.end() - 5));
    WriteBytes(Path("cut-header.bmp"), Bytes(image.begin(), image.begin() + 30));
    WriteBytes(Path("locked.bmp"), image);
    chmod(Path("locked.bmp").c_str(), 0);
    mkdir(Path("sub").c_str(), 0755);
    mkdir(Path("readonly").c_str(), 0555);
    // Set again because mkdir's mode passes through the umask, which could take away the bits the
    // ordinary user needs to enter the folder.
    chmod(Path("readonly").c_str(), 0555);
    const std::string in = Path("in.bmp");
    const std::string out = Path("out.bmp");
    const FailureCase cases[] = {
        {"missing input", {Path("missing.bmp"), out}, Line(Message::kNoSuchFile, Path("missing.bmp"))},
        {"input through a file", {in + "/x.bmp", out}, Line(Message::kNoSuchFile, in + "/x.bmp")},
        {"a folder as input", {Path("sub"), out}, Line(Message::kInputIsFolder, Path("sub"))},
        {"input not readable", {Path("locked.bmp"), out}, Line(Message::kInputNoPermission, Path("locked.bmp")), true},
        {"PNG with a broken header",
         {Path("png.bmp"), out},
         Line(Message::kInputPngUnreadable, Path("png.bmp"), {"invalid color type"})},
        {"PNG shorter than a BMP header", {Path("short.png"), out}, Line(Message::kInputCutShort, Path("short.png"))},
        {"JPEG cut short", {Path("photo.jpg"), out}, Line(Message::kInputCutShort, Path("photo.jpg"))},
        {"GIF89a whose screen is more than its bytes can hold",
         {Path("anim.gif"), out},
         Line(Message::kInputGifUnreadable, Path("anim.gif"),
              {"its screen claims more pixels than the file can hold"})},
        {"GIF87a whose screen is more than its bytes can hold",
         {Path("old.gif"), out},
         Line(Message::kInputGifUnreadable, Path("old.gif"), {"its screen claims more pixels than the file can hold"})},
        {"TIFF whose directory lies past its end",
         {Path("scan.tif"), out},
         Line(Message::kInputCutShort, Path("scan.tif"))},
        {"big-endian TIFF whose directory lies past its end",
         {Path("scan-mm.tif"), out},
         Line(Message::kInputCutShort, Path("scan-mm.tif"))},
        {"WebP of no sound chunks",
         {Path("photo.webp"), out},
         Line(Message::kInputWebpUnreadable, Path("photo.webp"), {"its RIFF chunks are not sound"})},
        {"not an image", {Path("notes.txt"), out}, Line(Message::kInputNotImage, Path("notes.txt"))},
        {"the command itself", {QUORVEL_COMMAND, out}, Line(Message::kInputNotImage, QUORVEL_COMMAND)},
        {"empty", {Path("empty.bmp"), out}, Line(Message::kInputEmpty, Path("empty.bmp"))},
        {"8 bits", {Path("8bit.bmp"), out}, Line(Message::kInputBmpFormat, Path("8bit.bmp"), {"8", "uncompressed"})},
        {"bit fields",
         {Path("fields.bmp"), out},
         Line(Message::kInputBmpFormat, Path("fields.bmp"), {"32", "compression BI_BITFIELDS"})},
        {"compressed",
         {Path("rle.bmp"), out},
         Line(Message::kInputBmpFormat, Path("rle.bmp"), {"24", "compression BI_RLE8"})},
        {"OS/2", {Path("os2.bmp"), out}, Line(Message::kInputOs2Bmp, Path("os2.bmp"))},
        {"small OS/2", {Path("os2-small.bmp"), out}, Line(Message::kInputOs2Bmp, Path("os2-small.bmp"))},
        {"short info header",
         {Path("header16.bmp"), out},
         Line(Message::kInputBmpInfoHeader, Path("header16.bmp"), {"16"})},
        {"too large", {Path("huge.bmp"), out}, Line(Message::kInputBmpTooLarge, Path("huge.bmp"), {"40000 x 40000"})},
        {"height -2^31",
         {Path("lowest.bmp"), out},
         Line(Message::kInputBmpTooLarge, Path("lowest.bmp"), {"12 x 2147483648"})},
        {"pixels inside the headers",
         {Path("inside.bmp"), out},
         Line(Message::kInputBmpPixelsInHeaders, Path("inside.bmp"), {"20"})},
        {"pixels cut short", {Path("truncated.bmp"), out}, Line(Message::kInputCutShort, Path("truncated.bmp"))},
        {"header cut short", {Path("cut-header.bmp"), out}, Line(Message::kInputCutShort, Path("cut-header.bmp"))},
        {"region outside", {"-r", "12,0,5,5", in, out}, Line(Message::kRegionOutside, in, {"12,0,5,5", "12 x 9"})},
        {"region above", {"-r", "0,-5,12,5", in, out}, Line(Message::kRegionOutside, in, {"0,-5,12,5", "12 x 9"})},
        {"output folder missing", {in, Path("nope/out.bmp")}, Line(Message::kOutputNoFolder, Path("nope/out.bmp"))},
        {"output through a file", {in, in + "/out.bmp"}, Line(Message::kOutputNoFolder, in + "/out.bmp")},
        {"output a folder", {in, Path("sub")}, Line(Message::kOutputIsFolder, Path("sub"))},
        {"output a folder by its slash", {in, Path("sub/")}, Line(Message::kOutputIsFolder, Path("sub/"))},
        {"output not permitted",
         {in, Path("readonly/out.bmp")},
         Line(Message::kOutputNoPermission, Path("readonly/out.bmp")),
         true},
        {"disk full", {in, "/dev/full"}, Line(Message::kOutputNotWritten, "/dev/full", {std::strerror(ENOSPC)})},
    };
    // The ordinary user's command is a copy it may run, wherever the build is.
    const std::string command = Path("quorvel");
    WriteBytes(command, ReadBytes(QUORVEL_COMMAND));
    // The ordinary user must be able to execute the copy, and writing the bytes does not carry
    // over the original's mode.
    chmod(command.c_str(), 0755);
    // Taken once everything is in place, the copied command included, so a later difference can
    // only come from a run.
    const auto before = SnapshotTree(folder);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Launch for every case, so the ordinary user and the copied command do not carry
        // over into the next one.
        Launch launch;
        launch.asOrdinaryUser = c.asOrdinaryUser;
        if (c.asOrdinaryUser) launch.command = command;
        const CommandRun run = RunCommand(c.arguments, launch);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.line);
        EXPECT_TRUE(SnapshotTree(folder) == before);

        // The option goes in front, so the case's own words keep their order behind it.
        std::vector<std::string> quiet = c.arguments;
        quiet.insert(quiet.begin(), "-q");
        const CommandRun silent = RunCommand(quiet, launch);
        EXPECT_EQ(silent.exitCode, 1);
        EXPECT_EQ(silent.out + silent.err, "");
    }
    // The check in the loop comes before the quiet run, so each quiet run is covered by the next
    // round, and the last one by this line.
    EXPECT_TRUE(SnapshotTree(folder) == before);
}

TEST_F(Command, ReadsAnInfoHeaderOf40BytesOrMoreAndNamesAShorterOne) {
    // Builds a BMP whose info header claims size bytes. For more than 40, the surplus is put in as
    // bytes before the pixels: 124 adds 84, so the pixels start at 138, which is 14 + 124. The
    // condition guards the subtraction, as 12 - 40 in unsigned arithmetic would be 4294967268.
    const auto withInfoHeader = [](std::uint32_t size) {
        Bytes file = MakeBmp({13, 7, size > 40 ? size - 40 : 0, 0, size});
        PutU32(file, 14, size);
        return file;
    };
    const std::string in = Path("in.bmp");
    const std::string out = Path("out.bmp");
    // The sizes below 40, with 39 as the nearest miss. This loop has to run before the one that
    // succeeds, because it expects the output not to exist.
    for (const std::uint32_t size : {0u, 12u, 16u, 30u, 36u, 39u}) {
        SCOPED_TRACE("info header of " + std::to_string(size) + " bytes");
        WriteBytes(in, withInfoHeader(size));
        const CommandRun run = RunCommand({in, out});
        EXPECT_EQ(run.exitCode, 1);
        // Only 12 is known as the OS/2 header; the other sizes are quoted as they stand, 0 among
        // them.
        EXPECT_EQ(run.err, size == 12 ? Line(Message::kInputOs2Bmp, in)
                                      : Line(Message::kInputBmpInfoHeader, in, {std::to_string(size)}));
        EXPECT_FALSE(FileExists(out));
    }
    // A longer header's bytes after the first 40 are kept as they are.
    for (const std::uint32_t size : {40u, 52u, 56u, 108u, 124u}) {
        SCOPED_TRACE("info header of " + std::to_string(size) + " bytes");
        const Bytes input = withInfoHeader(size);
        WriteBytes(in, input);
        const CommandRun run = RunCommand({in, out});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The output is overwritten in each round, so a stale picture from the size before would
        // fail this comparison.
        EXPECT_TRUE(ReadBytes(out) == ExpectedOutput(input));
    }
}

// The line leaves out the usage hint, which the loop appends for every row.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string line;
};

// Wrong usage has its own status, 2, and a hint after the message. Several rows name good inputs,
// so a run that began work before judging its words would leave an output and change the snapshot.
TEST_F(Command, RefusesWrongUsageBeforeTouchingAFile) {
    const std::string in = Path("in.bmp");
    const std::string out = Path("out.bmp");
    WriteBytes(in, MakeBmp({12, 9}));
    mkdir(Path("a").c_str(), 0755);
    mkdir(Path("b").c_str(), 0755);
    // Two inputs with the same last name in different folders: with -o both would become
    // sub/x.bmp. The command must notice this even with another input between them, and name the
    // two that clash.
    WriteBytes(Path("a/x.bmp"), MakeBmp({5, 5}));
    WriteBytes(Path("b/x.bmp"), MakeBmp({6, 6}));
    const std::string sub = Path("sub");
    mkdir(sub.c_str(), 0755);
    const UsageCase cases[] = {
        {{}, Line(Message::kMissingPaths, "")},
        {{in}, Line(Message::kMissingPaths, "")},
        {{in, out, Path("third.bmp")}, Line(Message::kTooManyPaths, "")},
        {{"--frobnicate", in, out}, Line(Message::kUnknownOption, "", {"--frobnicate"})},
        {{"-q", "--frobnicate", in, out}, Line(Message::kUnknownOption, "", {"--frobnicate"})},
        {{"-vz", in, out}, Line(Message::kUnknownOption, "", {"-z"})},
        {{in, out, "--block"}, Line(Message::kMissingValue, "", {"--block"})},
        {{"--quiet=1", in, out}, Line(Message::kUnexpectedValue, "", {"--quiet"})},
        {{"-b", "0", in, out}, Line(Message::kBadBlock, "", {"-b", "0"})},
        {{"--block=4097x1", in, out}, Line(Message::kBadBlock, "", {"--block", "4097x1"})},
        {{"-r", "1,2,3", in, out}, Line(Message::kBadRegion, "", {"-r", "1,2,3"})},
        {{"-j", "0", in, out}, Line(Message::kBadJobs, "", {"-j", "0"})},
        {{"-f", "xcf", in, out},
         Line(Message::kBadFormat, "", {"-f", "xcf", "bmp, png, jpeg, webp, tiff, gif, heif, avif"})},
        {{"-q", "-v", in, out}, Line(Message::kQuietAndVerbose, "")},
        {{"-o", sub}, Line(Message::kMissingInputs, "")},
        {{"-o", sub, in, "-"}, Line(Message::kStdinIntoFolder, "")},
        {{"-o", "-", in}, Line(Message::kFolderIsStdout, "")},
        {{"-o", sub, Path("a/x.bmp"), in, Path("b/x.bmp")},
         Line(Message::kSameOutput, "", {Path("a/x.bmp"), Path("b/x.bmp")})},
        {{"", out}, Line(Message::kEmptyPath, "")},
    };
    const auto before = SnapshotTree(folder);
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandRun run = RunCommand(c.arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        // The hint and message appear even in the row that starts with -q: that option silences
        // failures of the work but not an unknown option after it.
        EXPECT_EQ(run.err, c.line + kUsageHint);
        EXPECT_TRUE(SnapshotTree(folder) == before);
    }
}

// Help and version go to standard output with status 0. A help option wins over an unknown one
// after it, and an input that does not exist is not looked for.
TEST_F(Command, ShowsItsHelpAndVersion) {
    const std::string usage = "Usage: quorvel [OPTIONS] INPUT OUTPUT\n";
    // The version macro is joined to the text by the preprocessor's literal rules, so it has to be
    // a quoted string.
    const std::string version = "quorvel " QUORVEL_VERSION "\n";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        // True when only the beginning of the output is compared, which spares this test from
        // repeating the whole help text.
        bool outIsStart;
    } cases[] = {
        {{"--help"}, usage, true},
        {{"-h"}, usage, true},
        {{"--help", "--frobnicate"}, usage, true},
        {{"-b", "3", "-h", Path("in.bmp")}, usage, true},
        {{"--version"}, version, false},
        {{"-V"}, version, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const CommandRun run = RunCommand(c.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(c.outIsStart ? run.out.substr(0, c.out.size()) : run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    // A help that cannot be written is a failure like any other.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Launch launch;
    launch.standardOutput = full;
    // Writes to /dev/full fail with no space left. Output held in a buffer meets that error only
    // when it is flushed, so the command has to check there as well to end with status 1.
    EXPECT_EQ(RunCommand({"--help"}, launch).exitCode, 1);
    close(full);
    EXPECT_TRUE(FolderEntries(folder).empty());
}

TEST_F(Command, IsSilentOnSuccessAndSaysWhatWasWrittenWhenAsked) {
    const Bytes image = MakeBmp({12, 9, 3, 4});
    WriteBytes(Path("in.bmp"), image);
    const CommandRun quiet = RunCommand({Path("in.bmp"), Path("out.bmp")});
    EXPECT_EQ(quiet.exitCode, 0);
    // The two streams are joined so that one comparison shows both are empty.
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedOutput(image));

    const CommandRun told = RunCommand({"-v", Path("in.bmp"), Path("told.bmp")});
    EXPECT_EQ(told.exitCode, 0);
    EXPECT_EQ(told.out, "");
    EXPECT_EQ(told.err, Line(Message::kWritten, Path("told.bmp"), {"12 x 9"}));
    EXPECT_TRUE(ReadBytes(Path("told.bmp")) == ExpectedOutput(image));

    // Over its own input, and with a name that starts with a dash.
    WriteBytes(Path("-dash.bmp"), image);
    const CommandRun dashed = RunCommand({"--", Path("-dash.bmp"), Path("-dash.bmp")});
    EXPECT_EQ(dashed.exitCode, 0);
    // Input and output were one file, so the expected bytes are worked out from the image in
    // memory; the file no longer holds its input.
    EXPECT_TRUE(ReadBytes(Path("-dash.bmp")) == ExpectedOutput(image));
}

// File names are the system's bytes: one that is not UTF-8 is read and written like any other, in
// a batch too, and a line shows it, or one with control characters, quoted so that it cannot drive
// the terminal.
TEST_F(Command, TakesAnyNameTheSystemTakesAndShowsItSafely) {
    const Bytes image = MakeBmp({12, 9, 3, 4});
    const std::string latin1 = Path("caf\xe9.bmp");
    WriteBytes(latin1, image);
    const CommandRun one = RunCommand({"-v", latin1, Path("out\xe9.bmp")});
    EXPECT_EQ(one.exitCode, 0);
    // The name appears in the shell's $'...' form, with the single byte 0xe9 written as the four
    // characters \xe9.
    EXPECT_EQ(one.err, "quorvel: $'" + Path("out\\xe9.bmp") + "': 12 x 9 pixels written\n");
    EXPECT_TRUE(ReadBytes(Path("out\xe9.bmp")) == ExpectedOutput(image));

    WriteBytes(Path("plain.bmp"), image);
    mkdir(Path("batch").c_str(), 0755);
    const CommandRun batch = RunCommand({"-o", Path("batch"), latin1, Path("plain.bmp")});
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_TRUE(ReadBytes(Path("batch/caf\xe9.bmp")) == ExpectedOutput(image));
    EXPECT_TRUE(ReadBytes(Path("batch/plain.bmp")) == ExpectedOutput(image));

    // A byte that is not UTF-8 or a control character brings on the quoted form, and only then are
    // quotes and backslashes escaped. The last two rows show the difference: both have single
    // quotes in the name, but the one in valid UTF-8 is shown just as it is.
    const struct {
        std::string name;
        std::string shown;
    } missing[] = {
        {"clear\x1b[2J\x1b[H.bmp", "$'clear\\x1b[2J\\x1b[H.bmp'"},
        {"two\nlines.bmp", "$'two\\x0alines.bmp'"},
        {"caf\xe9 'quoted' \\.bmp", "$'caf\\xe9 \\'quoted\\' \\\\.bmp'"},
        {"caf\xc3\xa9 'quoted'.bmp", "caf\xc3\xa9 'quoted'.bmp"},
    };
    for (const auto& name : missing) {
        SCOPED_TRACE(name.shown);
        // These names are relative and must not exist where the command runs, as the message about
        // a missing file is how they get shown.
        const CommandRun run = RunCommand({name.name, Path("out.bmp")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "quorvel: " + name.shown + ": no such file\n");
    }
}

// Takes the picture from a pipe, sends it to one, does both at once, and then uses plain files as
// the standard streams. The picture has to be the same each time.
TEST_F(Command, ReadsAndWritesPipesBothWays) {
    // Larger than a pipe holds, so both ends must stream.
    const Bytes image = MakeBmp({300, 200, 6, 9});
    // The Launch keeps only a pointer to this string, so it must outlive the runs that use it.
    const std::string picture = Text(image);
    const std::string expected = Text(ExpectedOutput(image));
    WriteBytes(Path("in.bmp"), image);
    Launch piped;
    piped.input = &picture;

    const CommandRun both = RunCommand({"-", "-"}, piped);
    EXPECT_EQ(both.exitCode, 0);
    EXPECT_TRUE(both.out == expected);
    EXPECT_EQ(both.err, "");

    const CommandRun fromPipe = RunCommand({"-", Path("from-pipe.bmp")}, piped);
    EXPECT_EQ(fromPipe.exitCode, 0);
    EXPECT_EQ(fromPipe.out + fromPipe.err, "");
    EXPECT_TRUE(Text(ReadBytes(Path("from-pipe.bmp"))) == expected);

    const CommandRun toPipe = RunCommand({"-v", Path("in.bmp"), "-"});
    EXPECT_EQ(toPipe.exitCode, 0);
    EXPECT_TRUE(toPipe.out == expected);
    // The report goes to standard error, so it cannot mix with the picture, and the dash is shown
    // as a stream's name.
    EXPECT_EQ(toPipe.err, Line(Message::kWritten, "standard output", {"300 x 200"}));

    // /dev/stdout by name leads, through /proc, to the pipe the test reads: written there, not beside it.
    const CommandRun byName = RunCommand({Path("in.bmp"), "/dev/stdout"});
    EXPECT_EQ(byName.exitCode, 0);
    EXPECT_TRUE(byName.out == expected);
    EXPECT_EQ(byName.err, "");

    // The negative height stores the rows from the top down. With a region and uneven blocks, this
    // checks that streamed rows are counted from the right end.
    const Bytes topDown = MakeBmp({45, -31, 0, 2});
    const std::string topDownPicture = Text(topDown);
    Launch topDownPiped;
    topDownPiped.input = &topDownPicture;
    const PictureRegion region{3, 4, 30, 20};
    const CommandRun mosaic = RunCommand({"-b", "5x7", "-r", "3,4,30,20", "-", "-"}, topDownPiped);
    EXPECT_EQ(mosaic.exitCode, 0);
    EXPECT_TRUE(mosaic.out == Text(ExpectedMosaic(topDown, 5, 7, &region)));

    // After the signature comes filler, so the first chunk's length reads as 0x5A5A5A5A where IHDR
    // must have 13. That error can be reached only if the bytes already taken from the pipe are
    // passed on.
    const std::string png = Text(Starting("\x89PNG\r\n\x1a\n", 200));
    Launch pngPiped;
    pngPiped.input = &png;
    const CommandRun refused = RunCommand({"-", "-"}, pngPiped);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    // A pipe cannot be read again: the PNG pass goes on from the bytes the BMP pass took.
    EXPECT_EQ(refused.err, Line(Message::kInputPngUnreadable, "standard input", {"invalid IHDR chunk size"}));

    // Standard streams sent to files: standard output is written where it stands, as a stream.
    const int input = open(Path("in.bmp").c_str(), O_RDONLY | O_CLOEXEC);
    const int output = open(Path("redirected.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(input, 0);
    ASSERT_GE(output, 0);
    Launch redirected;
    redirected.standardInput = input;
    redirected.standardOutput = output;
    const CommandRun files = RunCommand({"-", "-"}, redirected);
    close(input);
    close(output);
    EXPECT_EQ(files.exitCode, 0);
    EXPECT_EQ(files.err, "");
    EXPECT_TRUE(Text(ReadBytes(Path("redirected.bmp"))) == expected);
    // The input, the picture from the pipe and the redirected one. A fourth entry would mean a
    // temporary file left behind or a picture written under a stream's name.
    EXPECT_EQ(FolderEntries(folder).size(), 3u);
}

// A terminal whose other side the test reads, as raw bytes.
struct Terminal {
    // The test keeps this side and reads from it what the command shows; the slave becomes one of
    // the command's standard streams. Both stay -1 if no terminal could be opened, which is what
    // the tests assert on.
    int master = -1;
    int slave = -1;
};

Terminal OpenTerminal() {
    Terminal terminal;
    termios raw{};
    // Raw mode switches off output processing; otherwise a newline would arrive as carriage return
    // and newline and the bytes read would differ from those written.
    cfmakeraw(&raw);
    if (openpty(&terminal.master, &terminal.slave, nullptr, &raw, nullptr) != 0) return terminal;
    // Both ends close on exec, so the command gets the terminal only as the stream it is given and
    // not through stray descriptors.
    fcntl(terminal.master, F_SETFD, FD_CLOEXEC);
    fcntl(terminal.slave, F_SETFD, FD_CLOEXEC);
    return terminal;
}

// What the command wrote to the terminal; it has exited, so the terminal holds all of it.
std::string ReadTerminal(Terminal& terminal) {
    // With this last slave descriptor closed, reading the drained master reports an error instead
    // of waiting. The non-blocking flag below keeps the loop from hanging should some process
    // still hold the slave.
    close(terminal.slave);
    fcntl(terminal.master, F_SETFL, O_NONBLOCK);
    std::string text;
    char chunk[4096];
    // Zero and -1 both end the loop; after the slave is closed, Linux reports the end as an error.
    for (ssize_t got; (got = read(terminal.master, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    // Both descriptors are closed now while the struct still holds their numbers, so a Terminal
    // can be read only once.
    close(terminal.master);
    return text;
}

// A picture's bytes would garble a screen, and a keyboard cannot type one. Both are refused with
// status 1 and a message of their own.
TEST_F(Command, RefusesTerminalsForPictures) {
    WriteBytes(Path("in.bmp"), MakeBmp({12, 9}));
    Terminal screen = OpenTerminal();
    ASSERT_GE(screen.slave, 0);
    Launch toScreen;
    toScreen.standardOutput = screen.slave;
    const CommandRun shown = RunCommand({Path("in.bmp"), "-"}, toScreen);
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_EQ(shown.err, Line(Message::kStdoutIsTerminal, "standard output"));
    // The message went to standard error, so not even the start of a picture may have reached the
    // screen.
    EXPECT_EQ(ReadTerminal(screen), "");

    Terminal keyboard = OpenTerminal();
    ASSERT_GE(keyboard.slave, 0);
    Launch fromKeyboard;
    fromKeyboard.standardInput = keyboard.slave;
    // Nothing is ever typed on this terminal, so a command that tried to read before checking
    // would wait.
    const CommandRun typed = RunCommand({"-", Path("out.bmp")}, fromKeyboard);
    EXPECT_EQ(typed.exitCode, 1);
    EXPECT_EQ(typed.out, "");
    EXPECT_EQ(typed.err, Line(Message::kStdinIsTerminal, "standard input"));
    // Called only to close both descriptors; what it returns does not matter.
    ReadTerminal(keyboard);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"in.bmp"});
}

struct MosaicCase {
    std::vector<std::string> options;
    int blockWidth;
    int blockHeight;
    // False makes the model treat the whole picture, as the command does without -r.
    bool hasRegion = false;
    // Repeats the numbers of the -r text by hand, so the two have to be changed together.
    PictureRegion region{};
};

// Runs every option row on every shape and compares whole files, so headers, padding and the bytes
// around the pixels count as well as the mosaic.
TEST_F(Command, MosaicsBlocksAndRegionsAsTheModelDoes) {
    // The numbers are chosen around the 37 x 23 shapes. A 37x23 block covers the picture exactly
    // and 4096 more than covers it; region 30,15,20,20 hangs over the right and lower edges and
    // keeps 7 x 8 pixels; -3,-2,10,10 also keeps 7 x 8, at the upper left; 36,22,1,1 is the last
    // pixel alone.
    const MosaicCase cases[] = {
        {{}, 10, 10},
        {{"-b", "1"}, 1, 1},
        {{"-b", "3"}, 3, 3},
        {{"--block=16x9"}, 16, 9},
        {{"-b7x1"}, 7, 1},
        {{"-b", "1x7"}, 1, 7},
        {{"-b", "37x23"}, 37, 23},
        {{"-b", "4096"}, 4096, 4096},
        {{"-r", "5,4,20,10"}, 10, 10, true, {5, 4, 20, 10}},
        {{"-r", "30,15,20,20"}, 10, 10, true, {30, 15, 20, 20}},
        {{"-r", "-3,-2,10,10"}, 10, 10, true, {-3, -2, 10, 10}},
        {{"-r", "0,0,37,23"}, 10, 10, true, {0, 0, 37, 23}},
        {{"-r", "0,0,1000,1000", "-b", "6x4"}, 6, 4, true, {0, 0, 1000, 1000}},
        {{"-b", "3x4", "--region=5,4,20,10"}, 3, 4, true, {5, 4, 20, 10}},
        {{"-r", "36,22,1,1"}, 10, 10, true, {36, 22, 1, 1}},
        {{"-r", "2,3,1,20", "-b", "1x5"}, 1, 5, true, {2, 3, 1, 20}},
        {{"-r", "1,1,35,21", "-b", "4096x2"}, 4096, 2, true, {1, 1, 35, 21}},
    };
    // Bottom-up and top-down, with bytes between the headers and after the pixels; and rows wide
    // enough to be written from their block row's painted row.
    const BmpShape shapes[] = {{37, 23, 5, 7, 3}, {37, -23, 0, 3, 4}, {1400, 24, 0, 0, 5}, {1400, -24, 2, 0, 6}};
    for (const BmpShape& shape : shapes) {
        const Bytes image = MakeBmp(shape);
        WriteBytes(Path("in.bmp"), image);
        for (const MosaicCase& c : cases) {
            std::string options;
            for (const auto& option : c.options) options += " " + option;
            SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) + options);
            std::vector<std::string> arguments = c.options;
            arguments.push_back(Path("in.bmp"));
            arguments.push_back(Path("out.bmp"));
            const CommandRun run = RunCommand(arguments);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out + run.err, "");
            const Bytes expected =
                ExpectedMosaic(image, c.blockWidth, c.blockHeight, c.hasRegion ? &c.region : nullptr);
            EXPECT_TRUE(ReadBytes(Path("out.bmp")) == expected);
        }
        // With no options the command writes what the library's own call writes.
        ASSERT_EQ(RunCommand({Path("in.bmp"), Path("command.bmp")}).exitCode, 0);
        // The library's own call runs in this process on the same input but writes to another
        // name, so neither output can stand in for the other.
        ASSERT_EQ(Call(Path("in.bmp"), Path("library.bmp")).result, QUORVEL_APPLIED);
        EXPECT_TRUE(ReadBytes(Path("command.bmp")) == ReadBytes(Path("library.bmp")));
    }
}

}  // namespace
