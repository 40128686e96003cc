// SPDX-License-Identifier: MIT
#include "options.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

// Turns the command line into CommandOptions with its lists of paths and region arguments, and
// prints the help from the same table the parser matches against. ParseOptions takes each argument
// as a path, a long option or a group of short ones; the option readers look up its row here,
// fetch a value where the row names one, and pass both to Apply, which stores the setting.
// Conflicts between options are judged only after the last argument, from Flags and the collected
// paths. The first failure fills one MessageLine and ends the parse. A null valueName marks an
// option without a value; a null shortForm goes with letter 0.
const OptionEntry kOptionTable[] = {
    {OptionId::kBlock, 'b', "-b", "--block", "N|WxH",
     "paint blocks of N x N pixels, or W x H; each side 1 to 4096 (default 10)"},
    {OptionId::kRegion, 'r', "-r", "--region", "X,Y,W,H",
     "mosaic only the W x H rectangle at X,Y from the top-left corner, with the blocks starting at its corner; "
     "the rest stays as it was"},
    {OptionId::kEllipse, 'e', "-e", "--ellipse", "X,Y,W,H",
     "mosaic only the ellipse inscribed in that rectangle, with the blocks starting at the rectangle's corner"},
    {OptionId::kRegionsFile, 0, nullptr, "--regions", "FILE",
     "read regions from FILE (- for standard input), one a line: X,Y,W,H or ellipse X,Y,W,H; blank lines and # "
     "comments are skipped. -r, -e and --regions may be given any number of times: a pixel in several regions is "
     "painted as the first of them paints it"},
    {OptionId::kFill, 0, nullptr, "--fill", "COLOUR",
     "paint the regions, or the whole picture without one, flat COLOUR (as -B takes it), opaque"},
    {OptionId::kSecure, 0, nullptr, "--secure", nullptr,
     "paint the regions with a mosaic made from the pixels outside them, opaque, so that nothing of what they hide "
     "can be read back from it"},
    {OptionId::kOutputFolder, 'o', "-o", "--output-folder", "FOLDER",
     "write every INPUT into FOLDER under its own name"},
    {OptionId::kJobs, 'j', "-j", "--jobs", "N", "write N pictures at once (default: one per processor)"},
    {OptionId::kFormat, 'f', "-f", "--format", "FORMAT",
     "write the pictures as FORMAT, whatever their names end in (with -o, each named with FORMAT's extension); "
     "one of:"},
    {OptionId::kQuality, 'Q', "-Q", "--quality", "Q",
     "write JPEG, lossy WebP, HEIC and AVIF at quality Q, 1 to 100 (default 90)"},
    {OptionId::kBackground, 'B', "-B", "--background", "COLOUR",
     "put pictures with alpha over COLOUR where the output has no alpha (JPEG, BMP): #rrggbb, or black, white "
     "or grey (default white)"},
    {OptionId::kKeepMetadata, 0, nullptr, "--keep-metadata", nullptr,
     "keep the input's metadata (EXIF, GPS, XMP, comments, text) but its embedded pictures; by default only "
     "the colour profile, density and orientation are kept"},
    {OptionId::kStrip, 0, nullptr, "--strip", nullptr,
     "keep no metadata at all, not even the colour profile or the orientation"},
    {OptionId::kVerbose, 'v', "-v", "--verbose", nullptr, "name every picture written, with its size"},
    {OptionId::kQuiet, 'q', "-q", "--quiet", nullptr, "say nothing, not even what failed (the exit status tells)"},
    {OptionId::kHelp, 'h', "-h", "--help", nullptr, "show this help and exit"},
    {OptionId::kVersion, 'V', "-V", "--version", nullptr, "show the version and exit"},
};

// Follows the table by itself, so a row added above is counted without a change here.
const std::size_t kOptionCount = sizeof kOptionTable / sizeof kOptionTable[0];

namespace {

// Bounds X and Y on both sides of zero, and W and H from above. Sums are meant for 64 bits: a
// corner and a side at this limit add up to 4294967294, which int32_t cannot hold.
constexpr std::int64_t kLargestCoordinate = INT32_MAX;

// The length is passed apart from the name because in "--block=16" the name ends at the equals
// sign, not at a terminator. Comparing the length as well as the bytes makes the match exact:
// neither "--blo" nor "--blocks" finds "--block". Null when no row matches.
const OptionEntry* FindLong(const char* name, std::size_t length) {
    for (const OptionEntry& entry : kOptionTable)
        if (std::strlen(entry.longForm) == length && std::strncmp(entry.longForm, name, length) == 0) return &entry;
    return nullptr;
}

// Letters are matched by case, so -q and -Q are different options. Rows without a short form hold
// letter 0, which ReadShortOptions never asks for, as its loop stops at the terminator.
const OptionEntry* FindShort(char letter) {
    for (const OptionEntry& entry : kOptionTable)
        if (entry.letter == letter) return &entry;
    return nullptr;
}

// Reads a decimal number from lowest to highest at text, with a sign only when lowest is below
// zero; end is set past it.
bool ReadNumber(const char* text, std::int64_t lowest, std::int64_t highest, std::int64_t* number, const char** end) {
    // With lowest at 1 the minus sign is not consumed, so the digit test below refuses "-5"
    // straight away.
    const bool negative = *text == '-' && lowest < 0;
    const char* digit = negative ? text + 1 : text;
    if (*digit < '0' || *digit > '9') return false;
    // The limit for the size of the number without its sign: for a negative one it is lowest
    // turned positive, so the loop can work on positive values alone.
    const std::int64_t largest = negative ? -lowest : highest;
    std::int64_t value = 0;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        value = value * 10 + (*digit - '0');
        // Checked after each digit, so value never grows far past the limit and cannot overflow
        // however many digits follow. With a highest of 100, "250" goes 2, 25, 250 and is refused
        // at the third digit.
        if (value > largest) return false;
    }
    *number = negative ? -value : value;
    *end = digit;
    // Catches what the loop cannot, a number too small: "0" where lowest is 1.
    return *number >= lowest;
}

// One number gives a square block: "16" is 16 x 16, "16x8" is 16 wide and 8 high. Only a small x
// separates the sides, and "16x" fails for want of a second number. The settings are written after
// the whole text has passed, so a refused value leaves them as they were.
bool ReadBlock(const char* text, CrystallizeSettings* settings) {
    std::int64_t width = 0;
    std::int64_t height = 0;
    const char* end = text;
    if (!ReadNumber(text, 1, kLargestBlockSide, &width, &end)) return false;
    // Stands when no second side follows; otherwise the next line overwrites it.
    height = width;
    if (*end == 'x' && !ReadNumber(end + 1, 1, kLargestBlockSide, &height, &end)) return false;
    if (*end != 0) return false;
    settings->blockWidth = static_cast<std::int32_t>(width);
    settings->blockHeight = static_cast<std::int32_t>(height);
    return true;
}

// Needs exactly four numbers without blanks: "-5,10,20,30" gives x -5, y 10, width 20 and height
// 30. The shape is set to a rectangle, and ReadRegion replaces it for an ellipse.
bool ReadRectangle(const char* text, MosaicRegion* region) {
    std::int64_t parts[4];
    const char* next = text;
    for (int i = 0; i < 4; ++i) {
        // X and Y may lie left of or above the picture: the region is clipped to it.
        const std::int64_t lowest = i < 2 ? -kLargestCoordinate : 1;
        if (!ReadNumber(next, lowest, kLargestCoordinate, &parts[i], &next)) return false;
        // A comma must follow each of the first three numbers and the terminator the fourth, so
        // both a missing part and a trailing fifth one are refused.
        if (*next != (i < 3 ? ',' : 0)) return false;
        // After the fourth number this steps past the terminator, but the loop ends there and next
        // is not read again.
        ++next;
    }
    *region = {RegionShape::kRectangle, parts[0], parts[1], parts[2], parts[3]};
    return true;
}

// Keeps the region as an argument; the last -r is also crystallize's one region, for the
// library's pass.
bool ReadRegion(const char* text, RegionShape shape, CommandOptions* options) {
    MosaicRegion region;
    if (!ReadRectangle(text, &region)) return false;
    region.shape = shape;
    // A null file marks a region read from the command line; --regions stores the opposite, a file
    // and an empty region. Both go into one list in the order given, which matters because the
    // first region to cover a pixel paints it. The array is the caller's and its size is not
    // checked here.
    options->regionArguments[options->regionArgumentCount++] = {region, nullptr};
    // An ellipse is kept in the list only, since these settings describe a plain rectangle. A
    // later -r overwrites them, while the list keeps both.
    if (shape == RegionShape::kRectangle) {
        CrystallizeSettings& settings = options->crystallize;
        settings.hasRegion = true;
        settings.regionX = region.x;
        settings.regionY = region.y;
        settings.regionWidth = region.width;
        settings.regionHeight = region.height;
    }
    return true;
}

// #rrggbb in either case, or a name.
bool ReadColour(const char* text, PictureColour* colour) {
    constexpr struct {
        const char* name;
        PictureColour colour;
    } kNames[] = {{"black", {0, 0, 0}}, {"white", kWhite}, {"grey", {128, 128, 128}}, {"gray", {128, 128, 128}}};
    for (const auto& named : kNames) {
        if (strcasecmp(text, named.name) == 0) {
            *colour = named.colour;
            return true;
        }
    }
    // Exactly seven bytes, so the digit loop below stays inside the string; the three-digit form
    // "#f80" is refused.
    if (text[0] != '#' || std::strlen(text) != 7) return false;
    std::uint8_t parts[3];
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        for (int j = 1; j <= 2; ++j) {
            // Pair i sits at positions 2i+1 and 2i+2, after the #. In "#1a2B3c" the green pair is
            // at 3 and 4: '2' and 'B' give 2 * 16 + 11 = 43.
            const char digit = text[2 * i + j];
            const int half = digit >= '0' && digit <= '9'   ? digit - '0'
                             : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                             : digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                            : -1;
            if (half < 0) return false;
            value = value * 16 + half;
        }
        parts[i] = static_cast<std::uint8_t>(value);
    }
    *colour = {parts[0], parts[1], parts[2]};
    return true;
}

// A format by its name or by the other extension its files are known by, as an output's name
// tells it (jpg for jpeg).
bool ReadFormat(const char* text, PictureFormat* format) {
    for (const FormatName& name : kFormatNames) {
        // Case is ignored. A null extension marks a format with no second name and must be tested
        // first, as strcasecmp cannot take null.
        if (strcasecmp(name.name, text) == 0 || (name.extension != nullptr && strcasecmp(name.extension, text) == 0)) {
            *format = name.format;
            return true;
        }
    }
    return false;
}

// Joins the format names with ", " for both the help and the bad-format message. The capacity must
// be at least 1, for the terminator written first.
void ListFormats(char* out, std::size_t capacity) {
    std::size_t used = 0;
    out[0] = 0;
    for (const FormatName& name : kFormatNames) {
        const int wrote = std::snprintf(out + used, capacity - used, "%s%s", used == 0 ? "" : ", ", name.name);
        // snprintf returns the length it wanted, so a result that reaches the space left means the
        // name was cut. The text is still terminated; stopping here keeps used from passing
        // capacity, which would make the next subtraction wrap round.
        if (wrote < 0 || static_cast<std::size_t>(wrote) >= capacity - used) break;
        used += static_cast<std::size_t>(wrote);
    }
}

// Options given so far that are checked only against each other, once all are read.
struct Flags {
    // CommandOptions keeps only the last of two opposing choices: after "-q -v" its verbosity is
    // kVerbose and the -q is lost. These flags remember both, so that CheckTogether can refuse the
    // pair in either order.
    bool verbose = false;
    bool quiet = false;
    bool fill = false;
    bool secure = false;
    bool keepMetadata = false;
    bool strip = false;
};

// Stores one option. The value is null exactly when the row has no valueName, which the two
// readers see to, so the cases that take a value use it unchecked. A case that breaks leaves a
// message whose first two arguments are filled in below the switch; one that returns false has a
// complete message already.
bool Apply(const OptionEntry& entry, const char* spelled, const char* value, CommandOptions* options, Flags* flags,
           MessageLine* error) {
    std::int64_t number = 0;
    const char* end = nullptr;
    switch (entry.id) {
        case OptionId::kBlock:
            if (ReadBlock(value, &options->crystallize)) return true;
            *error = MakeLine(Message::kBadBlock, nullptr);
            break;
        case OptionId::kRegion:
        case OptionId::kEllipse:
            if (ReadRegion(value, entry.id == OptionId::kRegion ? RegionShape::kRectangle : RegionShape::kEllipse,
                           options))
                return true;
            *error = MakeLine(Message::kBadRegion, nullptr);
            break;
        case OptionId::kRegionsFile:
            // An empty FILE is refused at once, and its message takes no arguments, hence the
            // direct return. "-" passes here and is compared with the input path in CheckTogether.
            if (*value != 0) {
                options->regionArguments[options->regionArgumentCount++] = {{}, value};
                return true;
            }
            *error = MakeLine(Message::kEmptyPath, nullptr);
            return false;
        case OptionId::kFill:
            if (ReadColour(value, &options->fill)) {
                flags->fill = true;
                options->paint = RegionPaint::kFill;
                return true;
            }
            *error = MakeLine(Message::kBadColour, nullptr);
            break;
        case OptionId::kSecure:
            flags->secure = true;
            options->paint = RegionPaint::kSecure;
            return true;
        case OptionId::kOutputFolder:
            // Taken as it stands, even when empty or "-"; CheckTogether refuses those two.
            options->outputFolder = value;
            return true;
        case OptionId::kJobs:
            // The test of *end refuses trailing text such as "4x", which ReadNumber alone would
            // accept as 4.
            if (ReadNumber(value, 1, kMostJobs, &number, &end) && *end == 0) {
                options->jobs = static_cast<int>(number);
                return true;
            }
            *error = MakeLine(Message::kBadJobs, nullptr);
            break;
        case OptionId::kFormat:
            if (ReadFormat(value, &options->format)) {
                options->formatGiven = true;
                return true;
            }
            *error = MakeLine(Message::kBadFormat, nullptr);
            // The third %s of this message. The list is built in the line's own storage, because a
            // local buffer would be gone by the time the line is printed.
            ListFormats(error->numbers[2], kArgumentBytes);
            break;
        case OptionId::kQuality:
            if (ReadNumber(value, 1, 100, &number, &end) && *end == 0) {
                options->quality = static_cast<int>(number);
                options->qualityGiven = true;
                return true;
            }
            *error = MakeLine(Message::kBadQuality, nullptr);
            break;
        case OptionId::kBackground:
            if (ReadColour(value, &options->background)) return true;
            *error = MakeLine(Message::kBadColour, nullptr);
            break;
        case OptionId::kKeepMetadata:
            flags->keepMetadata = true;
            options->metadata = MetadataKept::kAll;
            return true;
        case OptionId::kStrip:
            flags->strip = true;
            options->metadata = MetadataKept::kNone;
            return true;
        case OptionId::kVerbose:
            flags->verbose = true;
            options->verbosity = Verbosity::kVerbose;
            return true;
        case OptionId::kQuiet:
            flags->quiet = true;
            options->verbosity = Verbosity::kQuiet;
            return true;
        case OptionId::kHelp:
            options->action = CommandAction::kHelp;
            return true;
        case OptionId::kVersion:
            options->action = CommandAction::kVersion;
            return true;
    }
    // Reached by the cases that break. Only pointers are stored, so the value must outlive the
    // error line. "-b 0" is reported as "-b 0: not a block size", with the option in the form the
    // user chose.
    error->arguments[0] = spelled;
    error->arguments[1] = value;
    return false;
}

// Copies the name into the line rather than pointing at it, since it may be part of a longer word
// or a local array without a terminator; the precision stops the copy after length bytes. From
// "--blok=16" it takes "--blok".
MessageLine NamedOption(Message message, const char* option, std::size_t length) {
    MessageLine line = MakeLine(message, nullptr);
    std::snprintf(line.numbers[0], kArgumentBytes, "%.*s", static_cast<int>(length), option);
    return line;
}

// Reads one argument that starts with "--"; index moves past a value given as the next argument.
bool ReadLongOption(int count, const char* const* arguments, int* index, CommandOptions* options, Flags* flags,
                    MessageLine* error) {
    const char* word = arguments[*index];
    const char* equals = std::strchr(word, '=');
    // The name ends at the first equals sign, so a value may itself contain more of them.
    const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - word) : std::strlen(word);
    const OptionEntry* entry = FindLong(word, length);
    if (entry == nullptr) {
        *error = NamedOption(Message::kUnknownOption, word, length);
        return false;
    }
    const char* value = nullptr;
    if (entry->valueName == nullptr && equals != nullptr) {
        *error = NamedOption(Message::kUnexpectedValue, word, length);
        return false;
    }
    if (entry->valueName != nullptr) {
        if (equals != nullptr) {
            // "--block=" gives an empty value, not a missing one; whether it is acceptable is left
            // to Apply and the later checks.
            value = equals + 1;
        } else if (*index + 1 < count) {
            // The next argument is taken even if it starts with a dash, as "--region -5,0,20,20"
            // and "--regions -" need. Moving index keeps ParseOptions from reading it again as an
            // option or a path.
            value = arguments[++*index];
        } else {
            *error = NamedOption(Message::kMissingValue, word, length);
            return false;
        }
    }
    return Apply(*entry, entry->longForm, value, options, flags, error);
}

// Reads one argument of single-letter options, such as -v, -vq, -b 16 or -b16.
bool ReadShortOptions(int count, const char* const* arguments, int* index, CommandOptions* options, Flags* flags,
                      MessageLine* error) {
    const char* word = arguments[*index];
    // Walks the letters until one takes a value, which uses up the rest of the word: "-vb16" is -v
    // and then -b with "16".
    for (const char* letter = word + 1; *letter != 0; ++letter) {
        const OptionEntry* entry = FindShort(*letter);
        if (entry == nullptr) {
            // Two bytes without a terminator, so the length has to go along with them.
            const char option[] = {'-', *letter};
            *error = NamedOption(Message::kUnknownOption, option, sizeof option);
            return false;
        }
        if (entry->valueName == nullptr) {
            if (!Apply(*entry, entry->shortForm, nullptr, options, flags, error)) return false;
            // After -h or -V the remaining letters are not looked at, so an unknown letter behind
            // them is no error.
            if (options->action != CommandAction::kRun) return true;
            continue;
        }
        // Whatever follows the letter is the value as it stands, with no equals sign skipped:
        // "-b=16" passes "=16", which is refused as a block size.
        const char* value = letter[1] != 0 ? letter + 1 : nullptr;
        if (value == nullptr && *index + 1 < count) value = arguments[++*index];
        if (value == nullptr) {
            *error = NamedOption(Message::kMissingValue, entry->shortForm, 2);
            return false;
        }
        return Apply(*entry, entry->shortForm, value, options, flags, error);
    }
    return true;
}

bool Refuse(Message message, MessageLine* error) {
    *error = MakeLine(message, nullptr);
    return false;
}

bool CheckPath(const char* path, MessageLine* error) {
    if (*path == 0) return Refuse(Message::kEmptyPath, error);
    return true;
}

// The checks that need every argument read.
bool CheckTogether(const CommandOptions& options, const Flags& flags, MessageLine* error) {
    if (flags.quiet && flags.verbose) return Refuse(Message::kQuietAndVerbose, error);
    if (flags.fill && flags.secure) return Refuse(Message::kFillAndSecure, error);
    // A picture from standard input leaves nothing there for the regions.
    for (int i = 0; i < options.regionArgumentCount; ++i) {
        const char* file = options.regionArguments[i].file;
        // Looking at the first path is enough: without a folder it is INPUT, while a "-" in second
        // place means standard output. With a folder, a "-" among the later inputs is refused
        // further down.
        if (file != nullptr && std::strcmp(file, "-") == 0 && options.pathCount > 0 &&
            std::strcmp(options.paths[0], "-") == 0)
            return Refuse(Message::kRegionsAndPictureFromStdin, error);
    }
    if (flags.keepMetadata && flags.strip) return Refuse(Message::kKeepAndStrip, error);
    // Comes before the counts, so a single empty argument is reported as empty rather than as a
    // missing path.
    for (int i = 0; i < options.pathCount; ++i)
        if (!CheckPath(options.paths[i], error)) return false;
    const char* folder = options.outputFolder;
    // Without -o there must be exactly two paths, INPUT and OUTPUT; with it every path is an input
    // and one is enough.
    if (folder == nullptr) {
        if (options.pathCount < 2) return Refuse(Message::kMissingPaths, error);
        if (options.pathCount > 2) return Refuse(Message::kTooManyPaths, error);
        return true;
    }
    if (!CheckPath(folder, error)) return false;
    if (std::strcmp(folder, "-") == 0) return Refuse(Message::kFolderIsStdout, error);
    if (options.pathCount == 0) return Refuse(Message::kMissingInputs, error);
    for (int i = 0; i < options.pathCount; ++i)
        if (std::strcmp(options.paths[i], "-") == 0) return Refuse(Message::kStdinIntoFolder, error);
    return true;
}

// Writes text from column start to the end of the line, wrapping at kHelpWidth with later lines
// indented to start.
constexpr int kHelpWidth = 80;

// column is where the cursor already stands, so text can continue a line that has been started.
// Widths are counted in bytes, and a word too long for a line is written whole. A single blank at
// the end of text is dropped, which PrintHelp relies on.
void PrintWrapped(std::FILE* stream, const char* text, int start, int column) {
    while (*text != 0) {
        const char* end = text;
        while (*end != 0 && *end != ' ') ++end;
        const int length = static_cast<int>(end - text);
        // Lines end at column 79 at most: from column 70 a word of 8 bytes reaches 79 and fits,
        // one of 9 would reach 80 and wraps. The first test keeps a long word at the start of a
        // line from causing an empty line.
        if (column > start && column + 1 + length >= kHelpWidth) {
            std::fprintf(stream, "\n%*s", start, "");
            column = start;
        } else if (column > start) {
            std::fputc(' ', stream);
            ++column;
        }
        std::fwrite(text, 1, static_cast<std::size_t>(length), stream);
        column += length;
        text = *end == ' ' ? end + 1 : end;
    }
    std::fputc('\n', stream);
}

constexpr const char* kSynopsis =
    "Usage: quorvel [OPTIONS] INPUT OUTPUT\n"
    "       quorvel [OPTIONS] -o FOLDER INPUT...\n";

}  // namespace

// Nothing is copied: the paths, the folder, region files and values in error point into arguments,
// which must outlive them. paths and regions each need room for count - 1 entries, as one argument
// adds at most one entry to either. Returns false with error set, or true with options ready or
// with action set to help or version.
bool ParseOptions(int count, const char* const* arguments, const char** paths, RegionArgument* regions,
                  CommandOptions* options, MessageLine* error) {
    *options = CommandOptions{};
    options->paths = paths;
    options->regionArguments = regions;
    Flags flags;
    bool optionsEnded = false;
    for (int i = 1; i < count; ++i) {
        const char* word = arguments[i];
        // A lone "-" is a path, standing for a standard stream. An empty argument lands here too
        // and is refused by CheckTogether.
        if (optionsEnded || word[0] != '-' || word[1] == 0) {
            paths[options->pathCount++] = word;
            continue;
        }
        // Only the first "--" is dropped. After "-- -v" the path is "-v", and a second "--" would
        // be a path as well.
        if (std::strcmp(word, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        const bool read = word[1] == '-' ? ReadLongOption(count, arguments, &i, options, &flags, error)
                                         : ReadShortOptions(count, arguments, &i, options, &flags, error);
        if (!read) return false;
        // Help and version need no paths, so the checks are skipped and later arguments go unread.
        // A mistake before them still fails: "--nonsense -h" reports the unknown option.
        if (options->action != CommandAction::kRun) return true;
    }
    return CheckTogether(*options, flags, error);
}

void PrintHelp(std::FILE* stream) {
    std::fputs(kSynopsis, stream);
    PrintWrapped(stream,
                 "Paints every block of a picture with the block's mean colour: a crystallize mosaic. Reads "
                 "uncompressed 24-bit BMP, PNG, JPEG, WebP, TIFF, GIF, HEIC and AVIF, and writes any of "
                 "them: the format -f names, else the one OUTPUT's name ends in (.bmp, .png, .jpg, .jpeg, .webp, .tif, "
                 ".tiff, .gif, .heic, .heif, .avif), else "
                 "INPUT's own. - as INPUT reads standard input, as OUTPUT writes standard output.",
                 0, 0);
    std::fputs("\nOptions:\n", stream);
    constexpr int kTextColumn = 30;
    for (const OptionEntry& entry : kOptionTable) {
        // fprintf returns the number of characters written, which serves as the column. The six
        // blanks of the second form match the width of "  -b, ", so long names line up with or
        // without a letter.
        int column = entry.shortForm != nullptr ? std::fprintf(stream, "  %s, %s", entry.shortForm, entry.longForm)
                                                : std::fprintf(stream, "      %s", entry.longForm);
        if (entry.valueName != nullptr) column += std::fprintf(stream, " %s", entry.valueName);
        // Pads to the text column: "  -o, --output-folder FOLDER" takes 28 columns and gets 2
        // blanks. A row of 30 or more would get a single one.
        std::fprintf(stream, "%*s", column < kTextColumn ? kTextColumn - column : 1, "");
        // Holds the row's text with the format list after it; anything beyond 511 bytes would be
        // cut.
        char help[2 * kArgumentBytes];
        char formats[kArgumentBytes];
        ListFormats(formats, sizeof formats);
        // The formats come from their table, so a new one is listed where it is added.
        std::snprintf(help, sizeof help, "%s %s", entry.help, entry.id == OptionId::kFormat ? formats : "");
        PrintWrapped(stream, help, kTextColumn, column < kTextColumn ? kTextColumn : column + 1);
    }
    // "--" has no row in the table, as ParseOptions handles it itself. Two blanks, two dashes and
    // a field of 26 bring its text to column 30 like the others.
    std::fprintf(stream, "  --%*send of options: every later argument is a file\n", kTextColumn - 4, "");
    std::fputs("\nExit status:\n", stream);
    // The index is the exit status printed beside the text, so the order must stay 0, 1, 2.
    const Message statuses[] = {Message::kExitWritten, Message::kExitFailed, Message::kExitUsage};
    for (int status = 0; status < 3; ++status) std::fprintf(stream, "  %d  %s\n", status, TextOf(statuses[status]));
    std::fputs("\n", stream);
    PrintWrapped(
        stream,
        "What went wrong is said on standard error as \"quorvel: NAME: what happened\"; quorvel(1) lists it all.", 0,
        0);
}

// The short form for wrong usage: the same synopsis as the help, then a pointer to the full text.
void PrintUsageHint(std::FILE* stream) {
    std::fputs(kSynopsis, stream);
    std::fputs("Try 'quorvel --help' for more.\n", stream);
}
