// SPDX-License-Identifier: MIT
#include "apng_frames.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns the raw chunk bytes of an animated PNG into checked frame records, and paints those frames
// onto an RGBA canvas. WalkApngChunks comes first: it fills the ApngFrame array with rectangles,
// delays and offsets into the chunk buffer. EachApngData then follows those offsets with no bounds
// checks, and the canvas routines trust the rectangles, so both rely on a walk that succeeded over
// the same buffer. For writing, MakeActl and MakeFctl build payloads that MakePngChunk can frame.
// Reading and writing share PngCrc and the big-endian helpers, and no state is kept between calls.
struct CrcTable {
    std::uint32_t entries[256];
};

// Runs the eight bit steps of the reflected CRC-32 for each byte value, so PngCrc needs one lookup
// per byte. For n = 128, seven shifts bring c to 1, and the eighth step leaves entries[128] =
// 0xedb88320.
constexpr CrcTable MakeCrcTable() {
    CrcTable table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table.entries[n] = c;
    }
    return table;
}

constexpr CrcTable kCrcTable = MakeCrcTable();

// A chunk's length, type, payload and CRC, once its bytes are known to be all there.
struct Chunk {
    std::uint32_t length;
    const std::uint8_t* type;
    const std::uint8_t* payload;
};

// The chunk at *at, its CRC checked, *at moved past it; false with reason on a cut or damaged one.
bool NextChunk(const std::uint8_t* chunks, std::size_t count, std::size_t* at, Chunk* chunk, const char** reason) {
    // Twelve bytes are the least a chunk takes: length, type and CRC around an empty payload. *at
    // never passes count, so the unsigned subtraction cannot wrap.
    if (count - *at < 12) {
        *reason = "a chunk of its animation is cut short";
        return false;
    }
    chunk->length = BigEndian32(chunks + *at);
    // Compared by subtraction, which the check above keeps from wrapping; adding 12 to a huge
    // length could overflow a 32-bit size_t.
    if (chunk->length > count - *at - 12) {
        *reason = "a chunk of its animation is cut short";
        return false;
    }
    chunk->type = chunks + *at + 4;
    chunk->payload = chunks + *at + 8;
    const std::uint32_t stored = BigEndian32(chunk->payload + chunk->length);
    // The CRC covers the type and the payload but not the length field, hence length + 4 bytes
    // from the type.
    if (PngCrc(chunk->type, chunk->length + 4) != stored) {
        *reason = "a chunk of its animation fails its CRC";
        return false;
    }
    *at += 12 + static_cast<std::size_t>(chunk->length);
    return true;
}

bool Refuse(const char** reason, const char* text) {
    *reason = text;
    return false;
}

// Needs a 26-byte payload, whose length and leading sequence number WalkApngChunks has already
// checked. The fields are stored before they are judged, so after false the frame holds refused
// values.
bool ReadFctl(const Chunk& chunk, std::uint32_t width, std::uint32_t height, ApngFrame* frame, const char** reason) {
    const std::uint8_t* p = chunk.payload;
    frame->width = BigEndian32(p + 4);
    frame->height = BigEndian32(p + 8);
    frame->x = BigEndian32(p + 12);
    frame->y = BigEndian32(p + 16);
    const std::uint32_t delayNum = static_cast<std::uint32_t>(p[20]) << 8 | p[21];
    std::uint32_t delayDen = static_cast<std::uint32_t>(p[22]) << 8 | p[23];
    // A denominator of 0 stands for hundredths of a second.
    if (delayDen == 0) delayDen = 100;
    // Rounds to the nearest millisecond: 1/30 gives (1000 + 15) / 30 = 33. The largest delay,
    // 65535/1, is 65,535,000 ms and fits the signed field.
    frame->delayMs = static_cast<std::int32_t>((std::uint64_t{delayNum} * 1000 + delayDen / 2) / delayDen);
    frame->dispose = p[24];
    frame->blend = p[25];
    if (frame->width == 0 || frame->height == 0) return Refuse(reason, "a frame of its animation has no pixels");
    // Summed in 64 bits, since an offset near 2^32 plus a width would wrap to a small number and
    // pass.
    if (std::uint64_t{frame->x} + frame->width > width || std::uint64_t{frame->y} + frame->height > height)
        return Refuse(reason, "a frame of its animation lies outside the picture");
    if (frame->dispose > kApngDisposePrevious || frame->blend > kApngBlendOver)
        return Refuse(reason, "a frame of its animation has an unknown disposal or blend");
    return true;
}

// Composites one pixel whose colours are not premultiplied by alpha; most is the full sample
// value, 255 or 65535. White at alpha 128 over opaque black gives left = 255 * 127 = 32385, alpha
// = 65025 and a colour of 8323200 / 65025 = 128, with the canvas alpha staying 255.
template <typename Sample>
void BlendOver(Sample* canvas, const Sample* pixel, std::uint64_t most) {
    const std::uint64_t sourceAlpha = pixel[3];
    if (sourceAlpha == most) {
        std::memcpy(canvas, pixel, 4 * sizeof(Sample));
        return;
    }
    // A clear source leaves the canvas as it is. Returning here also keeps alpha, the divisor
    // below, above zero when the canvas is clear too.
    if (sourceAlpha == 0) return;
    const std::uint64_t canvasAlpha = canvas[3];
    // Both alphas scaled by most, so that the colours divide once, in the samples' own precision.
    const std::uint64_t left = canvasAlpha * (most - sourceAlpha);
    const std::uint64_t alpha = sourceAlpha * most + left;
    for (int c = 0; c < 3; ++c) {
        // Even with 16-bit samples each product stays below 2^48, well within 64 bits.
        const std::uint64_t sum = pixel[c] * sourceAlpha * most + canvas[c] * left;
        canvas[c] = static_cast<Sample>((sum + alpha / 2) / alpha);
    }
    canvas[3] = static_cast<Sample>((alpha + most / 2) / most);
}

template <typename Sample>
void BlendRowOver(std::uint8_t* canvas, const std::uint8_t* pixels, std::uint32_t width, std::uint64_t most) {
    for (std::uint32_t x = 0; x < width; ++x) {
        // Pixels go through local arrays because the byte pointers need not be aligned for 16-bit
        // samples.
        Sample target[4];
        Sample source[4];
        std::memcpy(target, canvas + x * sizeof target, sizeof target);
        std::memcpy(source, pixels + x * sizeof source, sizeof source);
        BlendOver(target, source, most);
        std::memcpy(canvas + x * sizeof target, target, sizeof target);
    }
}

}  // namespace

// The inversion on entry undoes the one on return, so passing one call's result as crc continues
// the sum as if the bytes had been contiguous.
std::uint32_t PngCrc(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
    std::uint32_t c = crc ^ 0xffffffffu;
    for (std::size_t i = 0; i < count; ++i) c = kCrcTable.entries[(c ^ bytes[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift; as a promoted int, a top byte of 128 or more would
    // shift into the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

void PutBigEndian32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

// Compares exactly four bytes, as a type inside a chunk has no terminator.
bool IsChunkType(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Makes two passes: the first checks each chunk up to IEND and counts fcTLs, the second applies
// the ordering rules and fills the frames. frameCount is set only on success.
bool WalkApngChunks(const std::uint8_t* chunks, std::size_t count, std::uint32_t width, std::uint32_t height,
                    ApngAnimation* animation, const char** reason) {
    // First the frames are counted, so that they take no more room than the file holds fcTLs.
    std::int32_t controls = 0;
    Chunk chunk{};
    for (std::size_t at = 0; at < count;) {
        if (!NextChunk(chunks, count, &at, &chunk, reason)) return false;
        if (IsChunkType(chunk.type, "fcTL")) ++controls;
        if (IsChunkType(chunk.type, "IEND")) break;
        if (controls == INT32_MAX) return Refuse(reason, "its animation has too many frames");
    }
    if (controls == 0) return Refuse(reason, "its animation has no frames");
    // Zeroed memory matters: defaultImage and dataBytes are only ever set or added to from here.
    // Later refusals return without freeing the array, so releasing it falls to the caller.
    animation->frames = static_cast<ApngFrame*>(std::calloc(static_cast<std::size_t>(controls), sizeof(ApngFrame)));
    // A null reason tells running out of memory apart from a malformed file.
    if (animation->frames == nullptr) return Refuse(reason, nullptr);
    bool control = false;
    std::uint32_t claimed = 0;
    std::uint32_t sequence = 0;
    bool idat = false;
    std::int32_t frames = 0;
    ApngFrame* frame = nullptr;
    bool framed = false;  // the current frame has its data
    for (std::size_t at = 0; at < count;) {
        const std::size_t start = at;
        // The result can be ignored because the first pass accepted these same bytes up to the
        // same IEND.
        NextChunk(chunks, count, &at, &chunk, reason);
        if (IsChunkType(chunk.type, "IEND")) break;
        if (IsChunkType(chunk.type, "acTL")) {
            if (control || idat || chunk.length != 8) return Refuse(reason, "its animation control chunk is malformed");
            control = true;
            claimed = BigEndian32(chunk.payload);
            // Dropping the top bit keeps the play count from turning negative.
            animation->plays = static_cast<std::int32_t>(BigEndian32(chunk.payload + 4) & 0x7fffffff);
        } else if (IsChunkType(chunk.type, "fcTL") || IsChunkType(chunk.type, "fdAT")) {
            // fcTL and fdAT share one counter from 0, so a valid run is fcTL 0, IDAT, fcTL 1, fdAT
            // 2, fdAT 3, fcTL 4. The length test comes first so that four bytes exist to read.
            if (chunk.length < 4 || BigEndian32(chunk.payload) != sequence++)
                return Refuse(reason, "its animation chunks are out of sequence");
            if (IsChunkType(chunk.type, "fcTL")) {
                if (chunk.length != 26) return Refuse(reason, "a frame control chunk of its animation is malformed");
                if (frame != nullptr && !framed) return Refuse(reason, "a frame of its animation holds no data");
                frame = &animation->frames[frames++];
                if (!ReadFctl(chunk, width, height, frame, reason)) return false;
                framed = false;
                // An fcTL ahead of the IDAT makes the default image the first frame, which must
                // then fill the canvas. With no such fcTL, the IDAT picture is not part of the
                // animation.
                if (!idat) {
                    if (frames != 1 || frame->x != 0 || frame->y != 0 || frame->width != width ||
                        frame->height != height)
                        return Refuse(reason, "the first frame of its animation does not cover the picture");
                    frame->defaultImage = true;
                }
            } else {
                if (frame == nullptr || frame->defaultImage || !idat)
                    return Refuse(reason, "frame data of its animation comes before its frame control chunk");
                // Records the offset of the chunk's length field, where EachApngData begins, and
                // only for the frame's first fdAT.
                if (!framed) frame->dataAt = start;
                // The four bytes taken off are the sequence number, which is not image data.
                frame->dataBytes += chunk.length - 4;
                framed = true;
            }
        } else if (IsChunkType(chunk.type, "IDAT")) {
            if (frame != nullptr && !frame->defaultImage)
                return Refuse(reason, "its picture data comes after a frame control chunk");
            idat = true;
            if (frame != nullptr) framed = true;
        }
    }
    if (frame != nullptr && !framed) return Refuse(reason, "a frame of its animation holds no data");
    if (!control || claimed != static_cast<std::uint32_t>(frames))
        return Refuse(reason, "its animation control chunk counts frames it does not hold");
    // A first frame that restores what was before it restores the empty canvas.
    if (animation->frames[0].dispose == kApngDisposePrevious) animation->frames[0].dispose = kApngDisposeBackground;
    animation->frameCount = frames;
    return true;
}

// Steps from chunk to chunk, passing over other types, until dataBytes have been handed on. A
// default image has dataBytes 0, so take is not called for it.
void EachApngData(const std::uint8_t* chunks, const ApngFrame& frame,
                  void (*take)(void* context, const std::uint8_t* bytes, std::size_t count), void* context) {
    std::size_t left = frame.dataBytes;
    for (std::size_t at = frame.dataAt; left > 0;) {
        const std::uint32_t length = BigEndian32(chunks + at);
        if (IsChunkType(chunks + at + 4, "fdAT")) {
            // Skips the 8-byte header and the 4-byte sequence number.
            take(context, chunks + at + 12, length - 4);
            left -= length - 4;
        }
        at += 12 + static_cast<std::size_t>(length);
    }
}

void ComposeApngFrame(std::uint8_t* canvas, std::size_t canvasRowBytes, const std::uint8_t* pixels,
                      const ApngFrame& frame, int sampleBytes) {
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4 * sampleBytes;
    for (std::uint32_t row = 0; row < frame.height; ++row) {
        std::uint8_t* target =
            canvas + (frame.y + row) * canvasRowBytes + static_cast<std::size_t>(frame.x) * 4 * sampleBytes;
        const std::uint8_t* source = pixels + row * rowBytes;
        if (frame.blend == kApngBlendSource) {
            // Source blending replaces alpha as well as colour, so clear pixels overwrite what was
            // there.
            std::memcpy(target, source, rowBytes);
        } else if (sampleBytes == 1) {
            BlendRowOver<std::uint8_t>(target, source, frame.width, 255);
        } else {
            BlendRowOver<std::uint16_t>(target, source, frame.width, 65535);
        }
    }
}

// The copy uses the canvas's own offsets and row size. To undo a frame, its rectangle has to be
// saved before ComposeApngFrame draws over it.
void CopyApngRectangle(std::uint8_t* canvas, std::uint8_t* copy, std::size_t canvasRowBytes, const ApngFrame& frame,
                       int sampleBytes, bool save) {
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4 * sampleBytes;
    for (std::uint32_t row = 0; row < frame.height; ++row) {
        const std::size_t at = (frame.y + row) * canvasRowBytes + static_cast<std::size_t>(frame.x) * 4 * sampleBytes;
        if (copy == nullptr) {
            // Zero in all four samples is transparent black; save has no effect here.
            std::memset(canvas + at, 0, rowBytes);
        } else if (save) {
            std::memcpy(copy + at, canvas + at, rowBytes);
        } else {
            std::memcpy(canvas + at, copy + at, rowBytes);
        }
    }
}

// count must fit the 32-bit length field.
void MakePngChunk(std::uint8_t* out, const char* type, const std::uint8_t* payload, std::size_t count) {
    PutBigEndian32(out, static_cast<std::uint32_t>(count));
    std::memcpy(out + 4, type, 4);
    // An empty chunk may pass a null payload, which memcpy must not be given even for zero bytes.
    if (count > 0) std::memcpy(out + 8, payload, count);
    // Computed over out itself, so the type and payload have to be in place first.
    PutBigEndian32(out + 8 + count, PngCrc(out + 4, count + 4));
}

void MakeActl(std::uint8_t out[8], std::uint32_t frames, std::uint32_t plays) {
    PutBigEndian32(out, frames);
    PutBigEndian32(out + 4, plays);
}

void MakeFctl(std::uint8_t out[26], std::uint32_t sequence, std::uint32_t width, std::uint32_t height,
              std::int32_t delayMs) {
    // Leaves the x and y offsets at 0, as a full-canvas frame needs.
    std::memset(out, 0, 26);
    PutBigEndian32(out, sequence);
    PutBigEndian32(out + 4, width);
    PutBigEndian32(out + 8, height);
    // Milliseconds where they fit 16 bits, else hundredths, else whole seconds.
    std::uint32_t ms = delayMs > 0 ? static_cast<std::uint32_t>(delayMs) : 0;
    std::uint32_t denominator = 1000;
    // 70000 ms becomes 7000 hundredths. 700000 ms gives 70000 hundredths, still too many, and so
    // becomes 700 whole seconds. Each step rounds to nearest.
    if (ms > 65535) {
        ms = (ms + 5) / 10;
        denominator = 100;
    }
    if (ms > 65535) {
        ms = (ms + 50) / 100;
        denominator = 1;
        // Longer delays are held at 65535 seconds, as the field has only 16 bits.
        if (ms > 65535) ms = 65535;
    }
    out[20] = static_cast<std::uint8_t>(ms >> 8);
    out[21] = static_cast<std::uint8_t>(ms);
    out[22] = static_cast<std::uint8_t>(denominator >> 8);
    out[23] = static_cast<std::uint8_t>(denominator);
    out[24] = kApngDisposeNone;
    out[25] = kApngBlendSource;
}
