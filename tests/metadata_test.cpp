// SPDX-License-Identifier: MIT
// What of an input's metadata reaches the output: the EXIF written anew, read back by its own
// reader and by exiftool, over hostile structures too; the XMP and Photoshop filters; and the
// command over every carrier of an embedded picture, in every format pair, whole and with a
// region, by default, with --keep-metadata and with --strip. exiftool reads what each output
// carries; the thumbnail's own bytes are looked for in it too.
#include "metadata.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "exif_orientation.h"
#include "picture_fixture.h"
#include "process_fixture.h"

// Builds EXIF, XMP and Photoshop structures in memory, gives them straight to RewriteExif,
// FilterXmp and FilterPhotoshop, then wraps them in small JPEG and PNG pictures and runs the
// command on those. MakeExif makes both the inputs and the expected outputs, so byte-for-byte
// comparisons hold only while its layout and RewriteExif's agree. One thumbnail is shared by all
// the builders, and its bytes are what the outputs must not hold. Tests that touch files work in a
// scratch folder of their own, and ExifTool runs a child process with this process's environment
// and turns its listing into maps that TagValue searches.
extern char** environ;

namespace {

// ---- Fixtures

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each part may be a braced list of bytes, a Text or another Joined, so a binary layout can be
// spelled out in the order it has in the file.
Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// An empty part counts as held by any file that has bytes, so a check that something is absent
// needs a part that is not empty.
bool Holds(const Bytes& file, const Bytes& part) {
    return std::search(file.begin(), file.end(), part.begin(), part.end()) != file.end();
}

// Takes three bytes at a time as one 24-bit group and writes it as four letters of six bits. The
// single byte 0x4d makes the group 0x4d0000, whose first two letters are 19 and 16, so the text is
// "TQ==".
std::string Base64(const Bytes& bytes) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // A byte missing from the last group counts as zero, and left is tested before each read
        // so that nothing past the end is touched.
        const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 | (left > 1 ? bytes[i + 1] << 8 : 0) |
                                    (left > 2 ? bytes[i + 2] : 0);
        text += kLetters[group >> 18 & 63];
        text += kLetters[group >> 12 & 63];
        text += left > 1 ? kLetters[group >> 6 & 63] : '=';
        text += left > 2 ? kLetters[group & 63] : '=';
    }
    return text;
}

// Two lower-case digits for each byte, broken into lines as a raw profile's text has them.
std::string Hex(const Bytes& bytes) {
    std::string text;
    // Room for two digits and the null that snprintf adds.
    char pair[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
        // A line is 36 bytes, or 72 digits. A last line that is full gets its line break too.
        if (i % 36 == 35) text += '\n';
    }
    return text;
}

// The embedded picture every carrier holds: a JPEG of its own, whose scan bytes near its end are
// what the outputs are searched for.
const Bytes& Thumbnail() {
    // Encoded once, on the first call, so that every carrier and every search uses the very same
    // bytes.
    static const Bytes thumbnail = [] {
        JpegFixture fixture = JpegPicture(16, 16, 3);
        // Changes the samples by the low eight bits of seven times their index, so sample 40 is
        // XORed with 280 - 256 = 24. The scan then differs from that of a plain JpegPicture of
        // this size.
        for (std::size_t i = 0; i < fixture.samples.size(); ++i) fixture.samples[i] ^= static_cast<std::uint8_t>(i * 7);
        return EncodeJpeg(fixture);
    }();
    return thumbnail;
}

// The 64 bytes before the two of the end marker. That marker closes every JPEG, so it is left out
// of what is searched for. The thumbnail must be at least 66 bytes long.
Bytes ThumbnailScan() { return Bytes(Thumbnail().end() - 66, Thumbnail().end() - 2); }

// A TIFF entry: numbers for SHORT, LONG and RATIONAL (two a value), bytes for the others.
struct TiffEntry {
    // MakeExif sorts by this, and knows the entries whose value is an offset by it.
    std::uint16_t tag;
    // The TIFF type number: 1 for BYTE, 2 for ASCII, 3 for SHORT, 4 for LONG, 5 for RATIONAL, 7
    // for UNDEFINED.
    std::uint16_t type;
    // When this is not empty it is the value, and bytes is ignored. A RATIONAL lists numerator,
    // denominator, numerator and so on.
    std::vector<std::uint32_t> numbers;
    // Written as it stands in either byte order.
    Bytes bytes;
};

// The closing null is part of the value and of its count, as TIFF wants it: "N" has a count of 2.
TiffEntry Ascii(std::uint16_t tag, const std::string& text) { return {tag, 2, {}, Text(text + '\0')}; }
TiffEntry Undefined(std::uint16_t tag, const Bytes& bytes) { return {tag, 7, {}, bytes}; }
TiffEntry Short(std::uint16_t tag, std::uint32_t value) { return {tag, 3, {value}, {}}; }
// The numbers come in pairs, so {72, 1} is the one value 72/1.
TiffEntry Rationals(std::uint16_t tag, std::vector<std::uint32_t> numbers) { return {tag, 5, numbers, {}}; }

// What MakeExif turns into a TIFF structure. The entries may be in any order, and those that point
// to other directories or to the thumbnail are not listed, since MakeExif adds them. A directory
// left empty is not written and gets no pointer.
struct ExifFixture {
    // Sets the "MM" or "II" at the start and the order of every number after it.
    bool bigEndian = true;
    std::vector<TiffEntry> ifd0, exif, gps, interop, ifd1;
    Bytes thumbnail;  // after IFD1, which points at it
};

// Writes the low width bytes of the value over bytes that must already be there, as the vector is
// not grown. 42 in two bytes is 0, 42 when big and 42, 0 when not.
void Put(Bytes* out, std::size_t at, int width, std::uint32_t value, bool big) {
    for (int i = 0; i < width; ++i)
        (*out)[at + (big ? width - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Gives the value as it is stored, and in count the number of values rather than of bytes. The
// latitude {51, 1, 30, 1, 0, 1} is 24 bytes with a count of 3. MakeExif calls it once to measure
// and once to write, and both calls must give the same size.
Bytes ValueBytes(const TiffEntry& entry, bool big, std::uint32_t* count) {
    if (entry.numbers.empty()) {
        *count = static_cast<std::uint32_t>(entry.bytes.size());
        return entry.bytes;
    }
    // A SHORT takes two bytes and the other types given as numbers take four, a RATIONAL being two
    // such numbers.
    const int width = entry.type == 3 ? 2 : 4;
    Bytes bytes(entry.numbers.size() * width);
    for (std::size_t i = 0; i < entry.numbers.size(); ++i) Put(&bytes, i * width, width, entry.numbers[i], big);
    *count = static_cast<std::uint32_t>(entry.type == 5 ? entry.numbers.size() / 2 : entry.numbers.size());
    return bytes;
}

// The directories in the order IFD0, Exif, Interop, GPS, IFD1, each with its values after it, the
// pointers between them made here.
Bytes MakeExif(ExifFixture fixture) {
    // Works in two passes: the first sorts the entries and settles where each directory goes, the
    // second writes them, as an offset can be written only once the whole layout is known. The
    // fixture is a copy, so the pointers added here do not reach the caller's.
    const bool big = fixture.bigEndian;
    // The index in this array is also the index in offsets: 1 is Exif, 2 Interop, 3 GPS and 4
    // IFD1.
    std::vector<TiffEntry>* directories[] = {&fixture.ifd0, &fixture.exif, &fixture.interop, &fixture.gps,
                                             &fixture.ifd1};
    // This has to come before the test of exif on the next line: Interop hangs from the Exif
    // directory, so the pointer added here makes sure that one is written even if it had no
    // entries of its own. The zeros are placeholders that the second pass replaces.
    if (!fixture.interop.empty()) fixture.exif.push_back({0xa005, 4, {0}, {}});
    if (!fixture.exif.empty()) fixture.ifd0.push_back({0x8769, 4, {0}, {}});
    if (!fixture.gps.empty()) fixture.ifd0.push_back({0x8825, 4, {0}, {}});
    // The offset and the length of the thumbnail. Adding them fills IFD1, so a fixture meant to
    // have no IFD1 must clear the thumbnail as well as the entries.
    if (!fixture.thumbnail.empty()) {
        fixture.ifd1.push_back({0x0201, 4, {0}, {}});
        fixture.ifd1.push_back({0x0202, 4, {static_cast<std::uint32_t>(fixture.thumbnail.size())}, {}});
    }
    // Stays 0 for a directory that is not written, and 0 in IFD0's link to IFD1 is also how TIFF
    // marks the end of the chain.
    std::size_t offsets[5] = {};
    // The header's eight bytes: the byte order, the number 42 and the offset of IFD0.
    std::size_t end = 8;
    for (int d = 0; d < 5; ++d) {
        // TIFF wants the tags ascending. The sort keeps no order between equal tags, so a
        // directory should not hold the same tag twice.
        std::sort(directories[d]->begin(), directories[d]->end(),
                  [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
        if (directories[d]->empty()) continue;
        offsets[d] = end;
        // Two bytes for the number of entries, twelve for each entry and four for the offset of
        // the next directory. The camera's IFD0, with six entries, takes 2 + 72 + 4 = 78.
        end += 2 + 12 * directories[d]->size() + 4;
        for (const TiffEntry& entry : *directories[d]) {
            std::uint32_t count = 0;
            const std::size_t bytes = ValueBytes(entry, big, &count).size();
            // A value of up to four bytes sits in its entry and needs no more room. A longer one
            // follows the directory, rounded up to an even length: "QuorvelCam" with its null is
            // 11 bytes and takes 12.
            if (bytes > 4) end += (bytes + 1) & ~std::size_t{1};
        }
    }
    const std::size_t thumbnailAt = end;
    // The bytes start as zeros, so padding and the unused end of a short value need no writing.
    Bytes out(end + fixture.thumbnail.size());
    out[0] = out[1] = big ? 'M' : 'I';
    Put(&out, 2, 2, 42, big);
    // IFD0 comes first in the layout, so it is at 8 as long as it has an entry.
    Put(&out, 4, 4, 8, big);
    // Matched by tag alone, whichever directory the entry is in. The offsets are final here, as
    // the first pass has ended.
    const std::map<std::uint16_t, std::size_t> pointed = {
        {0x8769, offsets[1]}, {0xa005, offsets[2]}, {0x8825, offsets[3]}, {0x0201, thumbnailAt}};
    for (int d = 0; d < 5; ++d) {
        if (directories[d]->empty()) continue;
        const std::size_t at = offsets[d];
        Put(&out, at, 2, static_cast<std::uint32_t>(directories[d]->size()), big);
        // Where this directory's first long value goes, moved on below exactly as the first pass
        // counted.
        std::size_t values = at + 2 + 12 * directories[d]->size() + 4;
        for (std::size_t i = 0; i < directories[d]->size(); ++i) {
            TiffEntry entry = (*directories[d])[i];
            // Puts the real offset in place of the 0. It is still one LONG, so the measured layout
            // does not move.
            if (pointed.count(entry.tag) > 0) entry.numbers = {static_cast<std::uint32_t>(pointed.at(entry.tag))};
            std::uint32_t count = 0;
            const Bytes value = ValueBytes(entry, big, &count);
            // An entry has its tag at 0, its type at 2, its count at 4 and its value, or the
            // offset of it, at 8.
            const std::size_t field = at + 2 + 12 * i;
            Put(&out, field, 2, entry.tag, big);
            Put(&out, field + 2, 2, entry.type, big);
            Put(&out, field + 4, 4, count, big);
            // A short value starts at the field's first byte in both byte orders, so a big-endian
            // SHORT of 6 is stored as 0, 6, 0, 0.
            if (value.size() <= 4) {
                std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(field + 8));
            } else {
                Put(&out, field + 8, 4, static_cast<std::uint32_t>(values), big);
                std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(values));
                // The same rounding as in the first pass. Any difference would run one directory's
                // values into the next directory.
                values += (value.size() + 1) & ~std::size_t{1};
            }
        }
        // IFD0 leads to IFD1.
        Put(&out, at + 2 + 12 * directories[d]->size(), 4, d == 0 ? static_cast<std::uint32_t>(offsets[4]) : 0, big);
    }
    std::copy(fixture.thumbnail.begin(), fixture.thumbnail.end(),
              out.begin() + static_cast<std::ptrdiff_t>(thumbnailAt));
    return out;
}

// A camera's EXIF: who and what in IFD0, a maker note holding a preview, where in GPS, and a
// thumbnail in IFD1.
ExifFixture CameraExif(bool bigEndian, int orientation = 6) {
    ExifFixture fixture;
    fixture.bigEndian = bigEndian;
    fixture.ifd0 = {Ascii(0x010f, "QuorvelCam"), Ascii(0x013b, "Ada Lovelace"), Rationals(0x011a, {72, 1})};
    // An orientation of 0 leaves the entry out. Any other number is written as it is, even one
    // that is no orientation.
    if (orientation != 0) fixture.ifd0.push_back(Short(0x0112, static_cast<std::uint32_t>(orientation)));
    // The maker note must stay the last entry, because a test removes it with pop_back. The
    // comment's text has an eight-byte name of its character code before it.
    fixture.exif = {Rationals(0x829a, {1, 100}), Undefined(0x9000, Text("0232")),
                    Undefined(0x9286, Joined({Text(std::string("ASCII\0\0\0", 8)), Text("by the harbour")})),
                    Undefined(0x927c, Joined({Text("MakerPreview"), Thumbnail()}))};
    fixture.gps = {{0x0000, 1, {}, {2, 3, 0, 0}}, Ascii(0x0001, "N"), Rationals(0x0002, {51, 1, 30, 1, 0, 1})};
    fixture.interop = {Ascii(0x0001, "R98"), Undefined(0x0002, Text("0100"))};
    fixture.ifd1 = {Short(0x0103, 6)};
    fixture.thumbnail = Thumbnail();
    return fixture;
}

// ---- exiftool

// exiftool's reading of each file: "Group:Tag" to its value, numbers as numbers. The tests that
// need it fail when it cannot be run.
std::vector<std::map<std::string, std::string>> ExifTool(const std::vector<std::string>& files) {
    // -a lists duplicate tags too, -G1 puts the specific group before each, -s gives tag names
    // rather than descriptions, -n leaves values unconverted and -m passes over minor errors.
    std::vector<std::string> words = {"exiftool", "-a", "-G1", "-s", "-n", "-m"};
    words.insert(words.end(), files.begin(), files.end());
    std::vector<char*> argv;
    // These point into words, which must not change from here until the child is spawned.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    // No map at all in this case, which the callers catch by asserting the size before they index.
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output alone goes to the pipe. What exiftool writes on standard error appears with
    // the test's own.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "exiftool", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading: a pipe comes to its end only when no
    // process has it open for writing.
    close(out[1]);
    // Read before waiting, as a child whose listing fills the pipe would block on it and never
    // exit.
    const std::string text = DrainPipe(out[0]);
    // Zero reads as a clean exit, so when the child cannot be spawned only the expectation about
    // spawning fails.
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    EXPECT_EQ(spawned, 0) << "exiftool (Debian's libimage-exiftool-perl) is needed to read the outputs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // Starts with one map, because exiftool prints no "========" line when it is given a single
    // file.
    std::vector<std::map<std::string, std::string>> read(1);
    for (const std::string& line : SplitLines(text)) {
        if (line.rfind("========", 0) == 0) {
            // The line before the first file finds the starting map still empty and uses it, so no
            // empty map comes first.
            if (!read.back().empty()) read.emplace_back();
            continue;
        }
        const std::size_t close = line.find(']');
        // The first ": " ends the tag, so a value may hold colons itself. "[IFD0]  Orientation  :
        // 6" becomes "IFD0:Orientation" with the value "6".
        const std::size_t colon = line.find(": ");
        // Skips what is not a tag, such as the closing count of files read.
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
        std::string tag = line.substr(close + 1, colon - close - 1);
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        // A tag that comes twice in one group keeps its last value.
        read.back()[line.substr(1, close - 1) + ":" + tag] = line.substr(colon + 2);
    }
    // A file without a single tag would get no map of its own and shift those after it, so the
    // number is checked.
    if (files.size() > 1 && read.size() != files.size())
        ADD_FAILURE() << "exiftool read " << read.size() << ": " << text;
    // One map for each file even after that failure, so that indexing by file stays within bounds.
    read.resize(files.size());
    return read;
}

// The value of a tag in any group, the first by group name, or in the group given as "Group:Tag";
// empty for none.
std::string TagValue(const std::map<std::string, std::string>& tags, const std::string& tag) {
    // With a group the name must match exactly, and at() is reached only once the tag is known to
    // be there.
    if (tag.find(':') != std::string::npos) return tags.count(tag) > 0 ? tags.at(tag) : "";
    // The end of the name is compared with ":" and the tag, so "Make" finds "IFD0:Make" but no
    // longer tag that ends in "Make". The test of the sizes keeps the subtraction from wrapping
    // round.
    for (const auto& [name, value] : tags)
        if (name.size() > tag.size() && name.compare(name.size() - tag.size() - 1, std::string::npos, ":" + tag) == 0)
            return value;
    return "";
}

// For failure messages. Values are cut to 40 characters, as those of pictures and text blocks can
// be long.
std::string Names(const std::map<std::string, std::string>& tags) {
    std::string names;
    for (const auto& [name, value] : tags) names += name + "=" + value.substr(0, 40) + "\n";
    return names;
}

// Both what the inputs carry and what exiftool must read back.
const std::string kComment = "a comment about the harbour";

// ---- The EXIF written anew

const Bytes& Exif(const Bytes& tiff, MetadataKept kept, Bytes* out) {
    // RewriteExif is not told how much room it has, so it gets kMostExifBytes, and the buffer is
    // then cut to the length it returns. The input must not be the same object as out, since this
    // line wipes it.
    out->assign(kMostExifBytes, 0);
    out->resize(RewriteExif(tiff.data(), tiff.size(), kept, out->data()));
    return *out;
}

// exiftool reads files, so a bare TIFF structure is put into the APP1 marker of a small JPEG,
// after the "Exif" and two nulls that name it.
Bytes AsApp1(const Bytes& tiff) {
    const Bytes jpeg = EncodeJpeg([&] {
        JpegFixture fixture = JpegPicture(8, 8, 3);
        fixture.markers = {{JPEG_APP0 + 1, Joined({Text(std::string("Exif\0\0", 6)), tiff})}};
        return fixture;
    }());
    return jpeg;
}

// Each test gets a new folder, removed after it, so tests may use the same file names.
class Metadata : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// The expected bytes come from MakeExif, so this fixes more than the values: the order of the
// directories, the sorting by tag, the padding and the byte order, which must stay the input's.
TEST_F(Metadata, ExifIsWrittenAnewWithWhatIsKeptAndReadsBackTheSame) {
    for (const bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const Bytes input = MakeExif(CameraExif(big));
        Bytes safe;
        Bytes all;
        Bytes none;
        Exif(input, MetadataKept::kSafe, &safe);
        Exif(input, MetadataKept::kAll, &all);
        EXPECT_TRUE(Exif(input, MetadataKept::kNone, &none).empty());
        // The orientation alone: exactly what a fixture of it alone is.
        ExifFixture orientationAlone;
        orientationAlone.bigEndian = big;
        orientationAlone.ifd0 = {Short(0x0112, 6)};
        EXPECT_EQ(safe, MakeExif(orientationAlone));
        // Everything but the thumbnail and the maker note, laid out as the fixture lays it out.
        ExifFixture kept = CameraExif(big);
        // The maker note, which CameraExif puts last.
        kept.exif.pop_back();
        kept.ifd1.clear();
        // Needed besides clearing ifd1, or MakeExif would add the thumbnail's two entries and
        // write an IFD1 again.
        kept.thumbnail.clear();
        EXPECT_EQ(all, MakeExif(kept));
        for (const Bytes* written : {&safe, &all}) {
            // Its own reader reads what it wrote the same, and the orientation is the one a region is
            // placed by.
            Bytes again;
            // Writing is stable: what was written, passed through again with the same choice,
            // comes out unchanged.
            EXPECT_EQ(Exif(*written, written == &safe ? MetadataKept::kSafe : MetadataKept::kAll, &again), *written);
            EXPECT_EQ(ExifOrientation(written->data(), written->size()), 6);
            // The input holds these bytes twice, in IFD1's thumbnail and inside the maker note, so
            // this covers both.
            EXPECT_FALSE(Holds(*written, ThumbnailScan()));
        }
        WriteBytes(Path("in.jpg"), AsApp1(input));
        WriteBytes(Path("all.jpg"), AsApp1(all));
        WriteBytes(Path("safe.jpg"), AsApp1(safe));
        const auto read = ExifTool({Path("in.jpg"), Path("all.jpg"), Path("safe.jpg")});
        ASSERT_EQ(read.size(), 3u);
        // exiftool sees the input's thumbnail and maker note, and neither in what was written.
        EXPECT_NE(TagValue(read[0], "ThumbnailImage"), "") << Names(read[0]);
        // Each tag is first required in the input, or two empty readings would pass as equal.
        for (const char* tag :
             {"Make", "Artist", "XResolution", "Orientation", "ExposureTime", "ExifVersion", "UserComment",
              "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "InteropIndex", "InteropVersion"}) {
            EXPECT_NE(TagValue(read[0], tag), "") << tag;
            EXPECT_EQ(TagValue(read[1], tag), TagValue(read[0], tag)) << tag;
        }
        // Compression is the one tag the fixture itself puts in IFD1, so its absence shows that
        // the directory is gone and not just the picture.
        for (const char* tag : {"ThumbnailImage", "ThumbnailOffset", "ThumbnailLength", "Compression", "MakerNote",
                                "MakerNoteUnknownText"}) {
            EXPECT_EQ(TagValue(read[1], tag), "") << tag << "\n" << Names(read[1]);
            EXPECT_EQ(TagValue(read[2], tag), "") << tag;
        }
        EXPECT_EQ(TagValue(read[2], "Orientation"), "6");
        EXPECT_EQ(TagValue(read[2], "Make"), "");
        EXPECT_EQ(TagValue(read[2], "GPSLatitude"), "");
    }
}

// With kSafe the orientation is all that can be kept, so without a valid one nothing at all is
// written, not even an empty structure.
TEST_F(Metadata, AnOrientationIsWrittenOnlyWhereTheInputHasOne) {
    const struct {
        const char* name;
        int orientation;
        // 26 is the smallest structure with one entry: 8 for the header, 2 for the number of
        // entries, 12 for the entry and 4 for the next offset.
        std::size_t safeBytes;  // 0 for no EXIF
    } cases[] = {{"none", 0, 0}, {"as stored", 1, 26}, {"mirrored", 2, 26}, {"not an orientation", 9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = MakeExif(CameraExif(true, c.orientation));
        Bytes safe;
        EXPECT_EQ(Exif(input, MetadataKept::kSafe, &safe).size(), c.safeBytes);
        Bytes all;
        Exif(input, MetadataKept::kAll, &all);
        // ExifOrientation answers 1 both where there is no orientation and where the number, such
        // as 9, is none.
        EXPECT_EQ(ExifOrientation(all.data(), all.size()),
                  c.orientation >= 1 && c.orientation <= 8 ? c.orientation : 1);
    }
}

// Offsets and counts that lead out of the structure, into it again or around: nothing unsound is
// written, and what is written reads back the same.
TEST_F(Metadata, HostileExifGivesOnlySoundEntries) {
    // Big-endian, as the bytes put into it below are spelled most significant first.
    const Bytes camera = MakeExif(CameraExif(true));
    // Takes a copy and overwrites bytes in place, so each case has one fault in a structure that
    // is otherwise whole.
    const auto with = [](Bytes tiff, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), tiff.begin() + static_cast<std::ptrdiff_t>(at));
        return tiff;
    };
    // IFD0's entries, in tag order: Make, Orientation, XResolution, Artist, the Exif and GPS
    // pointers; each is 12 bytes from offset 10.
    const auto entry = [](int index) { return static_cast<std::size_t>(10 + 12 * index); };
    const struct {
        const char* name;
        Bytes tiff;
        // Whether the maker's name survives with kAll. The overflowing count, 0x20000001 RATIONALs
        // of 8 bytes, is 0x100000008 bytes, which cut to 32 bits would pass for 8, yet only that
        // entry is damaged. The cut at 120 falls just after IFD0's last value: 8 + 78 + 12 + 8 +
        // 14.
        bool keepsMake;
    } cases[] = {
        {"a count past the end", with(camera, entry(0) + 4, {0xff, 0xff, 0xff, 0xff}), false},
        {"a count whose bytes overflow 32 bits", with(camera, entry(2) + 4, {0x20, 0, 0, 1}), true},
        {"an offset past the end", with(camera, entry(0) + 8, {0x7f, 0xff, 0xff, 0xf0}), false},
        {"a type no reader knows", with(camera, entry(0) + 2, {0, 99}), false},
        {"the Exif pointer back at IFD0", with(camera, entry(4) + 8, {0, 0, 0, 8}), true},
        {"the GPS pointer past the end", with(camera, entry(5) + 8, {0xff, 0xff, 0xff, 0x00}), true},
        {"an entry count past the end", with(camera, 8, {0x7f, 0xff}), false},
        {"IFD0 past the end", with(camera, 4, {0xff, 0xff, 0xff, 0xf0}), false},
        {"cut in the middle", Bytes(camera.begin(), camera.begin() + 120), true},
        {"the header alone", Bytes(camera.begin(), camera.begin() + 8), false},
        {"no byte order", with(camera, 0, {'X', 'X'}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const MetadataKept kept : {MetadataKept::kSafe, MetadataKept::kAll}) {
            Bytes written;
            Exif(c.tiff, kept, &written);
            Bytes again;
            // This also asks that an empty result, passed in again, stays empty.
            EXPECT_EQ(Exif(written, kept, &again), written);
            EXPECT_FALSE(Holds(written, ThumbnailScan()));
            // Compared with the damaged input and not with 6, since some of the damage, such as
            // keeping the header alone, takes the orientation away.
            EXPECT_EQ(ExifOrientation(written.data(), written.size()), ExifOrientation(c.tiff.data(), c.tiff.size()));
            // kSafe drops the name in any case, so only kAll can show what the damage cost.
            if (kept == MetadataKept::kAll) {
                EXPECT_EQ(Holds(written, Text("QuorvelCam")), c.keepsMake);
            }
        }
    }
    // A value larger than one marker is left out alone; more than fits one marker in all falls
    // back to the orientation.
    ExifFixture large = CameraExif(false);
    // A marker's length is a 16-bit number, so 70000 bytes can never fit one, while 40000 can.
    large.ifd0.push_back(Ascii(0x010e, std::string(70000, 'd')));
    large.ifd0.push_back(Ascii(0x8298, std::string(40000, 'c')));
    Bytes written;
    Exif(MakeExif(large), MetadataKept::kAll, &written);
    EXPECT_TRUE(Holds(written, Text("QuorvelCam")));
    EXPECT_TRUE(Holds(written, Text(std::string(40000, 'c'))));
    EXPECT_FALSE(Holds(written, Text("ddd")));
    // This value would fit by itself, but with the 40000 already there the total passes 65535.
    // Nothing is then dropped piece by piece: only the orientation is left.
    large.ifd0.push_back(Ascii(0x9c9b, std::string(30000, 't')));
    ExifFixture orientationAlone;
    orientationAlone.bigEndian = false;
    orientationAlone.ifd0 = {Short(0x0112, 6)};
    EXPECT_EQ(Exif(MakeExif(large), MetadataKept::kAll, &written), MakeExif(orientationAlone));
}

// ---- XMP and Photoshop's resources

std::string Xmp(const std::string& thumbnail) {
    // The thumbnail is here three times, in an attribute, in an element and in a CDATA section,
    // each a different path through the filter. The rating comes right after the attribute, and
    // the names stand between the others, so a filter that cuts too much loses them.
    // HasExtendedXMP holds the same 32 digits as the extension in CarrierInput.
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
           "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'\n"
           " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:xmpGImg='http://ns.adobe.com/xap/1.0/g/img/'\n"
           " xmlns:Iptc4xmpExt='http://iptc.org/std/Iptc4xmpExt/2008-02-29/'\n"
           " xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmlns:G='http://ns.google.com/photos/1.0/image/'\n"
           " xmpNote:HasExtendedXMP='0123456789ABCDEF0123456789ABCDEF' G:Mime='image/jpeg' G:Data='" +
           thumbnail +
           "' xmp:Rating='3'>\n"
           "<dc:creator><rdf:Seq><rdf:li>Ada Lovelace</rdf:li></rdf:Seq></dc:creator>\n"
           "<Iptc4xmpExt:PersonInImage><rdf:Bag><rdf:li>Grace Hopper</rdf:li></rdf:Bag>"
           "</Iptc4xmpExt:PersonInImage>\n"
           "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType='Resource'><xmpGImg:format>JPEG</xmpGImg:format>"
           "<xmpGImg:image>" +
           thumbnail +
           "</xmpGImg:image></rdf:li></rdf:Alt></xmp:Thumbnails>\n"
           "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'><![CDATA[" +
           thumbnail +
           "]]></rdf:li></rdf:Alt></dc:description>\n"
           "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";
}

// The room is just the input's length, so this relies on FilterXmp not writing more than it reads.
std::string FilteredXmp(const std::string& xmp) {
    Bytes out(xmp.size());
    out.resize(FilterXmp(reinterpret_cast<const std::uint8_t*>(xmp.data()), xmp.size(), out.data()));
    return std::string(out.begin(), out.end());
}

TEST(MetadataFilters, XmpLosesItsPicturesAndKeepsItsNames) {
    const std::string thumbnail = Base64(Thumbnail());
    const std::string kept = FilteredXmp(Xmp(thumbnail));
    // A stretch from inside the text, so that a picture kept in part would be found too.
    EXPECT_EQ(kept.find(thumbnail.substr(100, 64)), std::string::npos) << kept;
    for (const char* gone : {"xmp:Thumbnails", "xmpGImg:image", "G:Data", "G:Mime", "HasExtendedXMP", "CDATA"})
        EXPECT_EQ(kept.find(gone), std::string::npos) << gone;
    for (const char* stays : {"Ada Lovelace", "Grace Hopper", "xmp:Rating='3'", "<?xpacket end='w'?>"})
        EXPECT_NE(kept.find(stays), std::string::npos) << stays;
    // Another prefix for the same namespace is found all the same; a short value stays.
    std::string renamed = Xmp(thumbnail);
    // Renames the prefix in its declaration as well as in its uses, while the namespace's address
    // stays the same. The loop ends because "img" does not contain what is searched for.
    for (std::size_t at; (at = renamed.find("xmpGImg")) != std::string::npos;) renamed.replace(at, 7, "img");
    EXPECT_EQ(FilteredXmp(renamed).find("img:image"), std::string::npos);
    EXPECT_NE(FilteredXmp(Xmp("AAAA")).find("Grace Hopper"), std::string::npos);
    // What is not XML this reader follows is left out whole.
    for (const std::string& broken :
         {std::string("<x:xmpmeta><rdf:RDF></x:xmpmeta>"), std::string("<x:xmpmeta a=b/>"), std::string("<x:xmpmeta>"),
          std::string("<!DOCTYPE x><x/>"), std::string("<x a='1' <y/>"), std::string("</x>"),
          Xmp(thumbnail).substr(0, 700)}) {
        SCOPED_TRACE(broken.substr(0, 40));
        // In turn: an end tag for the wrong element, an attribute without quotes, an element never
        // closed, a document type, a "<" inside a tag, an end tag with no start, and a packet cut
        // off at 700 characters. None may give partial output.
        EXPECT_EQ(FilteredXmp(broken), "");
    }
}

// One resource: the signature, a two-byte id, an empty name padded to two bytes, a four-byte size
// and the data. Only the low 16 bits of the size are filled in, so the data must be under 65536
// bytes.
Bytes Resource(std::uint16_t id, const Bytes& data) {
    Bytes resource =
        Joined({Text("8BIM"),
                {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0},
                {0, 0, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())},
                data});
    // The padding to an even length is not counted in the size.
    if (data.size() % 2 != 0) resource.push_back(0);
    return resource;
}

// One IPTC dataset, whose size is two bytes, most significant first. Unlike resources, datasets
// follow each other without padding.
Bytes Dataset(std::uint8_t record, std::uint8_t dataset, const Bytes& data) {
    return Joined(
        {{0x1c, record, dataset, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())},
         data});
}

// Photoshop's resources: IPTC with a by-line and a preview, both thumbnail resources, and a
// resolution.
Bytes PhotoshopResources() {
    // The first dataset declares the text to be UTF-8. The two that hold the thumbnail come after
    // the by-line, so the filter has to shorten the IPTC block and not drop it.
    const Bytes iptc = Joined({Dataset(1, 90, Text("\x1b%G")), Dataset(2, 80, Text("Ada Lovelace")),
                               Dataset(2, 202, Thumbnail()), Dataset(8, 10, Thumbnail())});
    // In both thumbnail resources 28 bytes of header come before the picture.
    return Joined({Resource(0x0404, iptc), Resource(0x040c, Joined({Bytes(28, 1), Thumbnail()})),
                   Resource(0x0409, Joined({Bytes(28, 1), Thumbnail()})),
                   Resource(0x03ed, {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1})});
}

Bytes FilteredPhotoshop(const Bytes& resources) {
    // One byte more than the input, because a last resource of odd length that lacks its padding
    // byte gets one when it is written.
    Bytes out(resources.size() + 1);
    out.resize(FilterPhotoshop(resources.data(), resources.size(), out.data()));
    return out;
}

TEST(MetadataFilters, PhotoshopResourcesLoseTheirThumbnailsAndPreview) {
    const Bytes kept = FilteredPhotoshop(PhotoshopResources());
    const Bytes iptc = Joined({Dataset(1, 90, Text("\x1b%G")), Dataset(2, 80, Text("Ada Lovelace"))});
    // The order stays, and the IPTC resource gets its new size: 8 + 17 = 25 bytes, odd, so a
    // padding byte follows.
    EXPECT_EQ(kept,
              Joined({Resource(0x0404, iptc), Resource(0x03ed, {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1})}));
    // Resources that run past their block are not sound: none is kept.
    const Bytes whole = PhotoshopResources();
    // The cut falls in the last resource, whose header still claims 16 bytes, and the sound ones
    // before it are given up too.
    EXPECT_TRUE(FilteredPhotoshop(Bytes(whole.begin(), whole.end() - 3)).empty());
    Bytes wrongSize = PhotoshopResources();
    // Byte 10 is the third of the first resource's four size bytes, so the claimed size becomes at
    // least 0x7f00, or 32512.
    wrongSize[10] = 0x7f;
    EXPECT_TRUE(FilteredPhotoshop(wrongSize).empty());
    EXPECT_TRUE(FilteredPhotoshop(Text("8BIM")).empty());
    // When every resource is a thumbnail the result is empty.
    EXPECT_TRUE(FilteredPhotoshop(Resource(0x040c, Thumbnail())).empty());
}

// A full APP13 whose last resource has an odd length and no padding byte would come out one byte
// longer than a marker holds: it is left out, and the rest of the picture written.
TEST_F(Metadata, PhotoshopResourcesThatWouldOutgrowTheirMarkerAreLeftOut) {
    // A marker holds 65533 bytes besides its own length field. Less 14 for the "Photoshop 3.0"
    // name and 12 for the resource's header, 65507 are left: an odd number, so a padding byte
    // would make 65534.
    const std::size_t dataBytes = 65533 - 14 - 12;
    // Spelled out by hand because Resource would add the padding byte.
    Bytes resources = Joined({Text("8BIM"),
                              {0x03, 0xed, 0, 0},
                              {0, 0, static_cast<std::uint8_t>(dataBytes >> 8), static_cast<std::uint8_t>(dataBytes)},
                              Bytes(dataBytes, 7)});
    JpegFixture fixture = JpegPicture(16, 8, 3);
    fixture.markers = {{JPEG_APP0 + 13, Joined({Text(std::string("Photoshop 3.0\0", 14)), resources})},
                       {JPEG_COM, Text(kComment)}};
    WriteBytes(Path("in.jpg"), EncodeJpeg(fixture));
    // The JFIF header, the resources and the comment, which shows that the input really carries
    // the marker before the command is run.
    ASSERT_EQ(DecodeJpeg(ReadBytes(Path("in.jpg"))).markers.size(), 3u);
    const CommandRun run = RunCommand({"--keep-metadata", Path("in.jpg"), Path("out.jpg")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<int> codes;
    for (const JpegMarker& marker : DecodeJpeg(ReadBytes(Path("out.jpg"))).markers) codes.push_back(marker.code);
    EXPECT_EQ(codes, (std::vector<int>{JPEG_APP0, JPEG_COM}));
}

// ---- The command over every carrier

// A profile exiftool reads: a header and a copyright.
Bytes Profile() {
    // 128 for the header, 4 for the number of tags, 12 for the one tag's entry and 12 for its
    // data.
    Bytes profile(156, 0);
    profile[3] = 156;
    // The field exiftool reports as ProfileCMMType, which the test over the carriers looks for to
    // see that the profile arrived.
    std::memcpy(&profile[4], "qrvl", 4);
    profile[8] = 2;
    profile[9] = 0x10;
    std::memcpy(&profile[12], "mntrRGB XYZ ", 12);
    // The signature every ICC profile has at this place.
    std::memcpy(&profile[36], "acsp", 4);
    for (std::size_t i = 100; i < 128; ++i) profile[i] = static_cast<std::uint8_t>(i * 5);
    const std::uint8_t table[] = {0, 0, 0, 1, 'c', 'p', 'r', 't', 0, 0, 0, 144, 0, 0, 0, 12};
    std::memcpy(&profile[128], table, sizeof table);
    std::memcpy(&profile[144], "text\0\0\0\0qv\0\0", 12);
    return profile;
}

// Where an input hides the embedded picture. CarrierInput is told the format apart from this, and
// the two must fit: a PNG carrier asked for as a JPEG reaches the switch's default and adds
// nothing.
enum class Carrier { kExifApp1, kExifPng, kJfxx, kPhotoshop, kXmpJpeg, kXmpPng, kMpf, kFlashPix, kRawProfile };

struct CarrierCase {
    const char* name;
    Carrier carrier;
    bool png;  // the input's format
};

// A tag with nulls in it has to come as a std::string with its length given, since a bare literal
// would end at the first null.
Bytes MarkerOf(const std::string& tag, const Bytes& data) { return Joined({Text(tag), data}); }

// The input of a carrier: a picture with a profile, its density, a comment and the carrier, the
// EXIF ones with the orientation 6 besides.
Bytes CarrierInput(Carrier carrier, bool png) {
    const Bytes exif = MakeExif(CameraExif(false));
    const std::string xmp = Xmp(Base64(Thumbnail()));
    if (png) {
        const Bytes profile = Profile();
        // The text form of a raw profile: its kind, its length in bytes and its digits. The length
        // counts the six bytes of "Exif" and its nulls, hence the 6.
        std::string raw =
            "\nexif\n" + std::to_string(exif.size() + 6) + "\n" + Hex(Joined({Text(std::string("Exif\0\0", 6)), exif}));
        std::string xmpText = xmp;
        // The callback sets the chunks on the encoder and captures by reference, so the texts and
        // the profile it points to are locals that outlive the call. libspng's structures take
        // pointers to plain char, which is why the casts are there.
        return EncodePng(MakePngPicture(24, 16, SPNG_COLOR_TYPE_TRUECOLOR, 8), [&](spng_ctx* encoder) {
            spng_iccp iccp{};
            std::strcpy(iccp.profile_name, "test profile");
            iccp.profile_len = profile.size();
            iccp.profile = reinterpret_cast<char*>(const_cast<std::uint8_t*>(profile.data()));
            spng_set_iccp(encoder, &iccp);
            // 3780 pixels per metre, about 96 per inch. The 1 says that the unit is the metre.
            spng_phys phys{3780, 3780, 1};
            spng_set_phys(encoder, &phys);
            spng_exif chunk{exif.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(exif.data()))};
            if (carrier == Carrier::kExifPng) spng_set_exif(encoder, &chunk);
            // The first text is always the comment. The second is filled in for each carrier but
            // handed over only for the two that are texts themselves.
            spng_text texts[2]{};
            std::strcpy(texts[0].keyword, "Comment");
            texts[0].type = SPNG_TEXT;
            texts[0].text = const_cast<char*>(kComment.c_str());
            texts[0].length = kComment.size();
            std::strcpy(texts[1].keyword, carrier == Carrier::kRawProfile ? "Raw profile type exif" : kPngXmpKeyword);
            texts[1].type = carrier == Carrier::kRawProfile ? SPNG_ZTXT : SPNG_ITXT;
            texts[1].text = carrier == Carrier::kRawProfile ? raw.data() : xmpText.data();
            texts[1].length = carrier == Carrier::kRawProfile ? raw.size() : xmpText.size();
            for (spng_text& text : texts) {
                text.language_tag = const_cast<char*>("");
                text.translated_keyword = const_cast<char*>("");
            }
            spng_set_text(encoder, texts, carrier == Carrier::kXmpPng || carrier == Carrier::kRawProfile ? 2 : 1);
        });
    }
    JpegFixture fixture = JpegPicture(24, 16, 3);
    const Bytes profile = Profile();
    // The two bytes after the name say that this is part 1 of 1.
    fixture.markers = {{JPEG_APP0 + 2, Joined({Text(std::string("ICC_PROFILE\0\1\1", 14)), profile})},
                       {JPEG_COM, Text(kComment)}};
    switch (carrier) {
        case Carrier::kExifApp1:
            fixture.markers.push_back({JPEG_APP0 + 1, MarkerOf(std::string("Exif\0\0", 6), exif)});
            break;
        case Carrier::kJfxx:
            // The code 0x10 says that the thumbnail that follows is a JPEG.
            fixture.markers.push_back({JPEG_APP0, MarkerOf(std::string("JFXX\0\x10", 6), Thumbnail())});
            break;
        case Carrier::kPhotoshop:
            fixture.markers.push_back(
                {JPEG_APP0 + 13, MarkerOf(std::string("Photoshop 3.0\0", 14), PhotoshopResources())});
            break;
        case Carrier::kXmpJpeg:
            fixture.markers.push_back(
                {JPEG_APP0 + 1, MarkerOf(std::string("http://ns.adobe.com/xap/1.0/\0", 29), Text(xmp))});
            // The extension HasExtendedXMP names: its whole length, this part's offset, the part.
            fixture.markers.push_back(
                {JPEG_APP0 + 1, MarkerOf(std::string("http://ns.adobe.com/xmp/extension/\0", 35),
                                         Joined({Text("0123456789ABCDEF0123456789ABCDEF"),
                                                 {0, 0, static_cast<std::uint8_t>(xmp.size() >> 8),
                                                  static_cast<std::uint8_t>(xmp.size())},
                                                 Bytes(4, 0),
                                                 Text(xmp)}))});
            break;
        case Carrier::kMpf: {
            // An index of two pictures, the second the thumbnail, which follows the index in the
            // marker itself, 82 bytes after its TIFF header.
            const std::uint32_t size = static_cast<std::uint32_t>(Thumbnail().size());
            // The index has the same structure as EXIF, so MakeExif can build it. It is big-endian
            // by default, which the hand-written bytes of the picture entries depend on.
            ExifFixture index;
            // Three entries make a directory of 2 + 36 + 4 bytes after the 8 of the header, and
            // the two 16-byte picture entries follow it: 50 + 32 = 82. Another entry here would
            // move the thumbnail and make the offset wrong.
            index.ifd0 = {Undefined(0xb000, Text("0100")),
                          {0xb001, 4, {2}, {}},
                          Undefined(0xb002, {0,
                                             3,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             1,
                                             0,
                                             1,
                                             static_cast<std::uint8_t>(size >> 24),
                                             static_cast<std::uint8_t>(size >> 16),
                                             static_cast<std::uint8_t>(size >> 8),
                                             static_cast<std::uint8_t>(size),
                                             0,
                                             0,
                                             0,
                                             82,
                                             0,
                                             0,
                                             0,
                                             0})};
            fixture.markers.push_back(
                {JPEG_APP0 + 2, MarkerOf(std::string("MPF\0", 4), Joined({MakeExif(index), Thumbnail()}))});
            break;
        }
        case Carrier::kFlashPix:
            fixture.markers.push_back({JPEG_APP0 + 2, MarkerOf("FPXR", Joined({Bytes(4, 0), Thumbnail()}))});
            break;
        default:
            break;
    }
    // Every JPEG input has this besides its carrier, a marker of no known kind with the same
    // thumbnail, so the searches also show that such a marker is not copied, even with
    // --keep-metadata.
    fixture.markers.push_back({JPEG_APP0 + 5, Joined({Text("Unknown"), Thumbnail()})});
    Bytes jpeg = EncodeJpeg(fixture);
    // A density of 300 per inch in the JFIF header.
    const Bytes jfif = Text(std::string("JFIF\0", 5));
    // The density goes in at fixed places after this name, so the encoder must have written a JFIF
    // header.
    const auto at = std::search(jpeg.begin(), jpeg.end(), jfif.begin(), jfif.end());
    // Version 1.1, the unit inch, then 1 * 256 + 44 = 300 across and down.
    const std::uint8_t density[] = {1, 1, 1, 1, 44, 1, 44};
    std::copy(std::begin(density), std::end(density), at + 5);
    return jpeg;
}

// Each carrier goes through three modes, three output formats and two extents, 18 runs of the
// command. The outputs are searched byte by byte as they are made, then read by exiftool all at
// once.
TEST_F(Metadata, NoEmbeddedPictureReachesAnOutputAndOnlyWhatIsAskedForIsKept) {
    const CarrierCase carriers[] = {
        {"EXIF thumbnail in APP1", Carrier::kExifApp1, false},
        {"EXIF thumbnail in eXIf", Carrier::kExifPng, true},
        {"JFXX thumbnail", Carrier::kJfxx, false},
        {"Photoshop thumbnail and IPTC preview", Carrier::kPhotoshop, false},
        {"XMP thumbnail and Extended XMP in JPEG", Carrier::kXmpJpeg, false},
        {"XMP thumbnail in iTXt", Carrier::kXmpPng, true},
        {"MPF preview", Carrier::kMpf, false},
        {"FlashPix preview", Carrier::kFlashPix, false},
        {"zTXt Raw profile type exif", Carrier::kRawProfile, true},
    };
    const struct {
        const char* option;
        MetadataKept kept;
    } modes[] = {
        {nullptr, MetadataKept::kSafe}, {"--keep-metadata", MetadataKept::kAll}, {"--strip", MetadataKept::kNone}};
    const char* outputs[] = {"jpg", "png", "bmp"};
    // The picture also travels as base64 and as hex digits, where its raw bytes would not be
    // found, so a stretch of each form is searched for as well.
    const Bytes base64 = Text(Base64(Thumbnail()).substr(200, 64));
    const Bytes hex = Text(Hex(ThumbnailScan()).substr(0, 64));
    for (const CarrierCase& carrier : carriers) {
        SCOPED_TRACE(carrier.name);
        const std::string input = Path(carrier.png ? "in.png" : "in.jpg");
        // The input and the outputs have the same names for every carrier, so each round
        // overwrites the one before and must check its files before the next.
        WriteBytes(input, CarrierInput(carrier.carrier, carrier.png));
        // The input carries the picture, as exiftool sees it: FlashPix's segment it names only.
        const auto before = ExifTool({input});
        ASSERT_EQ(before.size(), 1u);
        // The raw profile is not counted, though it holds EXIF as well: nothing of it is expected
        // in the output, not even the orientation.
        const bool hasExif = carrier.carrier == Carrier::kExifApp1 || carrier.carrier == Carrier::kExifPng;
        const char* seen = carrier.carrier == Carrier::kJfxx        ? "JFXX:ThumbnailImage"
                           : carrier.carrier == Carrier::kPhotoshop ? "Photoshop:PhotoshopThumbnail"
                           : carrier.carrier == Carrier::kXmpJpeg || carrier.carrier == Carrier::kXmpPng
                               ? "XMP-xmp:ThumbnailImage"
                           : carrier.carrier == Carrier::kMpf      ? "MPImage2:PreviewImage"
                           : carrier.carrier == Carrier::kFlashPix ? "ExifTool:Warning"
                                                                   : "IFD1:ThumbnailImage";
        // Without this, finding no picture in the outputs could mean only that the input never had
        // a readable one.
        ASSERT_NE(TagValue(before[0], seen), "") << Names(before[0]);
        // These four lists run in step, one item for each output, because the files are judged
        // only after all the commands have run.
        std::vector<std::string> files;
        std::vector<std::string> descriptions;
        std::vector<MetadataKept> kepts;
        std::vector<bool> sameFormat;
        for (const auto& mode : modes) {
            for (const char* output : outputs) {
                for (const bool region : {false, true}) {
                    // Skips the two dashes, giving names such as "keep-metadata-region.png".
                    const std::string name = std::string(mode.option != nullptr ? mode.option + 2 : "default") + "-" +
                                             (region ? "region" : "whole") + "." + output;
                    std::vector<std::string> arguments = {"-b", "4"};
                    if (region) arguments.insert(arguments.end(), {"-r", "2,3,9,7"});
                    if (mode.option != nullptr) arguments.push_back(mode.option);
                    arguments.insert(arguments.end(), {input, Path(name)});
                    const CommandRun run = RunCommand(arguments);
                    ASSERT_EQ(run.exitCode, 0) << name << ": " << run.err;
                    const Bytes written = ReadBytes(Path(name));
                    EXPECT_FALSE(Holds(written, ThumbnailScan())) << name;
                    EXPECT_FALSE(Holds(written, base64)) << name;
                    EXPECT_FALSE(Holds(written, hex)) << name;
                    EXPECT_FALSE(Holds(written, Text("Raw profile type"))) << name;
                    EXPECT_FALSE(Holds(written, Text("MakerPreview"))) << name;
                    // A PNG's profile is compressed; exiftool reads it below.
                    if (output[0] == 'j') {
                        // The profile is expected from PNG inputs too, as it crosses formats.
                        EXPECT_EQ(Holds(written, Profile()), mode.kept != MetadataKept::kNone) << name;
                    }
                    files.push_back(Path(name));
                    descriptions.push_back(name);
                    kepts.push_back(mode.kept);
                    // Never true for BMP, as no input is one.
                    sameFormat.push_back(std::string(output) == (carrier.png ? "png" : "jpg"));
                }
            }
        }
        // One run of exiftool for all 18 files rather than one for each.
        const auto read = ExifTool(files);
        ASSERT_EQ(read.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(descriptions[i]);
            const auto& tags = read[i];
            const bool bmp = descriptions[i].find(".bmp") != std::string::npos;
            for (const char* picture :
                 {"ThumbnailImage", "ThumbnailOffset", "PhotoshopThumbnail", "PhotoshopBGRThumbnail", "PreviewImage",
                  "ImageData", "MakerNote", "HasExtendedXMP", "ObjectPreviewData", "SubFile", "NumberOfImages"})
                EXPECT_EQ(TagValue(tags, picture), "") << picture << "\n" << Names(tags);
            // What was written reads without a complaint.
            EXPECT_EQ(TagValue(tags, "ExifTool:Warning"), "");
            const bool all = kepts[i] == MetadataKept::kAll;
            const bool none = kepts[i] == MetadataKept::kNone;
            // Shown right: the profile and the orientation unless --strip, the density within a format.
            EXPECT_EQ(TagValue(tags, "ProfileCMMType") != "", !none && !bmp) << Names(tags);
            EXPECT_EQ(TagValue(tags, "Orientation"), hasExif && !none && !bmp ? "6" : "");
            // The density is checked only where it must arrive: a PNG gives it per metre, a JPEG
            // per inch, and nothing is asked about it across formats.
            if (sameFormat[i] && !none) {
                EXPECT_EQ(TagValue(tags, carrier.png ? "PNG-pHYs:PixelsPerUnitX" : "JFIF:XResolution"),
                          carrier.png ? "3780" : "300");
            }
            // The rest with --keep-metadata alone: EXIF across formats, XMP, IPTC and comments within one.
            EXPECT_EQ(TagValue(tags, "GPSLatitude") != "", hasExif && all && !bmp);
            EXPECT_EQ(TagValue(tags, "Artist") != "", hasExif && all && !bmp);
            const bool xmp = carrier.carrier == Carrier::kXmpJpeg || carrier.carrier == Carrier::kXmpPng;
            EXPECT_EQ(TagValue(tags, "Creator"), xmp && all && sameFormat[i] ? "Ada Lovelace" : "");
            EXPECT_EQ(TagValue(tags, "PersonInImage"), xmp && all && sameFormat[i] ? "Grace Hopper" : "");
            EXPECT_EQ(TagValue(tags, "By-line"),
                      carrier.carrier == Carrier::kPhotoshop && all && sameFormat[i] ? "Ada Lovelace" : "");
            // Every input has this comment, whatever its carrier, so it is expected for all of
            // them.
            EXPECT_EQ(TagValue(tags, "Comment"), all && sameFormat[i] ? kComment : "");
            if (none) {
                // Works from what is there and not from a list of tags: a tag in any group but
                // those that describe the file or its format means that some metadata got through.
                for (const auto& [name, value] : tags) {
                    const std::string group = name.substr(0, name.find(':'));
                    EXPECT_TRUE(group == "System" || group == "ExifTool" || group == "File" || group == "JFIF" ||
                                group == "PNG" || group == "Composite" || group == "BMP")
                        << name;
                }
            }
        }
    }
}

}  // namespace
