// SPDX-License-Identifier: MIT
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Checked at compile time because TextOf indexes kMessageTexts by the value of a Message: a row
// out of place would print another message's text with no error.
constexpr bool InMessageOrder() {
    for (std::size_t i = 0; i < kMessageCount; ++i)
        if (static_cast<std::size_t>(kMessageTexts[i].message) != i) return false;
    // kExitUsage has to stay the last Message. One added after it with its own row raises
    // kMessageCount, and the build stops here until this line names the new last one.
    return static_cast<std::size_t>(Message::kExitUsage) + 1 == kMessageCount;
}
static_assert(InMessageOrder(), "kMessageTexts lists every Message once, in order");

// Written as BMP's own names, which other tools show too.
constexpr const char* kCompressionNames[] = {
    "uncompressed",        "compression BI_RLE8", "compression BI_RLE4",           "compression BI_BITFIELDS",
    "compression BI_JPEG", "compression BI_PNG",  "compression BI_ALPHABITFIELDS",
};

// Why the BMP header reader refused a BMP, as the first rule the header broke.
void DescribeBmpVerdict(const PictureReport& report, MessageLine* line) {
    const BmpFields& fields = report.bmpFields;
    switch (report.bmpVerdict) {
        case BmpVerdict::kOs2Header:
            line->message = Message::kInputOs2Bmp;
            break;
        case BmpVerdict::kShortInfoHeader:
            line->message = Message::kInputBmpInfoHeader;
            SetNumber(line, 0, fields.infoSize);
            break;
        case BmpVerdict::kNotUncompressed24: {
            line->message = Message::kInputBmpFormat;
            SetNumber(line, 0, fields.bitCount);
            constexpr std::uint32_t kNamed = sizeof kCompressionNames / sizeof kCompressionNames[0];
            // The compression value comes from the file, so it is checked before it indexes the
            // table: 0 to 6 have names, while 7 would be told as "compression 7".
            if (fields.compression < kNamed) {
                // The names are literals, so the line can keep the pointer. A formatted number
                // goes to numbers[1] instead, which FormatLine reads while arguments[1] is null.
                line->arguments[1] = kCompressionNames[fields.compression];
            } else {
                std::snprintf(line->numbers[1], kArgumentBytes, "compression %u",
                              static_cast<unsigned>(fields.compression));
            }
            break;
        }
        case BmpVerdict::kTooLarge:
            line->message = Message::kInputBmpTooLarge;
            // A BMP stored top row first has a negative height, so sizes are shown without their
            // sign. Widening to long long comes before llabs, as the most negative 32-bit value
            // has no positive counterpart in 32 bits.
            std::snprintf(line->numbers[0], kArgumentBytes, "%lld x %lld",
                          std::llabs(static_cast<long long>(fields.width)),
                          std::llabs(static_cast<long long>(fields.height)));
            break;
        case BmpVerdict::kPixelsInHeaders:
            line->message = Message::kInputBmpPixelsInHeaders;
            SetNumber(line, 0, fields.pixelOffset);
            break;
        case BmpVerdict::kCutShort:
            line->message = Message::kInputCutShort;
            break;
        // An accepted header has no broken rule to tell, so it shares the general message, and
        // each verdict named here leaves the line with a message that fits an input.
        case BmpVerdict::kNotBmp:
        case BmpVerdict::kAccepted:
            line->message = Message::kInputNotImage;
            break;
    }
}

// What an input that is no picture the command reads is, as its first bytes told.
void DescribeOtherInput(const PictureReport& report, MessageLine* line) {
    // This message stands unless a better one is found: when the first bytes told no format, and
    // for formats other than BMP, which have no verdict to explain.
    line->message = Message::kInputNotImage;
    if (!report.inputTold) return;
    switch (report.input) {
        case PictureFormat::kBmp:
            DescribeBmpVerdict(report, line);
            break;
        default:
            break;
    }
}

// Puts the system's words for error into the argument at index. The text is copied by SetText, so
// the local buffer may go once this returns.
void SetSystemError(MessageLine* line, int index, int error) {
    char text[kArgumentBytes];
    // A failure the system gave no reason for, such as a file that changed while it was written.
    if (error == 0) {
        SetText(line, index, "an unexpected change or error");
        return;
    }
    // The returned pointer is what counts here, not the buffer: GNU's strerror_r may return a
    // fixed string of its own and leave text untouched.
    SetText(line, index, strerror_r(error, text, sizeof text));
}

// Causes a user can act on get a message of their own, which takes no argument. Any other error
// falls back to a general message with the system's words as argument 0.
void DescribeInputNotOpened(int error, MessageLine* line) {
    if (error == ENOENT || error == ENOTDIR) {
        line->message = Message::kNoSuchFile;
    } else if (error == EACCES || error == EPERM) {
        line->message = Message::kInputNoPermission;
    } else if (error == EISDIR) {
        line->message = Message::kInputIsFolder;
    } else {
        line->message = Message::kInputNotOpened;
        SetSystemError(line, 0, error);
    }
}

void DescribeOutputNotOpened(int error, MessageLine* line) {
    if (error == EISDIR) {
        line->message = Message::kOutputIsFolder;
    } else if (error == ENOENT || error == ENOTDIR) {
        // For an output, ENOENT is blamed on the folder rather than the file, since the file
        // itself need not exist before it is written.
        line->message = Message::kOutputNoFolder;
    } else if (error == EACCES || error == EPERM) {
        line->message = Message::kOutputNoPermission;
    } else {
        line->message = Message::kOutputNotOpened;
        SetSystemError(line, 0, error);
    }
}

// Both messages take the picture's size as argument 1. Argument 0 is the number of regions when
// there are several, else the one region as x,y,width,height, such as "700,0,50,50" against a
// picture of "640 x 480".
void DescribeRegionOutside(const PictureReport& report, const CrystallizeSettings& settings, MessageLine* line) {
    line->message = Message::kRegionOutside;
    if (report.regionCount > 1) {
        line->message = Message::kRegionsOutside;
        SetNumber(line, 0, report.regionCount);
    }
    // The numbers come from settings, not the report, so a single region must be in the
    // crystallize settings even when it is painted from a list; SetRegions in the command copies
    // it there for that.
    if (report.regionCount <= 1)
        std::snprintf(line->numbers[0], kArgumentBytes, "%lld,%lld,%lld,%lld", static_cast<long long>(settings.regionX),
                      static_cast<long long>(settings.regionY), static_cast<long long>(settings.regionWidth),
                      static_cast<long long>(settings.regionHeight));
    std::snprintf(line->numbers[1], kArgumentBytes, "%lld x %lld", std::llabs(static_cast<long long>(report.width)),
                  std::llabs(static_cast<long long>(report.height)));
}

// Covers the C0 controls, DEL and the C1 controls U+0080 to U+009F. The last are valid two-byte
// UTF-8, yet a terminal may act on them as it does on an escape sequence.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Whether a name can be shown as it is: UTF-8 without a control character.
bool ShownAsIs(const char* name) {
    // Read as unsigned bytes, since NextCharacter compares lead bytes with values such as 0xC2,
    // which a signed char could not hold.
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    while (*p != 0) {
        char32_t c = 0;
        const std::size_t length = NextCharacter(p, &c);
        if (length == 0 || IsControl(c)) return false;
        p += length;
    }
    return true;
}

// Appends text as it is when it can be shown so, else as bash's $'...' quoting reads it back:
// every byte that is not a printable character escaped, and the quote and backslash too.
template <typename Append>
void AppendShown(const Append& append, const char* text) {
    // Text that passes is appended untouched, so a plain it's stays it's. Quotes and backslashes
    // are escaped only once something else in the text forces the quoted form.
    if (ShownAsIs(text)) {
        append(text, std::strlen(text));
        return;
    }
    append("$'", 2);
    // A name of a, newline, b becomes $'a\x0ab'. Bash takes at most two hex digits after \x, so
    // the b that follows is not read as part of the escape.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        char32_t c = 0;
        const std::size_t length = NextCharacter(p, &c);
        if (length > 0 && !IsControl(c)) {
            if (c == '\\' || c == '\'') append("\\", 1);
            append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            char escaped[5];
            // One byte is consumed, not a whole character, so decoding resumes at the very next
            // byte. For the bytes C3 28 this gives \xc3 and then a plain parenthesis; the control
            // U+0085, stored as C2 85, comes out as \xc2\x85.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", *p++);
            // Four characters, backslash, x and two digits; the fifth byte of the buffer is for
            // snprintf's terminator.
            append(escaped, 4);
        }
    }
    append("'", 1);
}

}  // namespace

// Decodes the UTF-8 character at text into *character; its length in bytes, or 0 where the bytes
// are not UTF-8 (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t NextCharacter(const unsigned char* text, char32_t* character) {
    const unsigned lead = text[0];
    // The number of bytes after the lead, with 4 meaning no valid lead. 0x80 to 0xBF can only
    // continue a character, 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would
    // pass U+10FFFF.
    const std::size_t extra = lead < 0x80                   ? 0
                              : lead >= 0xC2 && lead < 0xE0 ? 1
                              : lead >= 0xE0 && lead < 0xF0 ? 2
                              : lead >= 0xF0 && lead < 0xF5 ? 3
                                                            : 4;
    if (extra == 4) return 0;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further bytes.
    // For E2 82 AC the lead gives 2, the next byte makes it 0x82 and the last 0x20AC, the euro
    // sign.
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t i = 1; i <= extra; ++i) {
        // The terminating zero fails this test too, so a character cut off by the end of the
        // string is refused without reading past it.
        if ((text[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (text[i] & 0x3F);
    }
    // The smallest code point that needs each length, which catches the overlong forms the lead
    // byte lets through: E0 80 80 decodes to 0, below 0x800, and is refused.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *character = c;
    return extra + 1;
}

// Direct indexing holds because the static_assert on InMessageOrder ties each row's place to its
// Message.
const char* TextOf(Message message) { return kMessageTexts[static_cast<std::size_t>(message)].text; }

// The name is kept as a pointer, so it must outlive the line. The rest starts out zeroed: an
// argument nobody sets prints as empty text.
MessageLine MakeLine(Message message, const char* name) {
    MessageLine line{};
    line.message = message;
    line.name = name;
    return line;
}

void SetNumber(MessageLine* line, int index, long long number) {
    std::snprintf(line->numbers[index], kArgumentBytes, "%lld", number);
    // FormatLine prefers arguments[index] to numbers[index], so a pointer left from an earlier use
    // would hide the new number.
    line->arguments[index] = nullptr;
}

// Copies the text into the line, cut to kArgumentBytes - 1 bytes, so it suits text that will not
// last. Text that outlives the line can be set in arguments directly and is then not cut.
void SetText(MessageLine* line, int index, const char* text) {
    // The precision states the cut, which the compiler would otherwise warn of.
    std::snprintf(line->numbers[index], kArgumentBytes, "%.*s", static_cast<int>(kArgumentBytes - 1), text);
    line->arguments[index] = nullptr;
}

// Works as snprintf does: it writes what fits, ends it with a zero, and returns the length of the
// whole line without that zero, so a caller can tell a cut and size a second buffer.
std::size_t FormatLine(const MessageLine& line, char* out, std::size_t capacity) {
    std::size_t length = 0;
    const auto append = [&](const char* text, std::size_t count) {
        // length goes on counting past capacity, so it is compared first; without that, capacity -
        // length would wrap round to a huge count.
        if (length < capacity) std::memcpy(out + length, text, std::min(count, capacity - length));
        length += count;
    };
    append("quorvel: ", 9);
    if (line.name != nullptr) {
        AppendShown(append, line.name);
        append(": ", 2);
    }
    int next = 0;
    for (const char* text = TextOf(line.message); *text != 0;) {
        const char* mark = std::strstr(text, "%s");
        // Message texts are searched for %s by hand and never serve as a printf format. Once
        // kMostArguments have been used, the rest is copied as it stands, which keeps next inside
        // the arrays.
        if (mark == nullptr || next == kMostArguments) {
            append(text, std::strlen(text));
            break;
        }
        append(text, static_cast<std::size_t>(mark - text));
        // An argument may be a name or an option's value too, as given.
        AppendShown(append, line.arguments[next] != nullptr ? line.arguments[next] : line.numbers[next]);
        ++next;
        // The search goes on in the message's text, after the mark, so a file name that holds %s
        // itself is not expanded.
        text = mark + 2;
    }
    append("\n", 1);
    // With a capacity of 512 and a line of 600 bytes, the zero goes to out[511] and 600 is
    // returned. A capacity of 0 writes nothing.
    if (capacity > 0) out[std::min(length, capacity - 1)] = 0;
    return length;
}

void PrintLine(std::FILE* stream, const MessageLine& line) {
    char fixed[512];
    const std::size_t length = FormatLine(line, fixed, sizeof fixed);
    char* text = fixed;
    // A line of 511 bytes still fits with its terminator; one of 512 does not and is formatted
    // again in a buffer of its exact size.
    if (length >= sizeof fixed) {
        text = static_cast<char*>(std::malloc(length + 1));
        if (text == nullptr) {
            // Even the message about lack of memory has to get out, so when malloc fails the start
            // of the line is printed from the fixed buffer.
            text = fixed;
        } else {
            FormatLine(line, text, length + 1);
        }
    }
    // length is the whole line's, which may exceed what fixed holds, so the fixed buffer is
    // measured by its own terminator.
    std::fwrite(text, 1, text == fixed ? std::strlen(fixed) : length, stream);
    if (text != fixed) std::free(text);
}

MessageLine DescribePicture(const PictureReport& report, const CrystallizeSettings& settings, const char* inputName,
                            const char* outputName) {
    // The line starts as a success under the output's name. The first switch returns for each
    // outcome that concerns the output; the others leave it and are told under the input's name.
    MessageLine line = MakeLine(Message::kWritten, outputName);
    const int error = report.systemError;
    switch (report.outcome) {
        case PictureOutcome::kApplied:
            // Argument 0 is the size in every success message. Pages may differ in size, so only
            // the first one's is given, while frames share one.
            if (report.framesWritten > 1 && report.framesArePages)
                std::snprintf(line.numbers[0], kArgumentBytes, "%d pages, the first %lld x %lld",
                              static_cast<int>(report.framesWritten), static_cast<long long>(report.width),
                              static_cast<long long>(report.height));
            else if (report.framesWritten > 1)
                std::snprintf(line.numbers[0], kArgumentBytes, "%d frames of %lld x %lld",
                              static_cast<int>(report.framesWritten), static_cast<long long>(report.width),
                              static_cast<long long>(report.height));
            else
                std::snprintf(line.numbers[0], kArgumentBytes, "%lld x %lld", static_cast<long long>(report.width),
                              static_cast<long long>(report.height));
            // What the output could not hold is told even without -v, in place of the details.
            if (report.frames > report.framesWritten) {
                // An input of 12 frames written to a format that holds one gives 12 as argument 1
                // and the format's title as argument 2. Returning here leaves out any word on
                // regions or orientation.
                line.message = report.framesArePages ? Message::kWrittenFirstPage : Message::kWrittenFirstFrame;
                SetNumber(&line, 1, report.frames);
                line.arguments[2] = FormatTitle(report.output);
                return line;
            }
            // A set MCU size is tested before the region list and the orientation, so this message
            // wins when several of them apply.
            if (report.mcuWidth > 0) {
                line.message = Message::kWrittenInBlocks;
                // A region count of 0 is told as "1 of 1", as this message needs a count even when
                // no list was reported.
                const int given = report.regionCount > 0 ? static_cast<int>(report.regionCount) : 1;
                const int placed = report.regionCount > 0 ? static_cast<int>(report.regionsPlaced) : 1;
                std::snprintf(line.numbers[1], kArgumentBytes, "%d of %d", placed, given);
                // One region's growth is told as it is, several regions' as the most on each side.
                std::snprintf(
                    line.numbers[2], kArgumentBytes, "of %d x %d pixels, by %s%d left, %d up, %d right and %d down",
                    static_cast<int>(report.mcuWidth), static_cast<int>(report.mcuHeight), placed > 1 ? "at most " : "",
                    static_cast<int>(report.grownBy[0]), static_cast<int>(report.grownBy[1]),
                    static_cast<int>(report.grownBy[2]), static_cast<int>(report.grownBy[3]));
            } else if (report.regionCount > 0) {
                // The turned form has one more argument, the orientation as number 2. In
                // kWrittenTurned below, which has no region count, the orientation is number 1.
                line.message = report.orientation > 1 ? Message::kWrittenRegionsTurned : Message::kWrittenRegions;
                std::snprintf(line.numbers[1], kArgumentBytes, "%d of %d", static_cast<int>(report.regionsPlaced),
                              static_cast<int>(report.regionCount));
                if (report.orientation > 1) SetNumber(&line, 2, report.orientation);
            } else if (report.orientation > 1) {
                line.message = Message::kWrittenTurned;
                SetNumber(&line, 1, report.orientation);
            }
            return line;
        case PictureOutcome::kOutputNotOpened:
            DescribeOutputNotOpened(error, &line);
            return line;
        case PictureOutcome::kOutputNotWritten:
            line.message = Message::kOutputNotWritten;
            SetSystemError(&line, 0, error);
            return line;
        case PictureOutcome::kOutputRefused:
            line.message = Message::kOutputRefused;
            line.arguments[0] = FormatTitle(report.output);
            SetText(&line, 1, report.reason);
            return line;
        case PictureOutcome::kOutputCodecMissing:
            line.message = Message::kCodecMissing;
            line.arguments[0] = FormatTitle(report.output);
            SetText(&line, 1, report.reason);
            return line;
        default:
            break;
    }
    // What is left concerns the input or the run as a whole, so the name changes before the second
    // switch.
    line.name = inputName;
    switch (report.outcome) {
        case PictureOutcome::kInputNotOpened:
            DescribeInputNotOpened(error, &line);
            break;
        case PictureOutcome::kInputNotRead:
            // On many systems a folder can be opened for reading and fails only at the first read,
            // so EISDIR is told here just as it is for a failed open.
            if (error == EISDIR) {
                line.message = Message::kInputIsFolder;
            } else {
                line.message = Message::kInputNotRead;
                SetSystemError(&line, 0, error);
            }
            break;
        case PictureOutcome::kInputCutShort:
            // A file with no bytes at all is called empty rather than cut short; both reach this
            // point as the same outcome.
            line.message = report.bytesRead == 0 ? Message::kInputEmpty : Message::kInputCutShort;
            break;
        case PictureOutcome::kInputCorrupt:
            // PNG is the last resort of this chain: a format without a test of its own here would
            // be reported as an unreadable PNG.
            line.message = report.input == PictureFormat::kJpeg   ? Message::kInputJpegUnreadable
                           : report.input == PictureFormat::kHeic ? Message::kInputHeicUnreadable
                           : report.input == PictureFormat::kAvif ? Message::kInputAvifUnreadable
                           : report.input == PictureFormat::kWebp ? Message::kInputWebpUnreadable
                           : report.input == PictureFormat::kTiff ? Message::kInputTiffUnreadable
                           : report.input == PictureFormat::kGif  ? Message::kInputGifUnreadable
                                                                  : Message::kInputPngUnreadable;
            SetText(&line, 0, report.reason);
            break;
        case PictureOutcome::kInputForm:
            line.message = Message::kInputTiffForm;
            SetText(&line, 0, report.reason);
            break;
        case PictureOutcome::kNotPicture:
            DescribeOtherInput(report, &line);
            break;
        case PictureOutcome::kColourSpace:
            line.message = Message::kInputJpegColourSpace;
            // Kept as a pointer, so the report's colour space name must last until the line is
            // printed; the JPEG pass uses string literals for it.
            line.arguments[0] = report.colourSpace;
            break;
        case PictureOutcome::kRegionOutside:
            DescribeRegionOutside(report, settings, &line);
            break;
        case PictureOutcome::kInputCodecMissing:
            line.message = Message::kCodecMissing;
            line.arguments[0] = FormatTitle(report.input);
            SetText(&line, 1, report.reason);
            break;
        // Any outcome without a case in either switch ends up here and is told as a lack of
        // memory, so a new PictureOutcome needs a case of its own.
        default:
            line.message = Message::kNoMemory;
            break;
    }
    return line;
}
