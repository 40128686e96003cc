// SPDX-License-Identifier: MIT
#include "metadata.h"

#include <cstring>

#include "exif_orientation.h"

namespace {

// ---- EXIF

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 12;
// More entries than any camera writes in one directory; the rest of a longer one is left out.
constexpr int kMostEntries = 256;
// An entry whose value this command makes rather than copies: a directory's offset, the orientation.
constexpr std::uint32_t kMadeHere = 0xffffffffu;

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xa005;

constexpr std::uint16_t kShortType = 3;
constexpr std::uint16_t kLongType = 4;
constexpr std::uint16_t kIfdType = 13;

void PutUnsigned(std::uint8_t* at, int width, std::uint32_t value, bool bigEndian) {
    for (int i = 0; i < width; ++i) at[bigEndian ? width - 1 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Bytes a value of the type takes; 0 for a type this reader does not know.
std::uint32_t TypeBytes(std::uint32_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
        case kIfdType:
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
            return 8;
        default:
            return 0;
    }
}

// Tags never kept: those that point at data elsewhere in the file (strips, tiles, the JPEG
// thumbnail, sub-images, other directories, Microsoft's offset schema), which the output does not
// carry, and blocks that may hold pictures or are kept apart (maker note, XMP, IPTC, Photoshop's
// resources, the ICC profile, DNG's private data, padding).
bool Refused(std::uint16_t tag) {
    constexpr std::uint16_t kRefused[] = {
        0x0111, 0x0117, 0x0144, 0x0145, 0x014a, 0x0190, 0x0201,       0x0202,      0x02bc,          0x83bb,
        0x8649, 0x8773, 0x927c, 0xc634, 0xea1c, 0xea1d, kExifPointer, kGpsPointer, kInteropPointer, kOrientationTag};
    for (const std::uint16_t refused : kRefused)
        if (tag == refused) return true;
    return false;
}

// Bytes of no given form (BYTE, SBYTE, UNDEFINED) may hold anything, a picture among them: they
// are kept only for the tags known to hold versions, codes, patterns and text.
bool OpaqueKept(std::uint16_t tag) {
    constexpr std::uint16_t kKept[] = {
        0x9000, 0xa000, 0x9101, 0x9286, 0xa300, 0xa301, 0xa302, 0x8828, 0xa20c, 0xa40b,  // Exif IFD
        0x0000, 0x0005, 0x001b, 0x001c,                                                  // GPS IFD
        0x0002,                                                                          // Interop IFD
        0x9c9b, 0x9c9c, 0x9c9d, 0x9c9e, 0x9c9f,                                          // Windows' text
    };
    for (const std::uint16_t kept : kKept)
        if (tag == kept) return true;
    return false;
}

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t values;
    std::uint32_t from;   // where the value's bytes are in the input, or kMadeHere
    std::uint32_t bytes;  // of the value
    std::uint32_t made;   // the value of one made here
};

struct Directory {
    Entry entries[kMostEntries];
    int count;
};

enum class DirectoryKind { kIfd0, kExif, kGps, kInterop };

void Add(Directory* directory, const Entry& entry) {
    if (directory->count < kMostEntries) directory->entries[directory->count++] = entry;
}

// The pointer to another directory an entry of IFD0 or the Exif IFD is, if it is one.
bool PointerTo(DirectoryKind kind, std::uint16_t tag, DirectoryKind* to) {
    if (kind == DirectoryKind::kIfd0 && tag == kExifPointer)
        *to = DirectoryKind::kExif;
    else if (kind == DirectoryKind::kIfd0 && tag == kGpsPointer)
        *to = DirectoryKind::kGps;
    else if (kind == DirectoryKind::kExif && tag == kInteropPointer)
        *to = DirectoryKind::kInterop;
    else
        return false;
    return true;
}

// Reads the directory at offset, keeping its sound entries that may be kept; the offsets of the
// directories it points to go into pointers (0 for none), indexed by DirectoryKind. A table that
// runs past the end gives nothing: its entries are not sound.
void ReadDirectory(const TiffReader& tiff, std::uint32_t offset, DirectoryKind kind, Directory* directory,
                   std::uint32_t pointers[4]) {
    directory->count = 0;
    std::uint32_t entries = 0;
    if (!ReadUnsigned(tiff, offset, 2, &entries)) return;
    const std::size_t first = static_cast<std::size_t>(offset) + 2;
    if (tiff.count - first < entries * kEntryBytes) return;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t at = first + i * kEntryBytes;
        std::uint32_t tag = 0;
        std::uint32_t type = 0;
        std::uint32_t values = 0;
        std::uint32_t field = 0;
        ReadUnsigned(tiff, at, 2, &tag);
        ReadUnsigned(tiff, at + 2, 2, &type);
        ReadUnsigned(tiff, at + 4, 4, &values);
        ReadUnsigned(tiff, at + 8, 4, &field);
        const std::uint32_t size = TypeBytes(type);
        // The count is bounded by the structure before it is multiplied.
        if (size == 0 || values == 0 || values > tiff.count / size) continue;
        const std::uint32_t bytes = values * size;
        // A value that cannot fit the output is left out; the sum of those kept stays small.
        if (bytes > kMostExifBytes) continue;
        const std::size_t from = bytes <= 4 ? at + 8 : field;
        if (from > tiff.count || tiff.count - from < bytes) continue;
        DirectoryKind to;
        if (PointerTo(kind, static_cast<std::uint16_t>(tag), &to)) {
            if ((type == kLongType || type == kIfdType) && values == 1) pointers[static_cast<int>(to)] = field;
            continue;
        }
        if (Refused(static_cast<std::uint16_t>(tag)) || type == kIfdType) continue;
        if (size == 1 && type != 2 && !OpaqueKept(static_cast<std::uint16_t>(tag))) continue;
        Add(directory, {static_cast<std::uint16_t>(tag), static_cast<std::uint16_t>(type), values,
                        static_cast<std::uint32_t>(from), bytes, 0});
    }
}

// Whether IFD0 holds a sound orientation of 1, which ExifOrientation cannot tell from none.
bool HoldsOrientationOne(const TiffReader& tiff, std::uint32_t offset) {
    std::uint32_t entries = 0;
    if (!ReadUnsigned(tiff, offset, 2, &entries)) return false;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t at = static_cast<std::size_t>(offset) + 2 + i * kEntryBytes;
        std::uint32_t tag = 0;
        std::uint32_t type = 0;
        std::uint32_t values = 0;
        std::uint32_t value = 0;
        if (!ReadUnsigned(tiff, at, 2, &tag) || !ReadUnsigned(tiff, at + 2, 2, &type) ||
            !ReadUnsigned(tiff, at + 4, 4, &values) || !ReadUnsigned(tiff, at + 8, 2, &value))
            return false;
        if (tag == kOrientationTag) return type == kShortType && values == 1 && value == 1;
    }
    return false;
}

// In tag order, as readers expect; of a tag given twice, the first.
void SortDirectory(Directory* directory) {
    Entry* entries = directory->entries;
    for (int i = 1; i < directory->count; ++i) {
        const Entry entry = entries[i];
        int j = i;
        for (; j > 0 && entries[j - 1].tag > entry.tag; --j) entries[j] = entries[j - 1];
        entries[j] = entry;
    }
    int kept = 0;
    for (int i = 0; i < directory->count; ++i)
        if (kept == 0 || entries[kept - 1].tag != entries[i].tag) entries[kept++] = entries[i];
    directory->count = kept;
}

// The bytes a directory takes with its values, each value on an even offset.
std::size_t DirectoryBytes(const Directory& directory) {
    std::size_t bytes = 2 + directory.count * kEntryBytes + 4;
    for (int i = 0; i < directory.count; ++i)
        if (directory.entries[i].bytes > 4) bytes += (directory.entries[i].bytes + 1) & ~std::size_t{1};
    return bytes;
}

// Writes the directory at offset in out, its values after it; returns the offset after them.
std::size_t WriteDirectory(const TiffReader& tiff, const Directory& directory, std::size_t offset, std::uint8_t* out) {
    const bool big = tiff.bigEndian;
    PutUnsigned(out + offset, 2, static_cast<std::uint32_t>(directory.count), big);
    std::size_t values = offset + 2 + directory.count * kEntryBytes + 4;
    for (int i = 0; i < directory.count; ++i) {
        const Entry& entry = directory.entries[i];
        std::uint8_t* at = out + offset + 2 + i * kEntryBytes;
        PutUnsigned(at, 2, entry.tag, big);
        PutUnsigned(at + 2, 2, entry.type, big);
        PutUnsigned(at + 4, 4, entry.values, big);
        std::memset(at + 8, 0, 4);
        if (entry.from == kMadeHere) {
            PutUnsigned(at + 8, entry.type == kShortType ? 2 : 4, entry.made, big);
        } else if (entry.bytes <= 4) {
            std::memcpy(at + 8, tiff.bytes + entry.from, entry.bytes);
        } else {
            PutUnsigned(at + 8, 4, static_cast<std::uint32_t>(values), big);
            std::memcpy(out + values, tiff.bytes + entry.from, entry.bytes);
            if (entry.bytes % 2 != 0) out[values + entry.bytes] = 0;
            values += (entry.bytes + 1) & ~std::size_t{1};
        }
    }
    PutUnsigned(out + offset + 2 + directory.count * kEntryBytes, 4, 0, big);
    return values;
}

// The directories kept, IFD0 first, in the order they are written.
struct ExifLayout {
    Directory directories[4];
};

}  // namespace

std::size_t RewriteExif(const std::uint8_t* tiff, std::size_t count, MetadataKept kept, std::uint8_t* out) {
    if (kept == MetadataKept::kNone || tiff == nullptr || count < kHeaderBytes) return 0;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    const bool big = tiff[0] == 'M' && tiff[1] == 'M';
    if (!little && !big) return 0;
    const TiffReader input{tiff, count, big};
    std::uint32_t magic = 0;
    std::uint32_t first = 0;
    if (!ReadUnsigned(input, 2, 2, &magic) || magic != 42 || !ReadUnsigned(input, 4, 4, &first)) return 0;
    const int orientation = ExifOrientation(tiff, count);
    const bool hasOrientation = orientation != 1 || HoldsOrientationOne(input, first);

    ExifLayout layout;
    Directory* directories = layout.directories;
    for (Directory& directory : layout.directories) directory.count = 0;
    std::uint32_t pointers[4] = {};
    if (kept == MetadataKept::kAll) {
        ReadDirectory(input, first, DirectoryKind::kIfd0, &directories[0], pointers);
        // Each is read only from the one directory that may point to it: no loop can form.
        const DirectoryKind kinds[] = {DirectoryKind::kExif, DirectoryKind::kInterop, DirectoryKind::kGps};
        for (const DirectoryKind kind : kinds) {
            const int index = static_cast<int>(kind);
            if (pointers[index] != 0) ReadDirectory(input, pointers[index], kind, &directories[index], pointers);
        }
    }
    if (hasOrientation)
        Add(&directories[0], {kOrientationTag, kShortType, 1, kMadeHere, 2, static_cast<std::uint32_t>(orientation)});
    // The pointers, their offsets filled in once the sizes are known.
    Directory& exif = directories[static_cast<int>(DirectoryKind::kExif)];
    Directory& gps = directories[static_cast<int>(DirectoryKind::kGps)];
    Directory& interop = directories[static_cast<int>(DirectoryKind::kInterop)];
    if (interop.count > 0) Add(&exif, {kInteropPointer, kLongType, 1, kMadeHere, 4, 0});
    if (exif.count > 0) Add(&directories[0], {kExifPointer, kLongType, 1, kMadeHere, 4, 0});
    if (gps.count > 0) Add(&directories[0], {kGpsPointer, kLongType, 1, kMadeHere, 4, 0});
    for (Directory& directory : layout.directories) SortDirectory(&directory);
    if (directories[0].count == 0) return 0;

    // IFD0, the Exif IFD, the Interop IFD, the GPS IFD.
    const int order[] = {0, static_cast<int>(DirectoryKind::kExif), static_cast<int>(DirectoryKind::kInterop),
                         static_cast<int>(DirectoryKind::kGps)};
    std::size_t offsets[4] = {};
    std::size_t end = kHeaderBytes;
    for (const int index : order) {
        if (directories[index].count == 0) continue;
        offsets[index] = end;
        end += DirectoryBytes(directories[index]);
    }
    // What does not fit one marker falls back to what is needed to show the picture.
    if (end > kMostExifBytes) return RewriteExif(tiff, count, MetadataKept::kSafe, out);
    const auto fill = [&](Directory* directory, std::uint16_t tag, DirectoryKind to) {
        for (int i = 0; i < directory->count; ++i)
            if (directory->entries[i].tag == tag)
                directory->entries[i].made = static_cast<std::uint32_t>(offsets[static_cast<int>(to)]);
    };
    fill(&directories[0], kExifPointer, DirectoryKind::kExif);
    fill(&directories[0], kGpsPointer, DirectoryKind::kGps);
    fill(&exif, kInteropPointer, DirectoryKind::kInterop);

    out[0] = out[1] = big ? 'M' : 'I';
    PutUnsigned(out + 2, 2, 42, big);
    PutUnsigned(out + 4, 4, kHeaderBytes, big);
    for (const int index : order)
        if (directories[index].count > 0) WriteDirectory(input, directories[index], offsets[index], out);
    return end;
}

namespace {

// ---- XMP

struct Span {
    const std::uint8_t* bytes;
    std::size_t count;
};

bool SameText(Span span, const char* text) {
    return span.count == std::strlen(text) && std::memcmp(span.bytes, text, span.count) == 0;
}

// Namespaces whose properties hold pictures or point at data the output does not carry; a null
// name stands for every property of the namespace.
struct Refusal {
    const char* uri;
    const char* name;
};

constexpr Refusal kRefusedProperties[] = {
    {"http://ns.adobe.com/xap/1.0/", "Thumbnails"},
    {"http://ns.adobe.com/xap/1.0/g/img/", nullptr},
    // Points at Extended XMP, which is never kept.
    {"http://ns.adobe.com/xmp/note/", "HasExtendedXMP"},
    // A second picture, a depth map, and the pictures and videos stored after the image.
    {"http://ns.google.com/photos/1.0/image/", nullptr},
    {"http://ns.google.com/photos/1.0/depthmap/", nullptr},
    {"http://ns.google.com/photos/1.0/container/", nullptr},
    {"http://ns.google.com/photos/1.0/container/item/", nullptr},
    {"http://ns.google.com/photos/1.0/camera/", nullptr},
};
constexpr int kRefusalCount = sizeof kRefusedProperties / sizeof kRefusedProperties[0];

// The prefixes the packet binds to refused namespaces.
constexpr int kMostBindings = 32;
struct Bindings {
    Span prefixes[kMostBindings];
    int refusals[kMostBindings];
    int count;
    bool overflowed;
};

// A value that is base64 of a picture's size: this many characters of its alphabet, with nothing
// but line breaks (as characters or entities) between them. Names and descriptions hold spaces.
constexpr std::size_t kEncodedRun = 256;

bool LooksEncoded(Span value) {
    std::size_t letters = 0;
    for (std::size_t i = 0; i < value.count; ++i) {
        const std::uint8_t c = value.bytes[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=') {
            ++letters;
        } else if (c == '&') {
            // An entity: &#xA; and the like.
            while (i < value.count && value.bytes[i] != ';') ++i;
        } else if (c != '\n' && c != '\r' && c != '\t') {
            return false;
        }
    }
    return letters >= kEncodedRun;
}

bool IsSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameByte(std::uint8_t c) {
    return !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '<' && c != '"' && c != '\'';
}

bool Refuses(const Bindings& bindings, Span name) {
    const auto* colon = static_cast<const std::uint8_t*>(std::memchr(name.bytes, ':', name.count));
    if (colon == nullptr) return false;
    const Span prefix{name.bytes, static_cast<std::size_t>(colon - name.bytes)};
    const Span local{colon + 1, name.count - prefix.count - 1};
    for (int i = 0; i < bindings.count; ++i) {
        if (bindings.prefixes[i].count != prefix.count ||
            std::memcmp(bindings.prefixes[i].bytes, prefix.bytes, prefix.count) != 0)
            continue;
        const char* refusedName = kRefusedProperties[bindings.refusals[i]].name;
        if (refusedName == nullptr || SameText(local, refusedName)) return true;
    }
    return false;
}

void Bind(Bindings* bindings, Span name, Span value) {
    constexpr char kXmlns[] = "xmlns:";
    constexpr std::size_t kXmlnsBytes = sizeof kXmlns - 1;
    if (name.count <= kXmlnsBytes || std::memcmp(name.bytes, kXmlns, kXmlnsBytes) != 0) return;
    for (int i = 0; i < kRefusalCount; ++i) {
        if (!SameText(value, kRefusedProperties[i].uri)) continue;
        if (bindings->count == kMostBindings) {
            bindings->overflowed = true;
            return;
        }
        bindings->prefixes[bindings->count] = {name.bytes + kXmlnsBytes, name.count - kXmlnsBytes};
        bindings->refusals[bindings->count++] = i;
    }
}

// How deep elements may nest.
constexpr int kMostDepth = 256;

// Where an element's start tag began in the output, and whether the element is left out.
struct Open {
    Span name;
    std::size_t outAt;
    bool refused;
};

struct XmpScan {
    const std::uint8_t* in;
    std::size_t count;
    std::size_t at;
    Bindings* bindings;
    std::uint8_t* out;  // null while the bindings are gathered
    std::size_t written;
    Open open[kMostDepth];
    int depth;
};

void Emit(XmpScan* scan, std::size_t from, std::size_t to) {
    if (scan->out == nullptr) return;
    std::memcpy(scan->out + scan->written, scan->in + from, to - from);
    scan->written += to - from;
}

// Moves at past the first text after it; false if it does not come.
bool SkipPast(XmpScan* scan, const char* text) {
    const std::size_t length = std::strlen(text);
    for (std::size_t i = scan->at; i + length <= scan->count; ++i) {
        if (std::memcmp(scan->in + i, text, length) == 0) {
            scan->at = i + length;
            return true;
        }
    }
    return false;
}

bool StartsHere(const XmpScan& scan, const char* text) {
    const std::size_t length = std::strlen(text);
    return scan.count - scan.at >= length && std::memcmp(scan.in + scan.at, text, length) == 0;
}

// Text, or a CDATA section's: a long run of base64 leaves out the element that holds it.
void TextSeen(XmpScan* scan, Span text) {
    if (scan->depth > 0 && LooksEncoded(text)) scan->open[scan->depth - 1].refused = true;
}

bool ScanStartTag(XmpScan* scan) {
    const std::size_t start = scan->at;
    ++scan->at;
    const std::size_t nameAt = scan->at;
    while (scan->at < scan->count && IsNameByte(scan->in[scan->at])) ++scan->at;
    const Span name{scan->in + nameAt, scan->at - nameAt};
    if (name.count == 0) return false;
    const std::size_t outAt = scan->written;
    Emit(scan, start, scan->at);
    for (;;) {
        const std::size_t gap = scan->at;
        while (scan->at < scan->count && IsSpace(scan->in[scan->at])) ++scan->at;
        if (scan->at == scan->count) return false;
        const std::uint8_t c = scan->in[scan->at];
        if (c == '>' || c == '/') {
            const bool empty = c == '/';
            if (empty && !(scan->count - scan->at >= 2 && scan->in[scan->at + 1] == '>')) return false;
            scan->at += empty ? 2 : 1;
            Emit(scan, gap, scan->at);
            const bool refused = Refuses(*scan->bindings, name);
            if (empty) {
                if (refused) scan->written = outAt;
                return true;
            }
            if (scan->depth == kMostDepth) return false;
            scan->open[scan->depth++] = {name, outAt, refused};
            return true;
        }
        // An attribute: its name, =, and a quoted value holding no <.
        const std::size_t attributeAt = scan->at;
        while (scan->at < scan->count && IsNameByte(scan->in[scan->at])) ++scan->at;
        const Span attribute{scan->in + attributeAt, scan->at - attributeAt};
        while (scan->at < scan->count && IsSpace(scan->in[scan->at])) ++scan->at;
        if (attribute.count == 0 || scan->at == scan->count || scan->in[scan->at] != '=') return false;
        ++scan->at;
        while (scan->at < scan->count && IsSpace(scan->in[scan->at])) ++scan->at;
        if (scan->at == scan->count || (scan->in[scan->at] != '"' && scan->in[scan->at] != '\'')) return false;
        const std::uint8_t quote = scan->in[scan->at++];
        const std::size_t valueAt = scan->at;
        while (scan->at < scan->count && scan->in[scan->at] != quote && scan->in[scan->at] != '<') ++scan->at;
        if (scan->at == scan->count || scan->in[scan->at] != quote) return false;
        const Span value{scan->in + valueAt, scan->at - valueAt};
        ++scan->at;
        if (scan->out == nullptr) {
            Bind(scan->bindings, attribute, value);
        } else if (!Refuses(*scan->bindings, attribute) && !LooksEncoded(value)) {
            Emit(scan, gap, scan->at);
        }
    }
}

bool ScanEndTag(XmpScan* scan) {
    const std::size_t start = scan->at;
    scan->at += 2;
    const std::size_t nameAt = scan->at;
    while (scan->at < scan->count && IsNameByte(scan->in[scan->at])) ++scan->at;
    const Span name{scan->in + nameAt, scan->at - nameAt};
    while (scan->at < scan->count && IsSpace(scan->in[scan->at])) ++scan->at;
    if (scan->at == scan->count || scan->in[scan->at] != '>' || scan->depth == 0) return false;
    ++scan->at;
    const Open& open = scan->open[--scan->depth];
    if (open.name.count != name.count || std::memcmp(open.name.bytes, name.bytes, name.count) != 0) return false;
    Emit(scan, start, scan->at);
    if (open.refused) scan->written = open.outAt;
    return true;
}

// One pass over the packet: false where it is not XML this reader follows.
bool ScanXmp(XmpScan* scan) {
    while (scan->at < scan->count) {
        const std::size_t start = scan->at;
        if (scan->in[scan->at] != '<') {
            while (scan->at < scan->count && scan->in[scan->at] != '<') ++scan->at;
            TextSeen(scan, {scan->in + start, scan->at - start});
            Emit(scan, start, scan->at);
            continue;
        }
        bool sound = true;
        if (StartsHere(*scan, "<?")) {
            sound = SkipPast(scan, "?>");
        } else if (StartsHere(*scan, "<!--")) {
            sound = SkipPast(scan, "-->");
        } else if (StartsHere(*scan, "<![CDATA[")) {
            sound = SkipPast(scan, "]]>");
            if (sound) TextSeen(scan, {scan->in + start + 9, scan->at - start - 12});
        } else if (StartsHere(*scan, "</")) {
            if (!ScanEndTag(scan)) return false;
            continue;
        } else if (StartsHere(*scan, "<!")) {
            return false;  // a document type, which no packet has
        } else {
            if (!ScanStartTag(scan)) return false;
            continue;
        }
        if (!sound) return false;
        Emit(scan, start, scan->at);
    }
    return scan->depth == 0;
}

}  // namespace

std::size_t FilterXmp(const std::uint8_t* xmp, std::size_t count, std::uint8_t* out) {
    if (xmp == nullptr || count == 0) return 0;
    Bindings bindings{};
    XmpScan scan;
    scan.in = xmp;
    scan.count = count;
    scan.at = 0;
    scan.bindings = &bindings;
    scan.out = nullptr;
    scan.written = 0;
    scan.depth = 0;
    if (!ScanXmp(&scan) || bindings.overflowed) return 0;
    scan.at = 0;
    scan.out = out;
    scan.depth = 0;
    if (!ScanXmp(&scan)) return 0;
    return scan.written;
}

namespace {

// ---- Photoshop's resources and IPTC

std::uint32_t BigEndian(const std::uint8_t* bytes, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

constexpr std::uint16_t kIptcResource = 0x0404;

bool RefusedResource(std::uint32_t id) {
    constexpr std::uint16_t kRefused[] = {0x0409, 0x040c, 0x040f, 0x0422, 0x0423, 0x0424, 0x0425};
    for (const std::uint16_t refused : kRefused)
        if (id == refused) return true;
    return false;
}

// The IPTC datasets of records 1 and 2 but the preview (2:200 to 2:202), into out; 0 when none
// is kept or the datasets are not sound.
std::size_t FilterIptc(const std::uint8_t* iptc, std::size_t count, std::uint8_t* out) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < count;) {
        // Padding after the last dataset.
        if (iptc[at] == 0) {
            ++at;
            continue;
        }
        if (iptc[at] != 0x1c || count - at < 5) return 0;
        const std::uint8_t record = iptc[at + 1];
        const std::uint8_t dataset = iptc[at + 2];
        std::uint32_t length = BigEndian(iptc + at + 3, 2);
        std::size_t header = 5;
        if ((length & 0x8000) != 0) {
            // An extended length: the next so many bytes give it.
            const std::uint32_t width = length & 0x7fff;
            if (width == 0 || width > 4 || count - at - 5 < width) return 0;
            length = BigEndian(iptc + at + 5, static_cast<int>(width));
            header += width;
        }
        if (count - at - header < length) return 0;
        const bool kept = (record == 1 || record == 2) && !(record == 2 && dataset >= 200 && dataset <= 202);
        if (kept) {
            std::memcpy(out + written, iptc + at, header + length);
            written += header + length;
        }
        at += header + length;
    }
    return written;
}

}  // namespace

std::size_t FilterPhotoshop(const std::uint8_t* resources, std::size_t count, std::uint8_t* out) {
    std::size_t written = 0;
    bool any = false;
    for (std::size_t at = 0; at < count;) {
        if (count - at < 7 || std::memcmp(resources + at, "8BIM", 4) != 0) return 0;
        const std::uint32_t id = BigEndian(resources + at + 4, 2);
        // A Pascal string, padded to an even length with its length byte.
        const std::size_t nameBytes = (static_cast<std::size_t>(resources[at + 6]) + 2) & ~std::size_t{1};
        if (count - at - 6 < nameBytes + 4) return 0;
        const std::size_t sizeAt = at + 6 + nameBytes;
        const std::uint32_t size = BigEndian(resources + sizeAt, 4);
        const std::size_t dataAt = sizeAt + 4;
        if (count - dataAt < size) return 0;
        // The last resource's padding byte is at times left off.
        const std::size_t padded = size + (size % 2 != 0 && count - dataAt > size ? 1 : 0);
        const std::size_t next = dataAt + padded;
        if (!RefusedResource(id)) {
            const std::size_t headerBytes = dataAt - at;
            std::memcpy(out + written, resources + at, headerBytes);
            std::size_t kept = size;
            if (id == kIptcResource) {
                kept = FilterIptc(resources + dataAt, size, out + written + headerBytes);
            } else {
                std::memcpy(out + written + headerBytes, resources + dataAt, size);
            }
            if (kept > 0) {
                PutUnsigned(out + written + headerBytes - 4, 4, static_cast<std::uint32_t>(kept), true);
                written += headerBytes + kept;
                if (kept % 2 != 0) out[written++] = 0;
                any = true;
            }
        }
        at = next;
    }
    return any ? written : 0;
}

bool KeepsPngText(const char* keyword, MetadataKept kept) {
    constexpr char kRawProfile[] = "Raw profile type ";
    if (kept != MetadataKept::kAll) return false;
    return std::strncmp(keyword, kRawProfile, sizeof kRawProfile - 1) != 0;
}
