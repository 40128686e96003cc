// SPDX-License-Identifier: MIT
// The command's options read in this process: every form that is accepted and every way of
// giving them wrongly, with the message and what it quotes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message_fixture.h"
#include "options.h"

namespace {

// Feeds word lists to ParseOptions in this process and compares the filled CommandOptions, the
// kept paths or the error with what a table row expects. Parse stands between the tables and the
// parser: it builds the argument array, supplies the buffers and hands back a Parsed that owns its
// path strings and region slots. The accepted flag has to be looked at first, because paths are
// copied only for an accepted command line. One test leaves the parser aside: HelpText captures
// the printed help in memory, and the test holds it against the option and format tables.
struct Parsed {
    bool accepted;
    CommandOptions options;
    std::vector<std::string> paths;
    MessageLine error;
    std::vector<RegionArgument> regions;
};

// Runs the parser on words as if they followed the program's name. The argument pointers lead into
// words, so a caller keeps its list alive while it reads names out of the options, as the loops
// over table rows do.
Parsed Parse(const std::vector<std::string>& words) {
    std::vector<const char*> arguments{"quorvel"};
    for (const auto& word : words) arguments.push_back(word.c_str());
    // One slot for each argument, the program's name included, so there is room even when every
    // word is a path.
    std::vector<const char*> paths(arguments.size());
    Parsed parsed{};
    // The options point into it; moving parsed keeps its buffer.
    parsed.regions.resize(arguments.size());
    // The count includes the program's name in slot 0, as main would receive it: two words give a
    // count of 3.
    parsed.accepted = ParseOptions(static_cast<int>(arguments.size()), arguments.data(), paths.data(),
                                   parsed.regions.data(), &parsed.options, &parsed.error);
    // The paths are copied into strings here because the pointer buffer dies with this call. On
    // refusal they stay empty, so pathCount is not relied on.
    if (parsed.accepted) parsed.paths.assign(paths.begin(), paths.begin() + parsed.options.pathCount);
    return parsed;
}

// Expected region numbers, in a type wide enough for both ends of the accepted range, -2147483647
// and 2147483647.
struct Region {
    std::int64_t x, y, width, height;
};

// Rows are filled by position, and the fields after paths have the parser's expected defaults. A
// row therefore stops at the last field it changes but must spell out those before it: the row for
// four jobs writes 10, 10, nullptr and an empty folder to reach the 4. A new field belongs at the
// end, or the existing rows shift.
struct AcceptedCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> paths;
    int blockWidth = 10;
    int blockHeight = 10;
    // Null means that hasRegion must be false; otherwise it points at one of the regions declared
    // at the top of the test.
    const Region* region = nullptr;
    // Empty stands for no output folder at all. The two need no telling apart, since -o with an
    // empty name is refused.
    std::string folder = "";
    int jobs = 0;
    Verbosity verbosity = Verbosity::kNormal;
    CommandAction action = CommandAction::kRun;
};

// Rows sit on the limits where there are any: blocks of 1 and 4096, jobs of 1 and 1024. The
// refused table holds the neighbours 0, 4097 and 1025, so a limit that moves by one fails in one
// of the two tests.
TEST(CommandOptions, AcceptsEveryForm) {
    const Region inside{5, 6, 7, 8};
    const Region aboveLeft{-3, -4, 10, 20};
    // The ends of the range in one region: x at its highest, y at its lowest. One step further,
    // 2147483648 or -2147483648, is refused.
    const Region largest{2147483647, -2147483647, 2147483647, 1};
    // The help and version rows show that reading stops at that option. In the row a --version -b
    // 0, the path a is already kept and the block of 0, an error elsewhere, is never judged; in
    // -vh x the letter v has taken effect but x is not collected.
    const AcceptedCase cases[] = {
        {"defaults", {"a", "b"}, {"a", "b"}},
        {"square block", {"-b", "16", "a", "b"}, {"a", "b"}, 16, 16},
        {"block joined to its letter", {"-b16x9", "a", "b"}, {"a", "b"}, 16, 9},
        {"block after an equals sign", {"--block=7x3", "a", "b"}, {"a", "b"}, 7, 3},
        {"largest block", {"--block", "4096", "a", "b"}, {"a", "b"}, 4096, 4096},
        {"one column of blocks", {"-b", "1x4096", "a", "b"}, {"a", "b"}, 1, 4096},
        {"leading zeros", {"-b", "007x010", "a", "b"}, {"a", "b"}, 7, 10},
        {"the last block wins", {"-b", "3", "-b", "5", "a", "b"}, {"a", "b"}, 5, 5},
        {"region", {"-r", "5,6,7,8", "a", "b"}, {"a", "b"}, 10, 10, &inside},
        {"region above and left of the picture", {"--region=-3,-4,10,20", "a", "b"}, {"a", "b"}, 10, 10, &aboveLeft},
        {"largest region numbers",
         {"-r", "2147483647,-2147483647,2147483647,1", "a", "b"},
         {"a", "b"},
         10,
         10,
         &largest},
        {"folder", {"-o", "out", "a", "b", "c"}, {"a", "b", "c"}, 10, 10, nullptr, "out"},
        {"folder after an equals sign", {"--output-folder=out", "a"}, {"a"}, 10, 10, nullptr, "out"},
        {"folder after the inputs", {"a", "b", "c", "-o", "out/"}, {"a", "b", "c"}, 10, 10, nullptr, "out/"},
        {"jobs", {"-j", "4", "a", "b"}, {"a", "b"}, 10, 10, nullptr, "", 4},
        {"most jobs", {"-j1024", "a", "b"}, {"a", "b"}, 10, 10, nullptr, "", 1024},
        {"one job", {"--jobs=1", "a", "b"}, {"a", "b"}, 10, 10, nullptr, "", 1},
        {"format in capitals", {"-f", "BMP", "a", "b"}, {"a", "b"}},
        {"format after an equals sign", {"--format=bmp", "a", "b"}, {"a", "b"}},
        {"verbose", {"-v", "a", "b"}, {"a", "b"}, 10, 10, nullptr, "", 0, Verbosity::kVerbose},
        {"quiet", {"a", "b", "--quiet"}, {"a", "b"}, 10, 10, nullptr, "", 0, Verbosity::kQuiet},
        {"letters joined, the last with its value",
         {"-vj4", "a", "b"},
         {"a", "b"},
         10,
         10,
         nullptr,
         "",
         4,
         Verbosity::kVerbose},
        {"options between the paths", {"a", "-b", "5", "b"}, {"a", "b"}, 5, 5},
        {"paths after --", {"--", "-a", "--b"}, {"-a", "--b"}},
        {"-- taken once", {"--", "--", "-b"}, {"--", "-b"}},
        {"standard input and output", {"-", "-"}, {"-", "-"}},
        {"names in any bytes", {"caf\xe9.bmp", "\xc0\xaf"}, {"caf\xe9.bmp", "\xc0\xaf"}},
        {"folder of any bytes", {"-o", "\xed\xa0\x80", "a"}, {"a"}, 10, 10, nullptr, "\xed\xa0\x80"},
        {"help alone", {"-h"}, {}, 10, 10, nullptr, "", 0, Verbosity::kNormal, CommandAction::kHelp},
        {"help before a wrong option",
         {"--help", "--frobnicate"},
         {},
         10,
         10,
         nullptr,
         "",
         0,
         Verbosity::kNormal,
         CommandAction::kHelp},
        {"help among letters", {"-vh", "x"}, {}, 10, 10, nullptr, "", 0, Verbosity::kVerbose, CommandAction::kHelp},
        {"version", {"-V"}, {}, 10, 10, nullptr, "", 0, Verbosity::kNormal, CommandAction::kVersion},
        {"version in full",
         {"a", "--version", "-b", "0"},
         {"a"},
         10,
         10,
         nullptr,
         "",
         0,
         Verbosity::kNormal,
         CommandAction::kVersion},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = Parse(c.words);
        // A refused row ends the whole test here, since the comparisons below mean nothing without
        // filled options. The trace names the row.
        ASSERT_TRUE(parsed.accepted);
        const CommandOptions& options = parsed.options;
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(parsed.paths, c.paths);
        EXPECT_EQ(options.crystallize.blockWidth, c.blockWidth);
        EXPECT_EQ(options.crystallize.blockHeight, c.blockHeight);
        EXPECT_EQ(options.crystallize.hasRegion, c.region != nullptr);
        // Without a region the four numbers are left unchecked; only hasRegion says whether they
        // count.
        if (c.region != nullptr) {
            EXPECT_EQ(options.crystallize.regionX, c.region->x);
            EXPECT_EQ(options.crystallize.regionY, c.region->y);
            EXPECT_EQ(options.crystallize.regionWidth, c.region->width);
            EXPECT_EQ(options.crystallize.regionHeight, c.region->height);
        }
        // A null folder is turned into an empty text first, as comparing a string with a null
        // pointer is undefined.
        EXPECT_EQ(options.outputFolder != nullptr ? options.outputFolder : "", c.folder);
        EXPECT_EQ(options.jobs, c.jobs);
        // The same for each row: the two that name a format give bmp, in capitals and in small
        // letters, and the others rely on the default.
        EXPECT_EQ(options.format, PictureFormat::kBmp);
        EXPECT_EQ(options.verbosity, c.verbosity);
    }
}

// The arguments are what the message quotes, in order: the option as the user wrote it, then its
// value where the value is at fault. So -j4x gives -j and 4x, --frobnicate=3 gives the name
// without its value, and -vx gives -x, the one letter that is wrong.
struct RefusedCase {
    std::vector<std::string> words;
    Message message;
    std::vector<std::string> arguments;
};

// The format and whether it was given are checked apart, because a line without -f also ends with
// kBmp. The quality is read whatever the format is: -Q100 alone gives 100 and leaves formatGiven
// false. Its limits are 1 and 100, with 90 when nothing is said.
TEST(CommandOptions, ReadsTheFormatAndTheJpegQuality) {
    struct FormatCase {
        std::vector<std::string> words;
        bool formatGiven;
        PictureFormat format;
        int quality;
    };
    const FormatCase cases[] = {
        {{"a", "b"}, false, PictureFormat::kBmp, 90},
        {{"-f", "PNG", "a", "b"}, true, PictureFormat::kPng, 90},
        {{"--format=jpeg", "-Q", "1", "a", "b"}, true, PictureFormat::kJpeg, 1},
        // The other extension a format's files are known by, as an output's name tells it.
        {{"-f", "jpg", "a", "b"}, true, PictureFormat::kJpeg, 90},
        {{"--format=JPG", "a", "b"}, true, PictureFormat::kJpeg, 90},
        {{"-Q100", "a", "b"}, false, PictureFormat::kBmp, 100},
        {{"--quality", "75", "a", "b"}, false, PictureFormat::kBmp, 75},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const Parsed parsed = Parse(c.words);
        ASSERT_TRUE(parsed.accepted);
        EXPECT_EQ(parsed.options.formatGiven, c.formatGiven);
        EXPECT_EQ(parsed.options.format, c.format);
        EXPECT_EQ(parsed.options.quality, c.quality);
    }
}

// Every region option is kept in order, the files unread; the last -r is also the one region the
// library's pass takes.
TEST(CommandOptions, KeepsEveryRegionInOrderWithItsPaint) {
    struct RegionCase {
        std::vector<std::string> words;
        // A region and a file entry share one list, so each is written as a short text and a
        // single comparison checks kind, numbers and order together.
        std::vector<std::string> kept;  // "r X,Y,W,H", "e X,Y,W,H" or "file NAME"
        RegionPaint paint;
        PictureColour fill;
    };
    // Colours come by name or as hexadecimal pairs in either case: #0A0b0C is 10, 11, 12. Rows
    // without --fill expect white, also under --secure, and the last row shows that a fill is
    // accepted with no region to paint.
    const RegionCase cases[] = {
        {{"-r", "1,2,3,4", "-r5,6,7,8", "a", "b"}, {"r 1,2,3,4", "r 5,6,7,8"}, RegionPaint::kMosaic, kWhite},
        {{"--ellipse=-1,-2,3,4", "--regions", "list", "-r", "9,9,9,9", "a", "b"},
         {"e -1,-2,3,4", "file list", "r 9,9,9,9"},
         RegionPaint::kMosaic,
         kWhite},
        {{"--fill", "#0A0b0C", "a", "b", "--regions=-"}, {"file -"}, RegionPaint::kFill, {10, 11, 12}},
        {{"--secure", "-e", "0,0,1,1", "a", "b"}, {"e 0,0,1,1"}, RegionPaint::kSecure, kWhite},
        {{"--fill=grey", "a", "b"}, {}, RegionPaint::kFill, {128, 128, 128}},
    };
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const Parsed parsed = Parse(c.words);
        ASSERT_TRUE(parsed.accepted);
        const CommandOptions& options = parsed.options;
        std::vector<std::string> kept;
        // The count bounds the loop, not the size of the buffer, which has a slot for every
        // argument. The first row has five words and so six slots, of which two are used.
        for (int i = 0; i < options.regionArgumentCount; ++i) {
            const RegionArgument& argument = options.regionArguments[i];
            const MosaicRegion& region = argument.region;
            // A file name marks a list still to be read; only without one do the region's shape
            // and numbers describe the entry.
            kept.push_back(argument.file != nullptr
                               ? std::string("file ") + argument.file
                               : std::string(region.shape == RegionShape::kEllipse ? "e " : "r ") +
                                     std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                                     std::to_string(region.width) + "," + std::to_string(region.height));
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(options.paint, c.paint);
        EXPECT_EQ(options.fill.red, c.fill.red);
        EXPECT_EQ(options.fill.green, c.fill.green);
        EXPECT_EQ(options.fill.blue, c.fill.blue);
    }
    // The words are a temporary that is gone after this statement, so only numbers are read from
    // the result. Expecting x 5 and height 8 tells the last -r from the first, which has 1 and 4,
    // and from the ellipse between them, which has 7 for both.
    const Parsed twice = Parse({"-r", "1,2,3,4", "-e", "7,7,7,7", "-r", "5,6,7,8", "a", "b"});
    ASSERT_TRUE(twice.accepted);
    EXPECT_EQ(twice.options.crystallize.regionX, 5);
    EXPECT_EQ(twice.options.crystallize.regionHeight, 8);
}

// Covers unknown names, missing or unwanted values, values out of range and options that clash.
// Long names must be written in full and in small letters: --bloc and --BLOCK are both unknown.
TEST(CommandOptions, RefusesWrongUsageNamingWhatIsWrong) {
    // A word after an option that takes a value is that value even if it starts with a dash: -b -3
    // is a bad block, not an unknown option. The block 99999999999999999999 is more than 64 bits
    // can hold, so it must be refused and not wrap round to a number in range.
    const RefusedCase cases[] = {
        {{}, Message::kMissingPaths, {}},
        {{"a"}, Message::kMissingPaths, {}},
        {{"a", "b", "c"}, Message::kTooManyPaths, {}},
        {{"--frobnicate", "a", "b"}, Message::kUnknownOption, {"--frobnicate"}},
        {{"a", "b", "--frobnicate=3"}, Message::kUnknownOption, {"--frobnicate"}},
        {{"--bloc", "8", "a", "b"}, Message::kUnknownOption, {"--bloc"}},
        {{"--BLOCK", "8", "a", "b"}, Message::kUnknownOption, {"--BLOCK"}},
        {{"-x", "a", "b"}, Message::kUnknownOption, {"-x"}},
        {{"-vx", "a", "b"}, Message::kUnknownOption, {"-x"}},
        {{"a", "b", "-b"}, Message::kMissingValue, {"-b"}},
        {{"a", "b", "--region"}, Message::kMissingValue, {"--region"}},
        {{"a", "b", "-vo"}, Message::kMissingValue, {"-o"}},
        {{"--verbose=yes", "a", "b"}, Message::kUnexpectedValue, {"--verbose"}},
        {{"-b", "0", "a", "b"}, Message::kBadBlock, {"-b", "0"}},
        {{"-b", "4097", "a", "b"}, Message::kBadBlock, {"-b", "4097"}},
        {{"-b", "10x0", "a", "b"}, Message::kBadBlock, {"-b", "10x0"}},
        {{"-b", "10x4097", "a", "b"}, Message::kBadBlock, {"-b", "10x4097"}},
        {{"-b", "10x", "a", "b"}, Message::kBadBlock, {"-b", "10x"}},
        {{"-b", "x10", "a", "b"}, Message::kBadBlock, {"-b", "x10"}},
        {{"-b", "-3", "a", "b"}, Message::kBadBlock, {"-b", "-3"}},
        {{"-b", "+3", "a", "b"}, Message::kBadBlock, {"-b", "+3"}},
        {{"-b", "8x8x8", "a", "b"}, Message::kBadBlock, {"-b", "8x8x8"}},
        {{"-b", "8X8", "a", "b"}, Message::kBadBlock, {"-b", "8X8"}},
        {{"-b", "99999999999999999999", "a", "b"}, Message::kBadBlock, {"-b", "99999999999999999999"}},
        {{"-b", "", "a", "b"}, Message::kBadBlock, {"-b", ""}},
        {{"--block=abc", "a", "b"}, Message::kBadBlock, {"--block", "abc"}},
        {{"-r", "1,2,3", "a", "b"}, Message::kBadRegion, {"-r", "1,2,3"}},
        {{"-r", "0,0,0,5", "a", "b"}, Message::kBadRegion, {"-r", "0,0,0,5"}},
        {{"-r", "0,0,5,-1", "a", "b"}, Message::kBadRegion, {"-r", "0,0,5,-1"}},
        {{"-r", "1,2,3,4,5", "a", "b"}, Message::kBadRegion, {"-r", "1,2,3,4,5"}},
        {{"-r", "1,,3,4", "a", "b"}, Message::kBadRegion, {"-r", "1,,3,4"}},
        {{"-r", "a,b,c,d", "a", "b"}, Message::kBadRegion, {"-r", "a,b,c,d"}},
        {{"-r", "2147483648,0,1,1", "a", "b"}, Message::kBadRegion, {"-r", "2147483648,0,1,1"}},
        {{"-r", "-2147483648,0,1,1", "a", "b"}, Message::kBadRegion, {"-r", "-2147483648,0,1,1"}},
        {{"--region=0,0,2147483648,1", "a", "b"}, Message::kBadRegion, {"--region", "0,0,2147483648,1"}},
        {{"-j", "0", "a", "b"}, Message::kBadJobs, {"-j", "0"}},
        {{"-j", "1025", "a", "b"}, Message::kBadJobs, {"-j", "1025"}},
        {{"-j", "four", "a", "b"}, Message::kBadJobs, {"-j", "four"}},
        {{"-j4x", "a", "b"}, Message::kBadJobs, {"-j", "4x"}},
        {{"-f", "xcf", "a", "b"}, Message::kBadFormat, {"-f", "xcf", "bmp, png, jpeg, webp, tiff, gif, heif, avif"}},
        {{"--format=", "a", "b"}, Message::kBadFormat, {"--format", "", "bmp, png, jpeg, webp, tiff, gif, heif, avif"}},
        {{"-Q", "0", "a", "b"}, Message::kBadQuality, {"-Q", "0"}},
        {{"--quality=101", "a", "b"}, Message::kBadQuality, {"--quality", "101"}},
        {{"-Q", "high", "a", "b"}, Message::kBadQuality, {"-Q", "high"}},
        {{"-q", "-v", "a", "b"}, Message::kQuietAndVerbose, {}},
        {{"--strip", "a", "b", "--keep-metadata"}, Message::kKeepAndStrip, {}},
        {{"--strip=yes", "a", "b"}, Message::kUnexpectedValue, {"--strip"}},
        {{"-o", "out"}, Message::kMissingInputs, {}},
        {{"-o", "out", "a", "-"}, Message::kStdinIntoFolder, {}},
        {{"-o", "-", "a"}, Message::kFolderIsStdout, {}},
        {{"-o", "", "a"}, Message::kEmptyPath, {}},
        {{"", "b"}, Message::kEmptyPath, {}},
        {{"-e", "1,2,3", "a", "b"}, Message::kBadRegion, {"-e", "1,2,3"}},
        {{"--ellipse=0,0,0,5", "a", "b"}, Message::kBadRegion, {"--ellipse", "0,0,0,5"}},
        {{"a", "b", "--regions"}, Message::kMissingValue, {"--regions"}},
        {{"--regions=", "a", "b"}, Message::kEmptyPath, {}},
        {{"--fill", "pink", "a", "b"}, Message::kBadColour, {"--fill", "pink"}},
        {{"--secure=yes", "a", "b"}, Message::kUnexpectedValue, {"--secure"}},
        {{"--fill", "black", "a", "b", "--secure"}, Message::kFillAndSecure, {}},
        {{"--regions", "-", "-", "b"}, Message::kRegionsAndPictureFromStdin, {}},
    };
    for (const RefusedCase& c : cases) {
        std::string words;
        // Brackets keep an empty word visible in the trace, where it shows as [].
        for (const auto& word : c.words) words += " [" + word + "]";
        SCOPED_TRACE(words);
        const Parsed parsed = Parse(c.words);
        ASSERT_FALSE(parsed.accepted);
        // The message's text is added because the enumerator alone would print as a number.
        EXPECT_EQ(parsed.error.message, c.message) << TextOf(parsed.error.message);
        // Usage errors concern the command line and not a particular file, so no file name goes
        // with them.
        EXPECT_EQ(parsed.error.name, nullptr);
        EXPECT_EQ(ArgumentsOf(parsed.error), c.arguments);
    }
}

// Gives PrintHelp a stream that grows in memory, so its output can be examined without a file or a
// second process.
std::string HelpText() {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* stream = open_memstream(&text, &length);
    PrintHelp(stream);
    // The buffer and its length are only settled once the stream is flushed or closed, so closing
    // has to come before the copy.
    std::fclose(stream);
    std::string help(text, length);
    // The stream's buffer belongs to the caller after closing and came from malloc, hence free.
    std::free(text);
    return help;
}

// Giving --strip twice is the same as giving it once; only the pair of --strip and --keep-metadata
// is refused, in the table of wrong usage.
TEST(CommandOptions, MetadataOptionsChooseWhatIsKept) {
    const struct {
        std::vector<std::string> words;
        MetadataKept kept;
    } cases[] = {
        {{"a", "b"}, MetadataKept::kSafe},
        {{"--keep-metadata", "a", "b"}, MetadataKept::kAll},
        {{"a", "--strip", "b"}, MetadataKept::kNone},
        {{"--strip", "--strip", "a", "b"}, MetadataKept::kNone},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.words);
        ASSERT_TRUE(parsed.accepted) << c.words[0];
        EXPECT_EQ(parsed.options.metadata, c.kept) << c.words[0];
    }
}

TEST(CommandOptions, HelpListsEveryOptionWithinEightyColumns) {
    const std::string help = HelpText();
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const OptionEntry& option = kOptionTable[i];
        // Long names line up in one column: two spaces, a short form such as -b, a comma and a
        // space take six places, the same as the six spaces before an option that has no short
        // form.
        std::string entry = option.shortForm != nullptr ? std::string("  ") + option.shortForm + ", " + option.longForm
                                                        : std::string("      ") + option.longForm;
        if (option.valueName != nullptr) entry += std::string(" ") + option.valueName;
        // The line break in front ties the entry to the start of a line, and the space behind it
        // ends the name, so --region is not found merely because --regions is listed.
        EXPECT_NE(help.find("\n" + entry + " "), std::string::npos) << entry;
    }
    for (const FormatName& format : kFormatNames) EXPECT_NE(help.find(format.name), std::string::npos);
    std::size_t start = 0;
    // Measures one line per round, from start up to but not including its newline; 79 bytes is the
    // most that passes.
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LT(end - start, 80u) << help.substr(start, end - start);
    // The loop leaves start just past the last newline, which is the end of the text only if
    // nothing follows that newline.
    EXPECT_EQ(start, help.size()) << "the help ends with a newline";
}

}  // namespace
