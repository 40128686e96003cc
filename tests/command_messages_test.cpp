// SPDX-License-Identifier: MIT
// The command's words for every outcome: what each refused input is by its first bytes, through the
// picture layer in this process, why each output was refused, from reports made up here, and how a
// line is put together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "crystallize_picture.h"
#include "message_fixture.h"
#include "messages.h"
#include "process_fixture.h"

namespace {

using namespace std::string_literals;

// Past start the bytes are 0x5A, so whatever fields a reader finds there hold a known value: two
// of them read as 0x5A5A, or 23130, in either byte order. A start longer than size is cut to it.
Bytes Starting(const std::string& start, std::size_t size = kBmpHeaderBytes) {
    Bytes bytes(size, 0x5A);
    std::memcpy(bytes.data(), start.data(), std::min(start.size(), size));
    return bytes;
}

// A BMP header with one 32-bit field changed.
Bytes BmpWith(std::size_t offset, std::uint32_t value) {
    // Begins as the header of a sound 8 x 8 picture, so the changed field is the one thing that
    // can get it refused. The pixels are cut off, so these cases also show that the header is
    // judged before the missing pixels are noticed.
    Bytes header = MakeBmp({8, 8});
    header.resize(kBmpHeaderBytes);
    PutU32(header, offset, value);
    return header;
}

// The bit count is a 16-bit field at offset 28, stored low byte first, and the compression is the
// 32-bit field after it, at 30. They are set together because the message names both: 8 and 1 give
// "8" and "compression BI_RLE8".
Bytes BmpBits(std::uint16_t bits, std::uint32_t compression) {
    Bytes header = MakeBmp({8, 8});
    header.resize(kBmpHeaderBytes);
    header[28] = static_cast<std::uint8_t>(bits);
    header[29] = static_cast<std::uint8_t>(bits >> 8);
    PutU32(header, 30, compression);
    return header;
}

// Width is at offset 18 and height at 22. A negative side is stored as two's complement, so -40000
// goes in as 0xFFFF63C0, and the reader has to take it as signed again to report 40000.
Bytes BmpSize(std::int32_t width, std::int32_t height) {
    Bytes header = MakeBmp({8, 8});
    header.resize(kBmpHeaderBytes);
    PutU32(header, 18, static_cast<std::uint32_t>(width));
    PutU32(header, 22, static_cast<std::uint32_t>(height));
    return header;
}

// FormatLine returns the length of the whole line even when it had to cut it, so the length is
// held to the 1023 characters that fit before the terminator.
std::string Formatted(const MessageLine& line) {
    char text[1024];
    const std::size_t length = FormatLine(line, text, sizeof text);
    return std::string(text, std::min(length, sizeof text - 1));
}

// The bytes of an input file, and the message with its filled-in arguments that refusing it must
// give.
struct FirstBytesCase {
    const char* name;
    Bytes bytes;
    Message message;
    std::vector<std::string> arguments;
};

// Each input is told by its first bytes once, and a BMP's header judged by the library's header
// reader, whether the picture goes on to the library's pass (BMP out) or to the pass between
// formats (PNG out): both give the same words.
TEST(CommandMessages, TellEveryRefusedInputByItsFirstBytes) {
    // This input and bmpShort are both 30 bytes long. They differ in the size of the info header
    // at offset 14: with 12 there the input must be named an OS/2 BMP, so that is told before the
    // length is found too short for a full header.
    Bytes os2Small = Starting("BM", 30);
    PutU32(os2Small, 14, 12);
    Bytes bmpShort = MakeBmp({8, 8});
    bmpShort.resize(30);
    // A whole and valid header with nothing after it, so the missing pixels are the one reason to
    // refuse it.
    Bytes headerOnly = MakeBmp({8, 8});
    headerOnly.resize(kBmpHeaderBytes);
    // Several expected arguments come from the 0x5A filler. The GIF screens claim 23130 x 23130
    // pixels, and the BigTIFF offset size reads as 23130. Starts with a zero byte inside carry the
    // s suffix, because a plain literal would end at that zero. The cut PNG signature lacks its
    // last byte, so filler stands where 0x0A belongs. The smallest 32-bit side, INT_MIN, has the
    // magnitude 2147483648, which does not fit a signed 32-bit number, so the message must work it
    // out in a wider or unsigned type.
    const FirstBytesCase cases[] = {
        {"empty", {}, Message::kInputEmpty, {}},
        {"cut in the header", bmpShort, Message::kInputCutShort, {}},
        {"cut in the pixels", headerOnly, Message::kInputCutShort, {}},
        {"small OS/2 BMP", os2Small, Message::kInputOs2Bmp, {}},
        {"short text", Starting("hello", 5), Message::kInputNotImage, {}},
        {"one B", Starting("B", 1), Message::kInputNotImage, {}},
        {"PNG signature cut", Starting("\x89PNG\r\n\x1a"), Message::kInputNotImage, {}},
        {"GIF87a",
         Starting("GIF87a"),
         Message::kInputGifUnreadable,
         {"its screen claims more pixels than the file can hold"}},
        {"GIF89a",
         Starting("GIF89a"),
         Message::kInputGifUnreadable,
         {"its screen claims more pixels than the file can hold"}},
        // The filler's bytes put the directory past the end.
        {"TIFF, little-endian", Starting("II*\0"s), Message::kInputCutShort, {}},
        {"TIFF, big-endian", Starting("MM\0*"s), Message::kInputCutShort, {}},
        {"BigTIFF",
         Starting("II+\0"s),
         Message::kInputTiffUnreadable,
         {"Not a TIFF file, bad BigTIFF offsetsize 23130 (0x5a5a)"}},
        {"WebP of no sound chunks",
         Starting("RIFF\x10\0\0\0WEBPVP8 "s),
         Message::kInputWebpUnreadable,
         {"its RIFF chunks are not sound"}},
        {"WAVE", Starting("RIFF\x10\0\0\0WAVEfmt "s), Message::kInputNotImage, {}},
        {"WEBP not after RIFF", Starting("RIFX\x10\0\0\0WEBP"s), Message::kInputNotImage, {}},
        {"text", Starting("Hello, world"), Message::kInputNotImage, {}},
        {"OS/2 BMP", BmpWith(14, 12), Message::kInputOs2Bmp, {}},
        {"short info header", BmpWith(14, 16), Message::kInputBmpInfoHeader, {"16"}},
        {"8 bits", BmpBits(8, 0), Message::kInputBmpFormat, {"8", "uncompressed"}},
        {"RLE8", BmpBits(8, 1), Message::kInputBmpFormat, {"8", "compression BI_RLE8"}},
        {"RLE4", BmpBits(4, 2), Message::kInputBmpFormat, {"4", "compression BI_RLE4"}},
        {"bit fields", BmpBits(32, 3), Message::kInputBmpFormat, {"32", "compression BI_BITFIELDS"}},
        {"24 bits compressed", BmpBits(24, 1), Message::kInputBmpFormat, {"24", "compression BI_RLE8"}},
        {"JPEG inside", BmpBits(0, 4), Message::kInputBmpFormat, {"0", "compression BI_JPEG"}},
        {"PNG inside", BmpBits(0, 5), Message::kInputBmpFormat, {"0", "compression BI_PNG"}},
        {"alpha bit fields", BmpBits(32, 6), Message::kInputBmpFormat, {"32", "compression BI_ALPHABITFIELDS"}},
        {"unknown compression", BmpBits(24, 99), Message::kInputBmpFormat, {"24", "compression 99"}},
        {"16 bits", BmpBits(16, 0), Message::kInputBmpFormat, {"16", "uncompressed"}},
        {"too large", BmpSize(40000, 40000), Message::kInputBmpTooLarge, {"40000 x 40000"}},
        {"too large, top-down and mirrored", BmpSize(-40000, -40000), Message::kInputBmpTooLarge, {"40000 x 40000"}},
        {"smallest width", BmpSize(INT_MIN, 8), Message::kInputBmpTooLarge, {"2147483648 x 8"}},
        {"smallest height", BmpSize(8, INT_MIN), Message::kInputBmpTooLarge, {"8 x 2147483648"}},
        {"pixels in the headers", BmpWith(10, 20), Message::kInputBmpPixelsInHeaders, {"20"}},
    };
    const std::string folder = MakeScratchFolder();
    const std::string input = folder + "/in";
    const std::string output = folder + "/out";
    for (const FirstBytesCase& c : cases) {
        // Written once for both output formats, which read the same file.
        WriteBytes(input, c.bytes);
        for (const bool bmpOut : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (bmpOut ? ", written as BMP" : ", written as PNG"));
            PictureRequest request;
            request.output = bmpOut ? PictureFormat::kBmp : PictureFormat::kPng;
            const PictureReport report = CrystallizePicture(input.c_str(), output.c_str(), request);
            // The line is described with the short names "in" and "out" instead of the scratch
            // paths, so the expected name does not depend on where the folder is.
            const MessageLine line = DescribePicture(report, request.crystallize, "in", "out");
            EXPECT_EQ(line.message, c.message) << TextOf(line.message);
            // A refused input is reported under the input's name, whichever format was asked for.
            EXPECT_STREQ(line.name, "in");
            EXPECT_EQ(ArgumentsOf(line), c.arguments);
            // A refusal must leave no output behind. The path is shared by the whole table, so a
            // file left by one case would also fail the ones after it.
            EXPECT_FALSE(FileExists(output));
        }
    }
    // The checks above are EXPECTs, which carry on after a failure, so a failed case still gets
    // its folder removed.
    RemoveTree(folder);
}

// A made-up report, so that outcomes that are hard to bring about, such as a full disk or a
// missing codec, can be described without a picture being processed. The output is JPEG unless a
// case changes it, which is why the lines that name the output's format expect "JPEG".
PictureReport PictureAs(PictureOutcome outcome, PictureFormat input, int systemError = 0) {
    PictureReport report{};
    report.outcome = outcome;
    report.input = input;
    report.output = PictureFormat::kJpeg;
    report.systemError = systemError;
    report.colourSpace = "unknown";
    // Past the header, as the pass is once it has read one.
    report.bytesRead = 700;
    return report;
}

// Takes the report by value and returns the changed copy, so it can wrap PictureAs inside the
// table. The reason is copied into the report's own array and has to fit there with its
// terminator.
PictureReport WithReason(PictureReport report, const char* reason) {
    std::strcpy(report.reason, reason);
    return report;
}

// aboutOutput tells which of the two names the line must carry: the output's when it is set,
// otherwise the input's.
struct PictureCase {
    const char* name;
    PictureReport report;
    Message message;
    std::vector<std::string> arguments;
    bool aboutOutput = false;
};

TEST(CommandMessages, DescribeEveryOutcome) {
    constexpr PictureFormat kPng = PictureFormat::kPng;
    constexpr PictureFormat kJpeg = PictureFormat::kJpeg;
    constexpr PictureFormat kBmp = PictureFormat::kBmp;
    // The base of the written cases: withFrames copies it and changes the frame counts alone, so
    // the size stays 320 x 200.
    PictureReport applied = PictureAs(PictureOutcome::kApplied, kPng);
    applied.width = 320;
    applied.height = 200;
    // An animation and a TIFF's pages, every one written, or the first alone into a format that
    // holds one picture.
    const auto withFrames = [&](std::int32_t frames, std::int32_t written, bool pages) {
        // The two counts choose the message. With 12 frames and 12 written the line is kWritten
        // and gives the number; with 12 and 1 it is kWrittenFirstFrame and names the format that
        // holds one picture. The pages flag changes the words from frames to pages.
        PictureReport report = applied;
        report.frames = frames;
        report.framesWritten = written;
        report.framesArePages = pages;
        return report;
    };
    PictureReport cmyk = PictureAs(PictureOutcome::kColourSpace, kJpeg);
    cmyk.colourSpace = "CMYK";
    // The same outcome as a picture cut short, but with nothing read: 0 bytes must say that the
    // input is empty, where the 700 set by PictureAs says that it was cut.
    PictureReport empty = PictureAs(PictureOutcome::kInputCutShort, kBmp);
    empty.bytesRead = 0;
    // The picture's columns run from 0 to 15, so the region in settings, which starts at x = 16,
    // begins just past the last one.
    PictureReport outside = PictureAs(PictureOutcome::kRegionOutside, kPng);
    outside.width = 16;
    outside.height = 8;
    // The output is changed to BMP because the line names the format that refused the picture, and
    // the reason speaks of a BMP.
    PictureReport tooLarge = WithReason(PictureAs(PictureOutcome::kOutputRefused, kPng), "a BMP holds at most 4 GiB");
    tooLarge.output = kBmp;
    // One system error can need different words on each side: ENOENT is a missing file for the
    // input but a missing folder for the output. Errors with a message of their own take no
    // argument, while others, such as ELOOP, carry the system's text, asked of strerror here so
    // that it matches on this machine. A system error of 0 has no such text to give, so fixed
    // words are expected. In the two codec cases the input and output formats differ, which shows
    // that the line names the format on the right side.
    const PictureCase cases[] = {
        {"written", applied, Message::kWritten, {"320 x 200"}, true},
        {"every frame written", withFrames(12, 12, false), Message::kWritten, {"12 frames of 320 x 200"}, true},
        {"every page written", withFrames(3, 3, true), Message::kWritten, {"3 pages, the first 320 x 200"}, true},
        {"the first frame written",
         withFrames(12, 1, false),
         Message::kWrittenFirstFrame,
         {"320 x 200", "12", "JPEG"},
         true},
        {"the first page written",
         withFrames(3, 1, true),
         Message::kWrittenFirstPage,
         {"320 x 200", "3", "JPEG"},
         true},
        {"a JPEG the codec refused",
         WithReason(PictureAs(PictureOutcome::kInputCorrupt, kJpeg), "Bogus marker length"),
         Message::kInputJpegUnreadable,
         {"Bogus marker length"}},
        {"a PNG the codec refused",
         WithReason(PictureAs(PictureOutcome::kInputCorrupt, kPng), "invalid chunk length"),
         Message::kInputPngUnreadable,
         {"invalid chunk length"}},
        {"CMYK", cmyk, Message::kInputJpegColourSpace, {"CMYK"}},
        {"cut short", PictureAs(PictureOutcome::kInputCutShort, kJpeg), Message::kInputCutShort, {}},
        {"empty", empty, Message::kInputEmpty, {}},
        {"missing", PictureAs(PictureOutcome::kInputNotOpened, kBmp, ENOENT), Message::kNoSuchFile, {}},
        {"through a file", PictureAs(PictureOutcome::kInputNotOpened, kBmp, ENOTDIR), Message::kNoSuchFile, {}},
        {"unreadable", PictureAs(PictureOutcome::kInputNotOpened, kBmp, EACCES), Message::kInputNoPermission, {}},
        {"not permitted", PictureAs(PictureOutcome::kInputNotOpened, kBmp, EPERM), Message::kInputNoPermission, {}},
        {"a folder, on opening", PictureAs(PictureOutcome::kInputNotOpened, kBmp, EISDIR), Message::kInputIsFolder, {}},
        {"other open failure",
         PictureAs(PictureOutcome::kInputNotOpened, kBmp, ELOOP),
         Message::kInputNotOpened,
         {std::strerror(ELOOP)}},
        {"read error",
         PictureAs(PictureOutcome::kInputNotRead, kPng, EIO),
         Message::kInputNotRead,
         {std::strerror(EIO)}},
        {"a folder, on reading", PictureAs(PictureOutcome::kInputNotRead, kBmp, EISDIR), Message::kInputIsFolder, {}},
        {"output a folder",
         PictureAs(PictureOutcome::kOutputNotOpened, kBmp, EISDIR),
         Message::kOutputIsFolder,
         {},
         true},
        {"output folder missing",
         PictureAs(PictureOutcome::kOutputNotOpened, kPng, ENOENT),
         Message::kOutputNoFolder,
         {},
         true},
        {"output through a file",
         PictureAs(PictureOutcome::kOutputNotOpened, kBmp, ENOTDIR),
         Message::kOutputNoFolder,
         {},
         true},
        {"output not permitted",
         PictureAs(PictureOutcome::kOutputNotOpened, kPng, EACCES),
         Message::kOutputNoPermission,
         {},
         true},
        {"output not permitted by the system",
         PictureAs(PictureOutcome::kOutputNotOpened, kBmp, EPERM),
         Message::kOutputNoPermission,
         {},
         true},
        {"read-only file system",
         PictureAs(PictureOutcome::kOutputNotOpened, kBmp, EROFS),
         Message::kOutputNotOpened,
         {std::strerror(EROFS)},
         true},
        {"disk full",
         PictureAs(PictureOutcome::kOutputNotWritten, kPng, ENOSPC),
         Message::kOutputNotWritten,
         {std::strerror(ENOSPC)},
         true},
        {"written into behind the call's back",
         PictureAs(PictureOutcome::kOutputNotWritten, kBmp, 0),
         Message::kOutputNotWritten,
         {"an unexpected change or error"},
         true},
        {"too large for the output's format",
         tooLarge,
         Message::kOutputRefused,
         {"BMP", "a BMP holds at most 4 GiB"},
         true},
        {"no memory", PictureAs(PictureOutcome::kNoMemory, kJpeg), Message::kNoMemory, {}},
        {"region outside", outside, Message::kRegionOutside, {"16,0,5,5", "16 x 8"}},
        {"the input's codec cannot be loaded",
         WithReason(PictureAs(PictureOutcome::kInputCodecMissing, kPng),
                    "libspng.so.0: cannot open shared object file"),
         Message::kCodecMissing,
         {"PNG", "libspng.so.0: cannot open shared object file"}},
        {"the output's codec cannot be loaded",
         WithReason(PictureAs(PictureOutcome::kOutputCodecMissing, kBmp),
                    "libjpeg.so.62: cannot open shared object file"),
         Message::kCodecMissing,
         {"JPEG", "libjpeg.so.62: cannot open shared object file"},
         true},
    };
    // Passed to every case, though the region shows in the one about a region outside the picture,
    // as "16,0,5,5".
    CrystallizeSettings settings;
    settings.hasRegion = true;
    settings.regionX = 16;
    settings.regionY = 0;
    settings.regionWidth = 5;
    settings.regionHeight = 5;
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageLine line = DescribePicture(c.report, settings, "in.jpg", "out.jpg");
        EXPECT_EQ(line.message, c.message) << TextOf(line.message);
        // Checked apart from the message, since the right words about the wrong file would still
        // mislead the user.
        EXPECT_STREQ(line.name, c.aboutOutput ? "out.jpg" : "in.jpg");
        EXPECT_EQ(ArgumentsOf(line), c.arguments);
    }
}

TEST(CommandMessages, LinesNameWhatTheyAreAboutAndFillTheirArguments) {
    MessageLine named = MakeLine(Message::kInputNotImage, "in.bmp");
    EXPECT_EQ(Formatted(named), "quorvel: in.bmp: is not an image\n");

    // With no name the line goes straight from the program's name to the text, and the arguments
    // fill the text's marks in order: "-b", then "0".
    MessageLine usage = MakeLine(Message::kBadBlock, nullptr);
    usage.arguments[0] = "-b";
    usage.arguments[1] = "0";
    EXPECT_EQ(Formatted(usage), "quorvel: -b 0: not a block size (N or WxH, each side 1 to 4096)\n");

    // Numbers live in the line itself, so a copy says the same.
    MessageLine summary = MakeLine(Message::kSummaryFailed, nullptr);
    SetNumber(&summary, 0, 297);
    SetNumber(&summary, 1, 300);
    SetNumber(&summary, 2, 3);
    const MessageLine copy = summary;
    // Changes the original's 297 to 997 after the copy was made. A copy whose arguments still
    // pointed into the original would print 997.
    summary.numbers[0][0] = '9';
    EXPECT_EQ(Formatted(copy), "quorvel: 297 of 300 pictures written, 3 failed\n");

    MessageLine cut = MakeLine(Message::kInputNotRead, "x");
    // The string is a temporary, gone at the end of this statement, so the line must hold the text
    // itself. It keeps kArgumentBytes - 1 characters, which leaves room for the terminator.
    SetText(&cut, 0, std::string(kArgumentBytes + 100, 'e').c_str());
    EXPECT_EQ(ArgumentsOf(cut), std::vector<std::string>{std::string(kArgumentBytes - 1, 'e')});
}

TEST(CommandMessages, ALineIsCutToItsBufferButCountedWhole) {
    // The whole line is 35 characters, newline included. The buffer of 12 takes the first 11,
    // "quorvel: mi", and a terminator, while the return value is still 35.
    const MessageLine line = MakeLine(Message::kNoSuchFile, "missing.bmp");
    const std::string whole = "quorvel: missing.bmp: no such file\n";
    char text[12];
    // Filled with a visible character, so the zero that ends the text below can have come from
    // FormatLine alone.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(FormatLine(line, text, sizeof text), whole.size());
    EXPECT_EQ(std::string(text), whole.substr(0, sizeof text - 1));
    // With no buffer the call just measures, which is how a caller learns the size to allocate
    // before it formats the line.
    EXPECT_EQ(FormatLine(line, nullptr, 0), whole.size());
}

TEST(CommandMessages, PrintsALongLineWhole) {
    // Far longer than the 1024 bytes that Formatted offers, so the line goes through PrintLine,
    // which must print it uncut.
    const std::string name(5000, 'n');
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* stream = open_memstream(&text, &length);
    PrintLine(stream, MakeLine(Message::kNoSuchFile, name.c_str()));
    // Closing the stream comes before the comparison, because open_memstream brings text and
    // length up to date on a flush or a close. The buffer outlives the stream and is the caller's
    // to free.
    std::fclose(stream);
    EXPECT_EQ(std::string(text, length), "quorvel: " + name + ": no such file\n");
    std::free(text);
}

TEST(CommandMessages, EveryTextTakesNoMoreArgumentsThanALineHolds) {
    for (std::size_t i = 0; i < kMessageCount; ++i) {
        int marks = 0;
        // Each step moves two characters on, past the mark just found, so a mark is counted once;
        // the loop ends when strstr finds no more.
        for (const char* text = kMessageTexts[i].text; (text = std::strstr(text, "%s")) != nullptr; text += 2) ++marks;
        // A text with more marks than this would have one that no argument of a MessageLine could
        // fill.
        EXPECT_LE(marks, kMostArguments) << kMessageTexts[i].text;
        // FormatLine ends the line with its own newline, so one inside a text would split a
        // message in two and upset tests that count the lines of the command's output.
        EXPECT_EQ(std::strchr(kMessageTexts[i].text, '\n'), nullptr) << kMessageTexts[i].text;
    }
}

}  // namespace
