// SPDX-License-Identifier: MIT
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr bool InMessageOrder() {
    for (std::size_t i = 0; i < kMessageCount; ++i)
        if (static_cast<std::size_t>(kMessageTexts[i].message) != i) return false;
    return static_cast<std::size_t>(Message::kExitUsage) + 1 == kMessageCount;
}
static_assert(InMessageOrder(), "kMessageTexts lists every Message once, in order");

// The bytes that tell each format the command can name but not read.
struct Signature {
    const char* bytes;
    std::size_t length;
    std::size_t offset;  // where the bytes sit in the file
    Message message;
};

constexpr Signature kSignatures[] = {
    {"GIF87a", 6, 0, Message::kInputIsGif},
    {"GIF89a", 6, 0, Message::kInputIsGif},
    {"II*\0", 4, 0, Message::kInputIsTiff},
    {"MM\0*", 4, 0, Message::kInputIsTiff},
    {"II+\0", 4, 0, Message::kInputIsTiff},  // BigTIFF
    {"MM\0+", 4, 0, Message::kInputIsTiff},
    {"WEBP", 4, 8, Message::kInputIsWebp},  // after "RIFF" and the chunk's length
};

// Written as BMP's own names, which other tools show too.
constexpr const char* kCompressionNames[] = {
    "uncompressed",        "compression BI_RLE8", "compression BI_RLE4",           "compression BI_BITFIELDS",
    "compression BI_JPEG", "compression BI_PNG",  "compression BI_ALPHABITFIELDS",
};

std::uint32_t LittleEndian(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

bool Matches(const std::uint8_t* header, std::size_t headerBytes, const Signature& signature) {
    if (headerBytes < signature.offset + signature.length) return false;
    if (signature.offset == 8 && std::memcmp(header, "RIFF", 4) != 0) return false;
    return std::memcmp(header + signature.offset, signature.bytes, signature.length) == 0;
}

// Why a BMP's complete header was refused, in the order the rules come.
void DescribeBmpHeader(const std::uint8_t* header, MessageLine* line) {
    const std::uint32_t offBits = LittleEndian(header + 10, 4);
    const std::uint32_t infoSize = LittleEndian(header + 14, 4);
    const auto width = static_cast<std::int32_t>(LittleEndian(header + 18, 4));
    const auto height = static_cast<std::int32_t>(LittleEndian(header + 22, 4));
    const std::uint32_t bitCount = LittleEndian(header + 28, 2);
    const std::uint32_t compression = LittleEndian(header + 30, 4);
    const std::int64_t columns = std::llabs(static_cast<std::int64_t>(width));
    const std::int64_t rows = std::llabs(static_cast<std::int64_t>(height));
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>((24 * columns + 31) / 32 * 4) * rows;
    if (infoSize == 12) {
        line->message = Message::kInputOs2Bmp;
    } else if (infoSize < 40) {
        line->message = Message::kInputBmpInfoHeader;
        SetNumber(line, 0, infoSize);
    } else if (bitCount != 24 || compression != 0) {
        line->message = Message::kInputBmpFormat;
        SetNumber(line, 0, bitCount);
        constexpr std::uint32_t kNamed = sizeof kCompressionNames / sizeof kCompressionNames[0];
        if (compression < kNamed) {
            line->arguments[1] = kCompressionNames[compression];
        } else {
            std::snprintf(line->numbers[1], kArgumentBytes, "compression %u", static_cast<unsigned>(compression));
        }
    } else if (width == INT32_MIN || height == INT32_MIN || pixelBytes > UINT32_MAX) {
        line->message = Message::kInputBmpTooLarge;
        std::snprintf(line->numbers[0], kArgumentBytes, "%lld x %lld", static_cast<long long>(columns),
                      static_cast<long long>(rows));
        line->arguments[0] = nullptr;
    } else if (offBits < 14 + static_cast<std::uint64_t>(infoSize)) {
        line->message = Message::kInputBmpPixelsInHeaders;
        SetNumber(line, 0, offBits);
    } else {
        line->message = Message::kInputBmpUnreadable;
    }
}

// What a refused or short input is, as far as its first bytes tell.
void DescribeHeader(const std::uint8_t* header, std::size_t headerBytes, bool complete, MessageLine* line) {
    for (const Signature& signature : kSignatures) {
        if (Matches(header, headerBytes, signature)) {
            line->message = signature.message;
            return;
        }
    }
    if (headerBytes == 0) {
        line->message = Message::kInputEmpty;
    } else if (headerBytes < 2 || header[0] != 'B' || header[1] != 'M') {
        line->message = Message::kInputNotImage;
    } else if (complete) {
        DescribeBmpHeader(header, line);
    } else if (headerBytes >= 18 && LittleEndian(header + 14, 4) == 12) {
        // A small OS/2 picture can end before a Windows header would.
        line->message = Message::kInputOs2Bmp;
    } else {
        line->message = Message::kInputCutShort;
    }
}

void SetSystemError(MessageLine* line, int index, int error) {
    char text[kArgumentBytes];
    // A failure the system gave no reason for, such as a file that changed while it was written.
    if (error == 0) {
        SetText(line, index, "an unexpected change or error");
        return;
    }
    SetText(line, index, strerror_r(error, text, sizeof text));
}

bool InputFault(FileOutcome outcome) {
    return outcome == FileOutcome::kInputNotOpened || outcome == FileOutcome::kInputNotRead ||
           outcome == FileOutcome::kNotBmp || outcome == FileOutcome::kRegionOutside ||
           outcome == FileOutcome::kNoMemory;
}

void DescribeOutputFault(const FileReport& report, MessageLine* line) {
    const int error = report.systemError;
    if (report.outcome == FileOutcome::kOutputNotWritten) {
        line->message = Message::kOutputNotWritten;
        SetSystemError(line, 0, error);
    } else if (error == EISDIR) {
        line->message = Message::kOutputIsFolder;
    } else if (error == ENOENT || error == ENOTDIR) {
        line->message = Message::kOutputNoFolder;
    } else if (error == EACCES || error == EPERM) {
        line->message = Message::kOutputNoPermission;
    } else {
        line->message = Message::kOutputNotOpened;
        SetSystemError(line, 0, error);
    }
}

void DescribeInputFault(const FileReport& report, const CrystallizeSettings& settings, MessageLine* line) {
    const int error = report.systemError;
    switch (report.outcome) {
        case FileOutcome::kInputNotOpened:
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
            break;
        case FileOutcome::kInputNotRead:
            if (error == EISDIR) {
                line->message = Message::kInputIsFolder;
            } else if (error != 0) {
                line->message = Message::kInputNotRead;
                SetSystemError(line, 0, error);
            } else if (report.headerBytes < kBmpHeaderBytes) {
                DescribeHeader(report.header, report.headerBytes, false, line);
            } else {
                // The header was accepted: the pixels are what is missing.
                line->message = Message::kInputCutShort;
            }
            break;
        case FileOutcome::kNotBmp:
            DescribeHeader(report.header, report.headerBytes, true, line);
            break;
        case FileOutcome::kRegionOutside:
            line->message = Message::kRegionOutside;
            std::snprintf(line->numbers[0], kArgumentBytes, "%lld,%lld,%lld,%lld",
                          static_cast<long long>(settings.regionX), static_cast<long long>(settings.regionY),
                          static_cast<long long>(settings.regionWidth), static_cast<long long>(settings.regionHeight));
            std::snprintf(line->numbers[1], kArgumentBytes, "%lld x %lld",
                          std::llabs(static_cast<long long>(report.width)),
                          std::llabs(static_cast<long long>(report.height)));
            break;
        default:
            line->message = Message::kNoMemory;
            break;
    }
}

}  // namespace

const char* TextOf(Message message) { return kMessageTexts[static_cast<std::size_t>(message)].text; }

MessageLine MakeLine(Message message, const char* name) {
    MessageLine line{};
    line.message = message;
    line.name = name;
    return line;
}

void SetNumber(MessageLine* line, int index, long long number) {
    std::snprintf(line->numbers[index], kArgumentBytes, "%lld", number);
    line->arguments[index] = nullptr;
}

void SetText(MessageLine* line, int index, const char* text) {
    // The precision states the cut, which the compiler would otherwise warn of.
    std::snprintf(line->numbers[index], kArgumentBytes, "%.*s", static_cast<int>(kArgumentBytes - 1), text);
    line->arguments[index] = nullptr;
}

std::size_t FormatLine(const MessageLine& line, char* out, std::size_t capacity) {
    std::size_t length = 0;
    const auto append = [&](const char* text, std::size_t count) {
        if (length < capacity) std::memcpy(out + length, text, std::min(count, capacity - length));
        length += count;
    };
    append("quorvel: ", 9);
    if (line.name != nullptr) {
        append(line.name, std::strlen(line.name));
        append(": ", 2);
    }
    int next = 0;
    for (const char* text = TextOf(line.message); *text != 0;) {
        const char* mark = std::strstr(text, "%s");
        if (mark == nullptr || next == kMostArguments) {
            append(text, std::strlen(text));
            break;
        }
        append(text, static_cast<std::size_t>(mark - text));
        const char* argument = line.arguments[next] != nullptr ? line.arguments[next] : line.numbers[next];
        append(argument, std::strlen(argument));
        ++next;
        text = mark + 2;
    }
    append("\n", 1);
    if (capacity > 0) out[std::min(length, capacity - 1)] = 0;
    return length;
}

void PrintLine(std::FILE* stream, const MessageLine& line) {
    char fixed[512];
    const std::size_t length = FormatLine(line, fixed, sizeof fixed);
    char* text = fixed;
    if (length >= sizeof fixed) {
        text = static_cast<char*>(std::malloc(length + 1));
        if (text == nullptr) {
            text = fixed;
        } else {
            FormatLine(line, text, length + 1);
        }
    }
    std::fwrite(text, 1, text == fixed ? std::strlen(fixed) : length, stream);
    if (text != fixed) std::free(text);
}

MessageLine DescribeFile(const FileReport& report, const CrystallizeSettings& settings, const char* inputName,
                         const char* outputName) {
    MessageLine line = MakeLine(Message::kWritten, outputName);
    if (report.outcome == FileOutcome::kApplied) {
        std::snprintf(line.numbers[0], kArgumentBytes, "%lld x %lld", std::llabs(static_cast<long long>(report.width)),
                      std::llabs(static_cast<long long>(report.height)));
    } else if (InputFault(report.outcome)) {
        line.name = inputName;
        DescribeInputFault(report, settings, &line);
    } else {
        DescribeOutputFault(report, &line);
    }
    return line;
}

MessageLine DescribePicture(const PictureReport& report, const CrystallizeSettings& settings, const char* inputName,
                            const char* outputName) {
    MessageLine line = MakeLine(Message::kInputCutShort, inputName);
    FileReport file{};
    file.systemError = report.systemError;
    file.width = report.width;
    file.height = report.height;
    switch (report.outcome) {
        case PictureOutcome::kInputCutShort:
            if (report.input == PictureFormat::kBmp && report.headerBytes < kBmpHeaderBytes) {
                DescribeHeader(report.header, report.headerBytes, false, &line);
            } else if (report.bytesRead == 0) {
                line.message = Message::kInputEmpty;
            }
            return line;
        case PictureOutcome::kInputCorrupt:
            line.message =
                report.input == PictureFormat::kJpeg ? Message::kInputJpegUnreadable : Message::kInputPngUnreadable;
            SetText(&line, 0, report.reason);
            return line;
        case PictureOutcome::kNotPicture:
            DescribeHeader(report.header, report.headerBytes, true, &line);
            return line;
        case PictureOutcome::kColourSpace:
            line.message = Message::kInputJpegColourSpace;
            line.arguments[0] = report.colourSpace;
            return line;
        case PictureOutcome::kOutputRefused:
            line = MakeLine(Message::kOutputRefused, outputName);
            line.arguments[0] = FormatTitle(report.output);
            SetText(&line, 1, report.reason);
            return line;
        case PictureOutcome::kInputCodecMissing:
        case PictureOutcome::kOutputCodecMissing: {
            const bool input = report.outcome == PictureOutcome::kInputCodecMissing;
            line = MakeLine(Message::kCodecMissing, input ? inputName : outputName);
            line.arguments[0] = FormatTitle(input ? report.input : report.output);
            SetText(&line, 1, report.reason);
            return line;
        }
        case PictureOutcome::kApplied:
            file.outcome = FileOutcome::kApplied;
            break;
        case PictureOutcome::kInputNotOpened:
            file.outcome = FileOutcome::kInputNotOpened;
            break;
        case PictureOutcome::kInputNotRead:
            file.outcome = FileOutcome::kInputNotRead;
            break;
        case PictureOutcome::kRegionOutside:
            file.outcome = FileOutcome::kRegionOutside;
            break;
        case PictureOutcome::kOutputNotOpened:
            file.outcome = FileOutcome::kOutputNotOpened;
            break;
        case PictureOutcome::kOutputNotWritten:
            file.outcome = FileOutcome::kOutputNotWritten;
            break;
        case PictureOutcome::kNoMemory:
            file.outcome = FileOutcome::kNoMemory;
            break;
    }
    // The rest read as a BMP's would, the system's error numbers told apart the same way.
    if (file.outcome == FileOutcome::kInputNotRead) file.headerBytes = kBmpHeaderBytes;
    return DescribeFile(file, settings, inputName, outputName);
}
