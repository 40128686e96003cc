// SPDX-License-Identifier: MIT
// What of an input's metadata reaches the output. A mosaic hides what it covers only if nothing
// else in the file shows it again: the EXIF thumbnail, a JFXX or Photoshop thumbnail, an XMP
// preview all hold the picture before its pass. So every block that goes on is taken apart and
// written anew with only what is kept, and embedded pictures never are, whatever is asked.
#ifndef QUORVEL_TOOLS_PICTURE_METADATA_H
#define QUORVEL_TOOLS_PICTURE_METADATA_H

#include <cstddef>
#include <cstdint>

enum class MetadataKept {
    kSafe,  // what showing the picture right needs: ICC profile, colour chunks, density, orientation
    kAll,   // everything but embedded pictures, maker notes and what this command cannot read
    kNone,  // nothing at all
};

// The most EXIF an output holds: one JPEG APP1 marker after its "Exif\0\0".
constexpr std::size_t kMostExifBytes = 65527;

// Writes into out (kMostExifBytes of room) a TIFF structure of its own, in the byte order of tiff
// (count bytes, without "Exif\0\0"), holding what kept keeps of it: for kSafe, IFD0 with the
// orientation alone, when the input has one; for kAll, the sound entries of IFD0, the Exif IFD, the
// GPS IFD and the Interoperability IFD, their offsets made anew, without IFD1 and its thumbnail,
// the maker note, or any tag that points at data or holds bytes this command cannot tell apart
// from a picture. The orientation written is ExifOrientation's, the one a region is placed by.
// Returns the bytes written, 0 for no EXIF at all.
std::size_t RewriteExif(const std::uint8_t* tiff, std::size_t count, MetadataKept kept, std::uint8_t* out);

// The XMP packet xmp (count bytes) without the properties that hold pictures or point at them
// (xmp:Thumbnails, xmpGImg, GImage, GDepth, the Container and GCamera properties,
// xmpNote:HasExtendedXMP) and without any element or attribute whose value is a long run of base64,
// written into out (count bytes of room). Returns the bytes written, 0 when the packet is not XML
// this reader follows, which is then left out whole.
std::size_t FilterXmp(const std::uint8_t* xmp, std::size_t count, std::uint8_t* out);

// Photoshop's image resources (a JPEG APP13 after "Photoshop 3.0\0", count bytes) without the
// thumbnails (0x0409, 0x040C), the copies of EXIF, XMP and the profile that are kept or left out
// on their own (0x0422, 0x0423, 0x0424, 0x040F), the IPTC digest (0x0425), and with the IPTC
// record's preview (2:200 to 2:202) and every record but 1 and 2 taken out of 0x0404. Written into
// out (count + 1 bytes of room: the last resource may gain its padding byte); returns the bytes
// written, 0 for none kept or resources not sound.
std::size_t FilterPhotoshop(const std::uint8_t* resources, std::size_t count, std::uint8_t* out);

// Whether a PNG text chunk of keyword goes on under kept. ImageMagick's "Raw profile type ..."
// chunks (EXIF, APP1, 8BIM, IPTC, XMP as hex) never do: they copy blocks that carry thumbnails,
// and what they hold comes in eXIf and the XMP chunk too.
bool KeepsPngText(const char* keyword, MetadataKept kept);

// The keyword of the PNG text chunk that holds XMP.
constexpr const char kPngXmpKeyword[] = "XML:com.adobe.xmp";

#endif
