// SPDX-License-Identifier: MIT
// Many pictures in one run: each into the output folder under its own name, on several threads,
// a failure reported while the rest go on, and a progress line only on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "process_fixture.h"

namespace {

// Runs the command on whole folders of generated pictures and compares its files, messages and
// exit code with what the fixtures work out. Each test has a scratch folder of its own with in/
// and out/, made before it and removed after it. Pictures may finish in any order on several
// threads, so the message tests take off the summary, which must come last, and sort the remaining
// lines before comparing. The terminal test instead gives the command a pseudo-terminal as
// standard error and strips the progress drawings from what it captured.
class CommandBatch : public testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder();
        mkdir(Path("in").c_str(), 0755);
        mkdir(Path("out").c_str(), 0755);
    }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // count small pictures of many shapes, bottom-up and top-down, in in/.
    std::vector<std::string> MakePictures(int count, int smallest) {
        // Seeding with count gives a test the same shapes in each run. Widths span 30 values and
        // heights 24, from smallest up, and every third picture, starting with the first, is
        // top-down.
        std::mt19937 random(static_cast<unsigned>(count));
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            const int width = smallest + static_cast<int>(random() % 30);
            const int height = smallest + static_cast<int>(random() % 24);
            const BmpShape shape{width, i % 3 == 0 ? -height : height, random() % 5, random() % 4,
                                 static_cast<std::uint32_t>(i + 1)};
            names.push_back("pic-" + std::to_string(i) + ".bmp");
            WriteBytes(Path("in/" + names.back()), MakeBmp(shape));
        }
        return names;
    }

    std::string folder;
};

// The sign of a stored height only tells the row order, so a top-down picture is expected to be
// reported with a positive height.
std::string SizeOf(const Bytes& picture) {
    const auto width = static_cast<std::int32_t>(GetU32(picture, 18));
    const auto height = static_cast<std::int32_t>(GetU32(picture, 22));
    return std::to_string(width < 0 ? -width : width) + " x " + std::to_string(height < 0 ? -height : height);
}

TEST_F(CommandBatch, WritesEveryGoodPictureAndReportsEveryBadOne) {
    const std::vector<std::string> good = MakePictures(300, 1);
    // The PNG signature and one chunk length under a .bmp name. The file ends after these 12
    // bytes, and the message expected below is that the input is cut short.
    WriteBytes(Path("in/bad-png.bmp"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});
    Bytes truncated = MakeBmp({20, 20});
    // This shape has no trailer, so the three bytes come off the pixel array: 1251 of 54 + 20 * 60
    // = 1254 bytes remain.
    truncated.erase(truncated.end() - 3, truncated.end());
    WriteBytes(Path("in/bad-truncated.bmp"), truncated);
    Bytes eightBit = MakeBmp({20, 20});
    // Offset 28 holds the bits per pixel, and the expected message repeats this 8.
    eightBit[28] = 8;
    WriteBytes(Path("in/bad-8bit.bmp"), eightBit);
    // Outputs from before, which failed pictures must leave as they were.
    const Bytes old = {'o', 'l', 'd'};
    WriteBytes(Path("out/bad-png.bmp"), old);
    WriteBytes(Path("out/bad-truncated.bmp"), old);

    std::vector<std::string> inputs;
    for (const auto& name : good) inputs.push_back(Path("in/" + name));
    const std::vector<std::string> bad = {Path("in/bad-png.bmp"), Path("in/bad-truncated.bmp"), Path("in/bad-8bit.bmp"),
                                          Path("in/missing.bmp")};
    // Spreads the bad inputs among the good ones, at places 1, 98, 195 and 292, so that good
    // pictures come before and after each failure.
    for (std::size_t i = 0; i < bad.size(); ++i) inputs.insert(inputs.begin() + 1 + 97 * i, bad[i]);
    std::vector<std::string> arguments = {"-j", "4", "-o", Path("out")};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const CommandRun run = RunCommand(arguments);

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = SplitLines(run.err);
    ASSERT_FALSE(lines.empty());
    // 300 written out of 304 given, with 4 failed. The split lines have lost their newline, so it
    // is put back for the comparison.
    EXPECT_EQ(lines.back() + "\n", Line(Message::kSummaryFailed, "", {"300", "304", "4"}));
    lines.pop_back();
    std::vector<std::string> expected = {
        Line(Message::kInputCutShort, bad[0]),
        Line(Message::kInputCutShort, bad[1]),
        Line(Message::kInputBmpFormat, bad[2], {"8", "uncompressed"}),
        Line(Message::kNoSuchFile, bad[3]),
    };
    // Line ends its text with a newline, which the split lines lack.
    for (auto& line : expected) line.pop_back();
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    for (const auto& name : good) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ReadBytes(Path("out/" + name)) == ExpectedOutput(ReadBytes(Path("in/" + name))));
    }
    EXPECT_EQ(ReadBytes(Path("out/bad-png.bmp")), old);
    EXPECT_EQ(ReadBytes(Path("out/bad-truncated.bmp")), old);
    EXPECT_FALSE(FileExists(Path("out/bad-8bit.bmp")));
    // The 2 are the old files of bad-png and bad-truncated. Any other file left behind, such as a
    // partly written one, would raise the count.
    EXPECT_EQ(FolderEntries(Path("out")).size(), good.size() + 2);
}

TEST_F(CommandBatch, NamesEveryPictureWrittenWhenAsked) {
    const std::vector<std::string> names = MakePictures(60, 3);
    // Pictures are at least 3 x 3 here, so the region starting at 1,2 overlaps each of them, if
    // only by 2 x 1 pixels after clipping. The output folder is given with a trailing slash, yet
    // the names expected below have a single one.
    std::vector<std::string> arguments = {"-v", "-j", "3", "-b", "4x3", "-r", "1,2,9,7", "-o", Path("out") + "/"};
    for (const auto& name : names) arguments.push_back(Path("in/" + name));
    const CommandRun run = RunCommand(arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = SplitLines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", Line(Message::kSummary, "", {"60", "60"}));
    lines.pop_back();
    std::vector<std::string> expected;
    const PictureRegion region{1, 2, 9, 7};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const Bytes input = ReadBytes(Path("in/" + name));
        expected.push_back(Line(Message::kWritten, Path("out/" + name), {SizeOf(input)}));
        expected.back().pop_back();
        EXPECT_TRUE(ReadBytes(Path("out/" + name)) == ExpectedMosaic(input, 4, 3, &region));
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(CommandBatch, IsSilentWhenAllIsWrittenAndCanWriteOverItsInputs) {
    const std::vector<std::string> names = MakePictures(40, 1);
    std::vector<Bytes> originals;
    std::vector<std::string> arguments = {"-o", Path("in")};
    for (const auto& name : names) {
        arguments.push_back(Path("in/" + name));
        // Read before the run, because the outputs replace these very files.
        originals.push_back(ReadBytes(Path("in/" + name)));
    }
    // One job per processor, the default.
    const CommandRun run = RunCommand(arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out + run.err, "");
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(ReadBytes(Path("in/" + names[i])) == ExpectedOutput(originals[i])) << names[i];
    // Writing in place must leave no extra file beside the pictures.
    EXPECT_EQ(FolderEntries(Path("in")).size(), names.size());
}

// True for a progress line of a run of total pictures.
bool IsProgress(const std::string& text, int total) {
    int done = 0;
    int all = 0;
    int failed = 0;
    int length = 0;
    // %n stores how many characters were read and does not count towards the 3 conversions. It is
    // reached only if the closing " failed" matched too, and comparing it with the text's size
    // refuses anything after that.
    return std::sscanf(text.c_str(), "quorvel: %d of %d pictures, %d failed%n", &done, &all, &failed, &length) == 3 &&
           static_cast<std::size_t>(length) == text.size() && all == total && done <= total;
}

// What a terminal shows once the progress drawings, each rewriting its line, and their erasures
// are taken out; drawings counts them.
std::string WithoutProgress(const std::string& screen, int total, int* drawings) {
    const std::string erase = "\x1b[K";
    std::string rest;
    for (std::size_t i = 0; i < screen.size();) {
        // A carriage return followed at once by the erase sequence clears the line without
        // drawing, so it is dropped but not counted.
        if (screen.compare(i, 1 + erase.size(), "\r" + erase) == 0) {
            i += 1 + erase.size();
            continue;
        }
        // A drawing is a carriage return, the progress text and the erase sequence. If the text
        // between does not parse, the carriage return is kept like any other character, so
        // unexpected output shows up in the comparison.
        const std::size_t end = screen[i] == '\r' ? screen.find(erase, i) : std::string::npos;
        if (end != std::string::npos && IsProgress(screen.substr(i + 1, end - i - 1), total)) {
            ++*drawings;
            i = end + erase.size();
            continue;
        }
        rest += screen[i++];
    }
    return rest;
}

TEST_F(CommandBatch, DrawsProgressAndASummaryOnATerminal) {
    const std::vector<std::string> names = MakePictures(120, 1);
    // Only the two signature bytes, so this picture fails as cut short. It goes first in the
    // arguments and makes the total 121.
    WriteBytes(Path("in/bad.bmp"), {'B', 'M'});
    termios raw{};
    // Raw mode turns off output processing, so a newline reaches the master side as it was written
    // and not as a carriage return and newline.
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    // Close-on-exec keeps the command from inheriting these two descriptors themselves; it is
    // handed the terminal through standardError.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> arguments = {"-j", "2", "-o", Path("out"), Path("in/bad.bmp")};
    for (const auto& name : names) arguments.push_back(Path("in/" + name));
    Launch launch;
    launch.standardError = slave;
    const auto started = std::chrono::steady_clock::now();
    const CommandRun run = RunCommand(arguments, launch);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    close(slave);
    // With the slave closed and the master non-blocking, the loop below takes what is buffered and
    // then ends on 0 or an error instead of waiting for more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string screen;
    char chunk[4096];
    for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;)
        screen.append(chunk, static_cast<std::size_t>(got));
    close(master);

    EXPECT_EQ(run.exitCode, 1);
    // Progress lines drawn over each other, erased for the failure and at the end, then the summary.
    const std::string failure = Line(Message::kInputCutShort, Path("in/bad.bmp"));
    const std::string summary = Line(Message::kSummaryFailed, "", {"120", "121", "1"});
    int drawings = 0;
    EXPECT_EQ(WithoutProgress(screen, 121, &drawings), failure + summary) << screen;
    // At most ten drawings a second, however many pictures are done meanwhile.
    EXPECT_LE(drawings, 1 + static_cast<int>(took.count() * 10)) << screen;
    for (const auto& name : names) EXPECT_TRUE(FileExists(Path("out/" + name))) << name;
}

}  // namespace
