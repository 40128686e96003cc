// SPDX-License-Identifier: MIT
#include "bmp_format.h"

#include <cstdlib>
#include <cstring>

// Reads 24-bit BMP pictures as bands of top-to-bottom RGB rows, and writes finished rows out as a
// top-down BMP. OpenBmpInput has the header judged and picks one of three ways to the pixels: in
// stream order, by position in a regular file, or from a copy in memory. BmpInput carries that
// choice to ReadBmpRows, which advances nextRow, so bands are taken in order from the top. On
// output, StartBmpOutput comes before WriteBmpRows, which only appends. A failure returns false or
// null and leaves its cause in PictureReport.
struct BmpInput {
    // Borrowed: CloseBmpInput leaves it to the caller.
    ByteSource* source;
    BmpLayout layout;
    bool positional;        // a regular file: bottom-up rows are read where they lie
    // Null otherwise; for a bottom-up picture, ReadBmpRows chooses between memory and file by it.
    std::uint8_t* whole;    // a bottom-up picture from a pipe
    std::uint32_t nextRow;  // from the top
};

namespace {

// A bottom-up picture from a pipe grows its buffer as its bytes arrive, so a header's claim costs
// nothing until the bytes are there.
constexpr std::size_t kFirstWholeBytes = std::size_t{16} << 20;

bool CutShort(PictureReport* report) {
    report->outcome = PictureOutcome::kInputCutShort;
    return false;
}

// Takes the system error from the source, so a caller that did not read through ReadSource stores
// it there first, as ReadBmpRows does.
bool ReadFailed(const ByteSource* source, PictureReport* report) {
    report->outcome = PictureOutcome::kInputNotRead;
    report->systemError = source->systemError;
    return false;
}

// Reads exactly count bytes of the input, or says why not.
bool ReadExactly(ByteSource* source, void* bytes, std::size_t count, PictureReport* report) {
    const std::int64_t got = ReadSource(source, bytes, count);
    if (got < 0) return ReadFailed(source, report);
    return static_cast<std::size_t>(got) == count || CutShort(report);
}

// Reads and drops bytes, since a pipe cannot seek. With 54 bytes read and an offset of 5000, it
// reads 4096 and then 850; an offset already reached reads nothing.
bool SkipTo(ByteSource* source, std::uint64_t offset, PictureReport* report) {
    std::uint8_t scratch[4096];
    while (source->bytesRead < offset) {
        const std::uint64_t left = offset - source->bytesRead;
        if (!ReadExactly(source, scratch, left < sizeof scratch ? left : sizeof scratch, report)) return false;
    }
    return true;
}

bool ReadWhole(BmpInput* input, PictureReport* report) {
    const std::uint64_t total = input->layout.pixelBytes;
    if (total > SIZE_MAX) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    std::size_t capacity = 0;
    std::size_t filled = 0;
    while (filled < total) {
        if (filled == capacity) {
            const std::size_t grown = capacity == 0 ? kFirstWholeBytes : 2 * capacity;
            // Doubles up to the last step, which is cut to the exact size: 40 MiB of pixels take
            // 16, 32, then 40 MiB. The test against capacity catches a doubling that wraps.
            capacity = grown < total && grown > capacity ? grown : static_cast<std::size_t>(total);
            // Kept apart from input->whole, because a failed realloc leaves the old block
            // allocated and CloseBmpInput still has to free it.
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(input->whole, capacity));
            if (bigger == nullptr) {
                report->outcome = PictureOutcome::kNoMemory;
                return false;
            }
            input->whole = bigger;
        }
        if (!ReadExactly(input->source, input->whole + filled, capacity - filled, report)) return false;
        filled = capacity;
    }
    return true;
}

// Swaps whole rows, padding included, from both ends inwards: of 5 rows, 0 and 4 change places,
// then 1 and 3, and row 2 stays. The count must be at least 1, as count - 1 is unsigned.
void ReverseRows(std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes) {
    for (std::uint32_t i = 0, j = count - 1; i < j; ++i, --j) {
        std::uint8_t* a = rows + i * rowBytes;
        std::uint8_t* b = rows + j * rowBytes;
        for (std::size_t k = 0; k < rowBytes; ++k) {
            const std::uint8_t byte = a[k];
            a[k] = b[k];
            b[k] = byte;
        }
    }
}

void SwapRedAndBlue(std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, std::uint32_t width) {
    for (std::uint32_t y = 0; y < count; ++y) {
        std::uint8_t* pixel = rows + y * rowBytes;
        for (std::uint32_t x = 0; x < width; ++x, pixel += 3) {
            const std::uint8_t blue = pixel[0];
            pixel[0] = pixel[2];
            pixel[2] = blue;
        }
    }
}

// Shifts rather than copies, so the bytes come out the same on any host: 1078 becomes 36 04 00 00
// in hexadecimal.
void PutLittleEndian(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Asks for the system's last error, so it has to run straight after the failed write, before
// another call can replace it.
bool WriteFailed(PictureReport* report) {
    report->outcome = PictureOutcome::kOutputNotWritten;
    report->systemError = LastSystemError();
    return false;
}

}  // namespace

BmpInput* OpenBmpInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    // Zeroed, so that whole is null and nextRow 0, and CloseBmpInput can take the record after any
    // failure below.
    auto* input = static_cast<BmpInput*>(std::calloc(1, sizeof(BmpInput)));
    if (input == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->source = source;
    std::uint8_t header[kBmpHeaderBytes];
    // A short read is no failure yet: ReadBmpLayout gets the count and gives the verdict.
    const std::int64_t got = ReadSource(source, header, sizeof header);
    if (got < 0) {
        ReadFailed(source, report);
        CloseBmpInput(input);
        return nullptr;
    }
    report->bmpVerdict = ReadBmpLayout(header, static_cast<std::size_t>(got), &report->bmpFields, &input->layout);
    bool ready = report->bmpVerdict == BmpVerdict::kAccepted;
    if (!ready)
        report->outcome =
            report->bmpVerdict == BmpVerdict::kCutShort ? PictureOutcome::kInputCutShort : PictureOutcome::kNotPicture;
    const BmpLayout& layout = input->layout;
    if (ready) {
        report->width = layout.width;
        report->height = layout.height;
        std::uint64_t length = 0;
        input->positional = InputFileLength(&source->file, &length);
        // A known length lets a truncated file fail before any row is read. With pixels at 54 and
        // 100 rows of 300 bytes, it needs at least 30054 bytes; more is accepted.
        if (input->positional && length < layout.pixelOffset + layout.pixelBytes) ready = CutShort(report);
    }
    // A bottom-up regular file needs no skipping, as its rows are read by offset.
    if (ready && (layout.topDown || !input->positional)) ready = SkipTo(source, layout.pixelOffset, report);
    if (ready && !layout.topDown && !input->positional) ready = ReadWhole(input, report);
    if (!ready) {
        CloseBmpInput(input);
        return nullptr;
    }
    *shape = {static_cast<std::uint32_t>(layout.width),
              static_cast<std::uint32_t>(layout.height),
              {3, 1, false},
              static_cast<std::size_t>(layout.stride),
              !layout.topDown};
    return input;
}

// Moves a band as one block, so rowBytes must equal the stride OpenBmpInput put in shape, and
// nextRow + count must not pass the height.
bool ReadBmpRows(BmpInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                 PictureReport* report) {
    const BmpLayout& layout = input->layout;
    const std::size_t bytes = count * rowBytes;
    // Bottom-up, the rows from the top are stored last, the band's first row after the others.
    const std::uint64_t firstStored = static_cast<std::uint64_t>(layout.height) - input->nextRow - count;
    // Of 10 rows with nextRow 4 and count 3, firstStored is 3: stored rows 3, 4 and 5 are rows 6,
    // 5 and 4 from the top, which ReverseRows puts in order.
    if (layout.topDown) {
        if (!ReadExactly(input->source, rows, bytes, report)) return false;
    } else if (input->whole != nullptr) {
        std::memcpy(rows, input->whole + firstStored * layout.stride, bytes);
        ReverseRows(rows, count, rowBytes);
    } else {
        const std::int64_t got =
            ReadInputFileAt(&input->source->file, layout.pixelOffset + firstStored * layout.stride, rows, bytes);
        if (got < 0) {
            input->source->systemError = LastSystemError();
            return ReadFailed(input->source, report);
        }
        // The length was checked on opening, but a file shortened since then still ends up here.
        if (static_cast<std::size_t>(got) != bytes) return CutShort(report);
        ReverseRows(rows, count, rowBytes);
    }
    SwapRedAndBlue(rows, count, rowBytes, static_cast<std::uint32_t>(layout.width));
    input->nextRow += count;
    return true;
}

void CloseBmpInput(BmpInput* input) {
    if (input == nullptr) return;
    std::free(input->whole);
    std::free(input);
}

// Adding 3 and clearing the low two bits rounds up to a multiple of 4: width 5 gives 15, then 18,
// then 16, while width 4 stays at 12.
std::size_t BmpRowBytes(std::uint32_t width) { return (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3}; }

bool StartBmpOutput(OutputFile* file, const PictureShape& shape, PictureReport* report) {
    // Multiplied in 64 bits, so that the limit below is tested on the true size.
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>(BmpRowBytes(shape.width)) * shape.height;
    // The file's length, in bfSize, must fit 32 bits too.
    if (pixelBytes > UINT32_MAX - kBmpHeaderBytes || shape.width > INT32_MAX || shape.height > INT32_MAX) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "a BMP holds at most 4 GiB of pixels");
        return false;
    }
    // The bytes not set below stay zero, among them the compression field at 30, where zero means
    // uncompressed.
    std::uint8_t header[kBmpHeaderBytes] = {'B', 'M'};
    PutLittleEndian(header + 2, static_cast<std::uint32_t>(kBmpHeaderBytes + pixelBytes));
    PutLittleEndian(header + 10, kBmpHeaderBytes);
    PutLittleEndian(header + 14, 40);
    PutLittleEndian(header + 18, shape.width);
    // Negative: the rows go top to bottom, as they come.
    PutLittleEndian(header + 22, static_cast<std::uint32_t>(-static_cast<std::int64_t>(shape.height)));
    header[26] = 1;
    header[28] = 24;
    PutLittleEndian(header + 34, static_cast<std::uint32_t>(pixelBytes));
    return WriteOutputFile(file, header, sizeof header) || WriteFailed(report);
}

// The header already states the size, so the counts of all calls together must come to the shape's
// height.
bool WriteBmpRows(OutputFile* file, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report) {
    return WriteOutputFile(file, rows, count * rowBytes) || WriteFailed(report);
}
