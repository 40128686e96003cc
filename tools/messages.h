// SPDX-License-Identifier: MIT
// What the command says, in one table: what happened to each file, the progress and summary of a
// run, every kind of wrong usage and what each exit status means. The command, --help, the manual
// page and the tests all quote these texts.
//
// A line on standard error reads "quorvel: NAME: text" when it is about a file (NAME as given on
// the command line, "standard input" or "standard output" for -), "quorvel: text" otherwise. Each
// %s of a text is replaced by the line's arguments in turn. A NAME or an argument (a name, an
// option's value) that holds control characters or bytes that are not UTF-8 is shown quoted as
// $'...', its bytes escaped, so that it can neither drive the terminal nor forge a line.
#ifndef QUORVEL_TOOLS_MESSAGES_H
#define QUORVEL_TOOLS_MESSAGES_H

#include <cstddef>
#include <cstdio>

#include "mosaic_placement.h"
#include "picture.h"

enum class Message {
    // About one file: NAME is the output for kWritten and the output's faults, the input otherwise.
    kWritten,
    kWrittenTurned,
    kWrittenRegions,
    kWrittenRegionsTurned,
    kWrittenInBlocks,
    kWrittenFirstFrame,
    kWrittenFirstPage,
    kNoSuchFile,
    kInputIsFolder,
    kInputNoPermission,
    kInputNotOpened,
    kInputNotRead,
    kInputEmpty,
    kInputCutShort,
    kInputBmpFormat,
    kInputOs2Bmp,
    kInputBmpInfoHeader,
    kInputBmpTooLarge,
    kInputBmpPixelsInHeaders,
    kInputNotImage,
    kInputPngUnreadable,
    kInputJpegUnreadable,
    kInputJpegColourSpace,
    kInputWebpUnreadable,
    kInputHeicUnreadable,
    kInputAvifUnreadable,
    kInputTiffUnreadable,
    kInputTiffForm,
    kInputGifUnreadable,
    kRegionOutside,
    kRegionsOutside,
    kNoMemory,
    kOutputIsFolder,
    kOutputNoFolder,
    kOutputNoPermission,
    kOutputNotOpened,
    kOutputNotWritten,
    kOutputRefused,
    kReplacesOutput,
    kCodecMissing,
    kStdoutIsTerminal,
    kStdinIsTerminal,
    kFolderMissing,
    kFolderNotFolder,
    kStreamClosed,
    kOutputNoSuchFolder,
    kWriteError,
    // About a run of several files.
    kProgress,
    kSummary,
    kSummaryFailed,
    // Wrong usage, found before any file is touched.
    kUnknownOption,
    kMissingValue,
    kUnexpectedValue,
    kBadBlock,
    kBadRegion,
    kBadJobs,
    kBadFormat,
    kBadQuality,
    kBadColour,
    kFillAndSecure,
    kRegionsAndPictureFromStdin,
    kRegionsNotRead,
    kBadRegionsLine,
    kRegionsEmpty,
    kQuietAndVerbose,
    kKeepAndStrip,
    kMissingPaths,
    kTooManyPaths,
    kMissingInputs,
    kStdinIntoFolder,
    kFolderIsStdout,
    kSameOutput,
    kSameFile,
    kEmptyPath,
    kOutputIsInput,
    kSameRenamedOutput,
    // What the exit statuses 0, 1 and 2 mean.
    kExitWritten,
    kExitFailed,
    kExitUsage,
};

enum class MessageKind { kFile, kRun, kUsage, kExit };

struct MessageText {
    Message message;
    MessageKind kind;
    const char* text;
};

// Every message, in the order of Message.
inline constexpr MessageText kMessageTexts[] = {
    {Message::kWritten, MessageKind::kFile, "%s pixels written"},
    {Message::kWrittenTurned, MessageKind::kFile,
     "%s pixels written, the region placed as the picture is shown after its EXIF orientation %s"},
    {Message::kWrittenRegions, MessageKind::kFile, "%s pixels written, %s regions placed"},
    {Message::kWrittenRegionsTurned, MessageKind::kFile,
     "%s pixels written, %s regions placed as the picture is shown after its EXIF orientation %s"},
    {Message::kWrittenInBlocks, MessageKind::kFile,
     "%s pixels written, %s regions mosaicked in the JPEG's own blocks, grown outward to whole MCUs %s"},
    {Message::kWrittenFirstFrame, MessageKind::kFile,
     "%s pixels written, the first of %s frames: %s holds no animation"},
    {Message::kWrittenFirstPage, MessageKind::kFile, "%s pixels written, the first of %s pages: %s holds one page"},
    {Message::kNoSuchFile, MessageKind::kFile, "no such file"},
    {Message::kInputIsFolder, MessageKind::kFile, "is a folder, not a picture"},
    {Message::kInputNoPermission, MessageKind::kFile, "no permission to read it"},
    {Message::kInputNotOpened, MessageKind::kFile, "cannot be opened: %s"},
    {Message::kInputNotRead, MessageKind::kFile, "cannot be read: %s"},
    {Message::kInputEmpty, MessageKind::kFile, "is empty"},
    {Message::kInputCutShort, MessageKind::kFile, "ends before its picture does"},
    {Message::kInputBmpFormat, MessageKind::kFile,
     "is a BMP with a bit count of %s, %s; quorvel reads only uncompressed 24-bit BMP"},
    {Message::kInputOs2Bmp, MessageKind::kFile,
     "is an OS/2 BMP (a 12-byte info header); quorvel reads only uncompressed 24-bit Windows BMP"},
    {Message::kInputBmpInfoHeader, MessageKind::kFile,
     "is a BMP with a %s-byte info header; quorvel reads only Windows BMP, whose header has 40 bytes or more"},
    {Message::kInputBmpTooLarge, MessageKind::kFile, "is a BMP of %s pixels, too large: its pixels would pass 4 GiB"},
    {Message::kInputBmpPixelsInHeaders, MessageKind::kFile,
     "is a BMP whose pixels would start at byte %s, inside its headers"},
    {Message::kInputNotImage, MessageKind::kFile, "is not an image"},
    {Message::kInputPngUnreadable, MessageKind::kFile, "is a PNG that cannot be read: %s"},
    {Message::kInputJpegUnreadable, MessageKind::kFile, "is a JPEG that cannot be read: %s"},
    {Message::kInputJpegColourSpace, MessageKind::kFile,
     "is a JPEG in %s colour; quorvel reads grey and YCbCr JPEG only"},
    {Message::kInputWebpUnreadable, MessageKind::kFile, "is a WebP that cannot be read: %s"},
    {Message::kInputHeicUnreadable, MessageKind::kFile, "is a HEIC that cannot be read: %s"},
    {Message::kInputAvifUnreadable, MessageKind::kFile, "is an AVIF that cannot be read: %s"},
    {Message::kInputTiffUnreadable, MessageKind::kFile, "is a TIFF that cannot be read: %s"},
    {Message::kInputTiffForm, MessageKind::kFile,
     "is a TIFF %s; quorvel reads bilevel, 8- and 16-bit grey and RGB TIFF, with or without alpha"},
    {Message::kInputGifUnreadable, MessageKind::kFile, "is a GIF that cannot be read: %s"},
    {Message::kRegionOutside, MessageKind::kFile, "the region %s lies outside the picture (%s pixels)"},
    {Message::kRegionsOutside, MessageKind::kFile, "all %s regions lie outside the picture (%s pixels)"},
    {Message::kNoMemory, MessageKind::kFile, "not enough memory"},
    {Message::kOutputIsFolder, MessageKind::kFile, "is a folder; to write into a folder, give it with -o"},
    {Message::kOutputNoFolder, MessageKind::kFile, "its folder does not exist"},
    {Message::kOutputNoPermission, MessageKind::kFile, "no permission to write it"},
    {Message::kOutputNotOpened, MessageKind::kFile, "cannot be created: %s"},
    {Message::kOutputNotWritten, MessageKind::kFile, "could not be written: %s"},
    {Message::kOutputRefused, MessageKind::kFile, "cannot be written as %s: %s"},
    {Message::kReplacesOutput, MessageKind::kFile, "would replace the picture written from %s, so it was not written"},
    {Message::kCodecMissing, MessageKind::kFile, "needs %s support, which cannot be loaded: %s"},
    {Message::kStdoutIsTerminal, MessageKind::kFile, "is a terminal; send the picture to a file or a pipe"},
    {Message::kStdinIsTerminal, MessageKind::kFile, "is a terminal; send a picture to it from a file or a pipe"},
    {Message::kFolderMissing, MessageKind::kUsage, "no such folder"},
    {Message::kFolderNotFolder, MessageKind::kUsage, "is not a folder"},
    {Message::kStreamClosed, MessageKind::kFile, "is closed"},
    {Message::kOutputNoSuchFolder, MessageKind::kFile,
     "ends in / as a folder does, and no such folder exists; give the picture a file name"},
    {Message::kWriteError, MessageKind::kRun, "write error: %s"},
    {Message::kProgress, MessageKind::kRun, "%s of %s pictures, %s failed"},
    {Message::kSummary, MessageKind::kRun, "%s of %s pictures written"},
    {Message::kSummaryFailed, MessageKind::kRun, "%s of %s pictures written, %s failed"},
    {Message::kUnknownOption, MessageKind::kUsage, "unknown option %s"},
    {Message::kMissingValue, MessageKind::kUsage, "option %s needs a value"},
    {Message::kUnexpectedValue, MessageKind::kUsage, "option %s takes no value"},
    {Message::kBadBlock, MessageKind::kUsage, "%s %s: not a block size (N or WxH, each side 1 to 4096)"},
    {Message::kBadRegion, MessageKind::kUsage, "%s %s: not a region (X,Y,W,H with W and H at least 1)"},
    {Message::kBadJobs, MessageKind::kUsage, "%s %s: not a number of jobs (1 to 1024)"},
    {Message::kBadFormat, MessageKind::kUsage, "%s %s: not a format quorvel writes (%s)"},
    {Message::kBadQuality, MessageKind::kUsage, "%s %s: not a JPEG quality (1 to 100)"},
    {Message::kBadColour, MessageKind::kUsage, "%s %s: not a colour (#rrggbb, or black, white or grey)"},
    {Message::kFillAndSecure, MessageKind::kUsage, "--fill and --secure cannot be given together"},
    {Message::kRegionsAndPictureFromStdin, MessageKind::kUsage,
     "--regions - and INPUT - cannot both read standard input"},
    {Message::kRegionsNotRead, MessageKind::kUsage, "the regions in %s cannot be read: %s"},
    {Message::kBadRegionsLine, MessageKind::kUsage,
     "%s:%s: not a region (X,Y,W,H or ellipse X,Y,W,H, with W and H at least 1)"},
    {Message::kRegionsEmpty, MessageKind::kUsage, "%s holds no region"},
    {Message::kQuietAndVerbose, MessageKind::kUsage, "-q and -v cannot be given together"},
    {Message::kKeepAndStrip, MessageKind::kUsage, "--keep-metadata and --strip cannot be given together"},
    {Message::kMissingPaths, MessageKind::kUsage, "INPUT and OUTPUT are required"},
    {Message::kTooManyPaths, MessageKind::kUsage,
     "too many arguments; to write several pictures, give a folder with -o"},
    {Message::kMissingInputs, MessageKind::kUsage, "-o needs at least one INPUT"},
    {Message::kStdinIntoFolder, MessageKind::kUsage, "standard input has no name to be written under in a folder"},
    {Message::kFolderIsStdout, MessageKind::kUsage, "-o takes a folder, not standard output"},
    {Message::kSameOutput, MessageKind::kUsage,
     "%s and %s have the same name, so one would replace the other in the folder"},
    {Message::kSameFile, MessageKind::kUsage,
     "%s and %s would be written to one file, as the folder takes their names for one or links them, so one "
     "would replace the other"},
    {Message::kEmptyPath, MessageKind::kUsage, "an empty argument names no file"},
    {Message::kOutputIsInput, MessageKind::kUsage, "%s would be written as %s, the same file as the input %s"},
    {Message::kSameRenamedOutput, MessageKind::kUsage, "%s and %s would both be written as %s"},
    {Message::kExitWritten, MessageKind::kExit, "every picture was written"},
    {Message::kExitFailed, MessageKind::kExit, "one or more pictures were not written, each named on standard error"},
    {Message::kExitUsage, MessageKind::kExit, "wrong usage: nothing was read or written"},
};

inline constexpr std::size_t kMessageCount = sizeof kMessageTexts / sizeof kMessageTexts[0];

const char* TextOf(Message message);

// Whether a line says its picture was written but not all of it: shown without -v as well.
constexpr bool IsNote(Message message) {
    return message == Message::kWrittenFirstFrame || message == Message::kWrittenFirstPage;
}

// Whether a line says its picture was written.
constexpr bool IsWritten(Message message) {
    return message == Message::kWritten || message == Message::kWrittenTurned || message == Message::kWrittenRegions ||
           message == Message::kWrittenRegionsTurned || message == Message::kWrittenInBlocks || IsNote(message);
}

constexpr int kMostArguments = 3;
// As long as a codec's or the dynamic loader's message, which a line carries whole.
constexpr std::size_t kArgumentBytes = 256;

struct MessageLine {
    Message message;
    const char* name;  // what the line is about; null for none
    // What replaces each %s in turn: a string that outlives the line or, where null, the text
    // held in numbers, so that a line can be copied.
    const char* arguments[kMostArguments];
    char numbers[kMostArguments][kArgumentBytes];
};

MessageLine MakeLine(Message message, const char* name);

// Sets argument index to a number, or to its own copy of text, cut to kArgumentBytes - 1.
void SetNumber(MessageLine* line, int index, long long number);
void SetText(MessageLine* line, int index, const char* text);

// Writes "quorvel: NAME: text\n" into out, cut to capacity - 1 bytes and terminated; returns the
// length of the whole line, as snprintf does.
std::size_t FormatLine(const MessageLine& line, char* out, std::size_t capacity);

// Writes the line to stream at once.
void PrintLine(std::FILE* stream, const MessageLine& line);

// What happened to one picture, from the report of whichever pass it went through. inputName and
// outputName are as they are to be shown; settings are the ones the picture was crystallized with.
MessageLine DescribePicture(const PictureReport& report, const CrystallizeSettings& settings, const char* inputName,
                            const char* outputName);

// Decodes the UTF-8 character at text into *character; its length in bytes, or 0 where the bytes
// are not UTF-8 (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t NextCharacter(const unsigned char* text, char32_t* character);

#endif
