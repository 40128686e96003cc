// SPDX-License-Identifier: MIT
// What the command says and does where a user, a script or a hostile name pushes it: names and
// option values that would drive the terminal or forge a line, closed standard streams, a full
// standard output, names that ask for a folder, -f over a folder of pictures, and terminals
// reached by a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "emulator.h"
#include "process_fixture.h"

namespace {

using namespace std::string_literals;

class CommandEdges : public testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder();
        WriteBytes(Path("x.bmp"), MakeBmp({12, 9}));
    }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
};

std::string Formatted(const MessageLine& line) {
    std::string text(FormatLine(line, nullptr, 0) + 1, '\0');
    text.resize(FormatLine(line, text.data(), text.size()));
    return text;
}

// Whether text holds a byte that could drive a terminal: a C0 control but the newline ending
// each line, DEL, or the first byte of a C1 control in UTF-8.
bool HoldsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    }
    return false;
}

struct ShownCase {
    const char* name;
    std::string raw;
    std::string shown;
};

// Each hostile text, as a name and as an option's value in a line: quoted the same way in both.
TEST(CommandQuoting, ShowsNamesAndValuesThatHoldControlsQuoted) {
    const ShownCase cases[] = {
        {"plain", "photo.bmp", "photo.bmp"},
        {"UTF-8 with spaces", "caf\xc3\xa9 au lait.bmp", "caf\xc3\xa9 au lait.bmp"},
        {"clear the screen", "clear\x1b[2J\x1b[H.bmp", "$'clear\\x1b[2J\\x1b[H.bmp'"},
        {"a newline forging a line", "x\nquorvel: 3 of 3 pictures written",
         "$'x\\x0aquorvel: 3 of 3 pictures written'"},
        {"OSC 0: the window's title", "\x1b]0;owned\a.bmp", "$'\\x1b]0;owned\\x07.bmp'"},
        {"OSC 52: the clipboard", "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "$'\\x1b]52;c;cm0gLXJmIH4=\\x1b\\\\'"},
        {"C1 control sequence introducer",
         "a\xc2\x9b"
         "2Jb",
         "$'a\\xc2\\x9b2Jb'"},
        {"DEL",
         "a\x7f"
         "b",
         "$'a\\x7fb'"},
        {"not UTF-8", "caf\xe9.bmp", "$'caf\\xe9.bmp'"},
        {"a cut UTF-8 character", "caf\xc3", "$'caf\\xc3'"},
        {"quote and backslash beside a control", "it's\\\t", "$'it\\'s\\\\\\x09'"},
        {"quote alone", "it's", "it's"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Formatted(MakeLine(Message::kNoSuchFile, c.raw.c_str())), "quorvel: " + c.shown + ": no such file\n");
        MessageLine value = MakeLine(Message::kBadBlock, nullptr);
        value.arguments[0] = "-b";
        value.arguments[1] = c.raw.c_str();
        EXPECT_EQ(Formatted(value), "quorvel: -b " + c.shown + ": not a block size (N or WxH, each side 1 to 4096)\n");
        // In the line's own copy too, as the summary and the codecs' reasons are held.
        MessageLine copied = MakeLine(Message::kInputNotRead, "in.bmp");
        SetText(&copied, 0, c.raw.c_str());
        EXPECT_EQ(Formatted(copied), "quorvel: in.bmp: cannot be read: " + c.shown + "\n");
    }
}

struct HostileCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;  // the whole of standard error
    int exitCode = 2;
};

// Every path by which the command echoes what it was given, with bytes that would drive the
// terminal or forge a line: quoted on standard error, never raw.
TEST_F(CommandEdges, QuotesWhatItEchoesOnEveryMessage) {
    const std::string escape = "\x1b[2J";
    const std::string shownEscape = "$'\\x1b[2J'";
    const std::string usage = kUsageHint;
    const std::string in = Path("x.bmp");
    mkdir(Path("a\x1b]0;t\a").c_str(), 0755);
    mkdir(Path("b\x1b]0;t\a").c_str(), 0755);
    mkdir(Path("out").c_str(), 0755);
    WriteBytes(Path("a\x1b]0;t\a/p\n.bmp"), MakeBmp({4, 4}));
    WriteBytes(Path("b\x1b]0;t\a/p\n.bmp"), MakeBmp({4, 4}));
    WriteBytes(Path("v\x1b[H.bmp"), MakeBmp({4, 4}));
    WriteBytes(Path("bad\n.regions"), Bytes{'n', 'o', '\n'});
    WriteBytes(Path("none\x1b.regions"), Bytes{'#', '\n'});
    const std::string quotedFolder = "$'" + folder + "/a\\x1b]0;t\\x07/p\\x0a.bmp'";
    const std::string otherFolder = "$'" + folder + "/b\\x1b]0;t\\x07/p\\x0a.bmp'";
    const HostileCase cases[] = {
        {"block",
         {"-b", escape, in, Path("y.bmp")},
         "quorvel: -b " + shownEscape + ": not a block size (N or WxH, each side 1 to 4096)\n" + usage},
        {"block after an equals sign",
         {"--block=8\n", in, Path("y.bmp")},
         "quorvel: --block $'8\\x0a': not a block size (N or WxH, each side 1 to 4096)\n" + usage},
        {"region",
         {"-r", "1,2,3\x1b", in, Path("y.bmp")},
         "quorvel: -r $'1,2,3\\x1b': not a region (X,Y,W,H with W and H at least 1)\n" + usage},
        {"jobs, not UTF-8",
         {"-j", "\xe9", in, Path("y.bmp")},
         "quorvel: -j $'\\xe9': not a number of jobs (1 to 1024)\n" + usage},
        {"format",
         {"-f", "jp\neg", in, Path("y.bmp")},
         "quorvel: -f $'jp\\x0aeg': not a format quorvel writes (bmp, png, jpeg, webp, tiff, gif, heif, avif)\n" +
             usage},
        {"quality",
         {"-Q", "\x1b]52;c;eA==\a", in, Path("y.bmp")},
         "quorvel: -Q $'\\x1b]52;c;eA==\\x07': not a JPEG quality (1 to 100)\n" + usage},
        {"colour",
         {"--fill", "\x1b]0;owned\a", in, Path("y.bmp")},
         "quorvel: --fill $'\\x1b]0;owned\\x07': not a colour (#rrggbb, or black, white or grey)\n" + usage},
        {"long option", {"--\x1b[H", in, Path("y.bmp")}, "quorvel: unknown option $'--\\x1b[H'\n" + usage},
        {"letter", {"-\a", in, Path("y.bmp")}, "quorvel: unknown option $'-\\x07'\n" + usage},
        {"value given to a flag",
         {"--strip\x1b=1", in, Path("y.bmp")},
         "quorvel: unknown option $'--strip\\x1b'\n" + usage},
        {"regions file missing",
         {"--regions", Path("gone\x1b[2J"), in, Path("y.bmp")},
         "quorvel: the regions in $'" + folder + "/gone\\x1b[2J' cannot be read: No such file or directory\n" + usage},
        {"regions file's line",
         {"--regions", Path("bad\n.regions"), in, Path("y.bmp")},
         "quorvel: $'" + folder +
             "/bad\\x0a.regions':1: not a region (X,Y,W,H or ellipse X,Y,W,H, with W and H at least 1)\n" + usage},
        {"regions file empty",
         {"--regions", Path("none\x1b.regions"), in, Path("y.bmp")},
         "quorvel: $'" + folder + "/none\\x1b.regions' holds no region\n" + usage},
        {"two inputs of one name",
         {"-o", Path("out"), Path("a\x1b]0;t\a/p\n.bmp"), Path("b\x1b]0;t\a/p\n.bmp")},
         "quorvel: " + quotedFolder + " and " + otherFolder +
             " have the same name, so one would replace the other in the folder\n" + usage},
        {"output folder missing",
         {"-o", Path("no\x1b[2J"), in},
         "quorvel: $'" + folder + "/no\\x1b[2J': no such folder\n" + usage},
        {"input missing",
         {Path("gone\n.bmp"), Path("y.bmp")},
         "quorvel: $'" + folder + "/gone\\x0a.bmp': no such file\n",
         1},
        {"-v line",
         {"-v", "-o", Path("out"), Path("v\x1b[H.bmp")},
         "quorvel: $'" + folder + "/out/v\\x1b[H.bmp': 4 x 4 pixels written\nquorvel: 1 of 1 pictures written\n",
         0},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunCommand(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_FALSE(HoldsControl(run.err));
    }
}

// Runs the command with one of its standard streams closed; standard error is read.
CommandRun RunClosing(int closed, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = kEmulator;
    words.push_back(QUORVEL_COMMAND);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return {-1, "", "pipe failed"};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = fork();
    if (child == 0) {
        for (int descriptor = 0; descriptor < 2; ++descriptor) dup2(null, descriptor);
        dup2(err[1], STDERR_FILENO);
        close(closed);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(null);
    close(err[1]);
    const std::string text = DrainPipe(err[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return {-1, "", text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", text};
}

struct ClosedCase {
    const char* name;
    int closed;
    std::vector<std::string> arguments;
    std::string expected;
    int exitCode = 1;
};

// A closed stream is said to be closed, not taken for a missing file; what -h and -V print and
// cannot write is a write error, as coreutils report it.
TEST_F(CommandEdges, SaysAStandardStreamIsClosed) {
    const ClosedCase cases[] = {
        {"picture to a closed standard output",
         STDOUT_FILENO,
         {Path("x.bmp"), "-"},
         "quorvel: standard output: is closed\n"},
        {"picture from a closed standard input",
         STDIN_FILENO,
         {"-", Path("y.bmp")},
         "quorvel: standard input: is closed\n"},
        {"help to a closed standard output", STDOUT_FILENO, {"-h"}, "quorvel: write error: Bad file descriptor\n"},
        {"version to a closed standard output", STDOUT_FILENO, {"-V"}, "quorvel: write error: Bad file descriptor\n"},
        {"regions from a closed standard input",
         STDIN_FILENO,
         {"--regions", "-", Path("x.bmp"), Path("y.bmp")},
         "quorvel: standard input: is closed\n" + kUsageHint,
         2},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunClosing(c.closed, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"x.bmp"});
    }
}

TEST_F(CommandEdges, SaysWriteErrorWhenHelpOrVersionCannotBeWritten) {
    for (const char* option : {"-h", "--version"}) {
        SCOPED_TRACE(option);
        Launch full;
        full.standardOutput = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full.standardOutput, 0);
        const CommandRun run = RunCommand({option}, full);
        close(full.standardOutput);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "quorvel: write error: "s + std::strerror(ENOSPC) + "\n");
    }
}

struct PathCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;
    int exitCode;
};

// Names the system refuses for their length, names that ask for a folder, and an -o folder that
// is not there: each said for what it is, and nothing written.
TEST_F(CommandEdges, SaysWhatIsWrongWithAPath) {
    mkdir(Path("sub").c_str(), 0755);
    std::string deep;
    while (deep.size() < PATH_MAX) deep += "d/";
    const std::string tooLong = deep + "x.bmp";
    const std::string in = Path("x.bmp");
    const PathCase cases[] = {
        {"a new folder's name as OUTPUT",
         {in, Path("newdir/")},
         Line(Message::kOutputNoSuchFolder, Path("newdir/")),
         1},
        {"a file's name with a slash as OUTPUT", {in, in + "/"}, Line(Message::kOutputNoSuchFolder, in + "/"), 1},
        {"an existing folder as OUTPUT", {in, Path("sub/")}, Line(Message::kOutputIsFolder, Path("sub/")), 1},
        {"OUTPUT of PATH_MAX or more",
         {in, tooLong},
         Line(Message::kOutputNotOpened, tooLong, {std::strerror(ENAMETOOLONG)}),
         1},
        {"INPUT of PATH_MAX or more",
         {tooLong, Path("y.bmp")},
         Line(Message::kInputNotOpened, tooLong, {std::strerror(ENAMETOOLONG)}),
         1},
        {"-o folder missing",
         {"-o", Path("nowhere"), in},
         Line(Message::kFolderMissing, Path("nowhere")) + kUsageHint,
         2},
        {"-o folder a file", {"-o", in, in}, Line(Message::kFolderNotFolder, in) + kUsageHint, 2},
        {"-o folder missing, quietly",
         {"-q", "-o", Path("nowhere"), in},
         Line(Message::kFolderMissing, Path("nowhere")) + kUsageHint,
         2},
    };
    const auto before = SnapshotTree(folder);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunCommand(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.expected);
        EXPECT_TRUE(SnapshotTree(folder) == before);
    }
}

bool StartsWith(const Bytes& bytes, const std::string& start) {
    return bytes.size() >= start.size() && std::memcmp(bytes.data(), start.data(), start.size()) == 0;
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";
const std::string kJpegStart = "\xff\xd8";

// -f names the format by either of its extensions, and a folder of pictures written with it
// takes the format's extension: nothing of another format under an input's name, no input
// replaced.
TEST_F(CommandEdges, FormatGivenNamesTheOutputsOfAFolder) {
    const Bytes picture = ReadBytes(Path("x.bmp"));
    ASSERT_EQ(RunCommand({"-f", "jpg", Path("x.bmp"), Path("y.out")}).exitCode, 0);
    EXPECT_TRUE(StartsWith(ReadBytes(Path("y.out")), kJpegStart));

    mkdir(Path("in").c_str(), 0755);
    mkdir(Path("out").c_str(), 0755);
    for (const char* name : {"a.bmp", "b.PNG", "c.JPG", "plain", ".hidden"}) WriteBytes(Path("in/") + name, picture);
    const std::vector<std::string> inputs = {Path("in/a.bmp"), Path("in/b.PNG"), Path("in/c.JPG"), Path("in/plain"),
                                             Path("in/.hidden")};
    std::vector<std::string> arguments = {"-f", "jpeg", "-o", Path("out")};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const CommandRun run = RunCommand(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // An extension of the format is kept as it is written; another picture's is replaced; any
    // other name gets one.
    const std::vector<std::string> written = {".hidden.jpg", "a.jpg", "b.jpg", "c.JPG", "plain.jpg"};
    std::vector<std::string> names = FolderEntries(Path("out"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, written);
    for (const auto& name : written) EXPECT_TRUE(StartsWith(ReadBytes(Path("out/" + name)), kJpegStart)) << name;

    // Into the inputs' own folder: the inputs stay as they were, beside their new pictures.
    const CommandRun inPlace = RunCommand({"-f", "png", "-o", Path("in"), Path("in/a.bmp")});
    EXPECT_EQ(inPlace.exitCode, 0) << inPlace.err;
    EXPECT_TRUE(ReadBytes(Path("in/a.bmp")) == picture);
    EXPECT_TRUE(StartsWith(ReadBytes(Path("in/a.png")), kPngSignature));
}

// Renamed outputs that would be one file, or an input's file, are refused before anything is
// written.
TEST_F(CommandEdges, RefusesRenamedOutputsThatMeetAnotherFile) {
    mkdir(Path("in").c_str(), 0755);
    mkdir(Path("out").c_str(), 0755);
    const Bytes picture = ReadBytes(Path("x.bmp"));
    for (const char* name : {"a.bmp", "a.png", "b.png", "c.bmp"}) WriteBytes(Path("in/") + name, picture);
    // out/c.jpg leads to an input, which c.bmp's JPEG would replace before it is read.
    ASSERT_EQ(symlink(Path("in/b.png").c_str(), Path("out/c.jpg").c_str()), 0);
    const PathCase cases[] = {
        {"two names made one",
         {"-f", "jpeg", "-o", Path("out"), Path("in/a.bmp"), Path("in/a.png")},
         Line(Message::kSameRenamedOutput, "", {Path("in/a.bmp"), Path("in/a.png"), Path("out/a.jpg")}) + kUsageHint,
         2},
        {"two names made one in the inputs' folder",
         {"-f", "png", "-o", Path("in"), Path("in/a.bmp"), Path("in/a.png")},
         Line(Message::kSameRenamedOutput, "", {Path("in/a.bmp"), Path("in/a.png"), Path("in/a.png")}) + kUsageHint,
         2},
        {"a renamed output leading to an input",
         {"-f", "jpeg", "-o", Path("out"), Path("in/b.png"), Path("in/c.bmp")},
         Line(Message::kOutputIsInput, "", {Path("in/c.bmp"), Path("out/c.jpg"), Path("in/b.png")}) + kUsageHint,
         2},
    };
    const auto before = SnapshotTree(folder);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunCommand(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_TRUE(SnapshotTree(folder) == before);
    }
}

// A terminal is refused by whatever name reaches it, as - is: its own, /dev/stdout, /dev/stdin.
TEST_F(CommandEdges, RefusesATerminalByAnyName) {
    // Lines without echo, so that an end of file typed ahead ends a read the command should never
    // make, rather than the test.
    termios lines{};
    cfmakeraw(&lines);
    lines.c_lflag |= ICANON;
    lines.c_cc[VEOF] = 4;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &lines, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    const std::string terminal = ttyname(slave);
    Launch onTerminal;
    onTerminal.standardInput = slave;
    onTerminal.standardOutput = slave;
    const PathCase cases[] = {
        {"the terminal's own name as OUTPUT", {Path("x.bmp"), terminal}, Line(Message::kStdoutIsTerminal, terminal), 1},
        {"/dev/stdout as OUTPUT", {Path("x.bmp"), "/dev/stdout"}, Line(Message::kStdoutIsTerminal, "/dev/stdout"), 1},
        {"/dev/fd/1 as OUTPUT", {Path("x.bmp"), "/dev/fd/1"}, Line(Message::kStdoutIsTerminal, "/dev/fd/1"), 1},
        {"the terminal's own name as INPUT", {terminal, Path("y.bmp")}, Line(Message::kStdinIsTerminal, terminal), 1},
        {"/dev/stdin as INPUT", {"/dev/stdin", Path("y.bmp")}, Line(Message::kStdinIsTerminal, "/dev/stdin"), 1},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write(master, "\x04", 1), 1);
        const CommandRun run = RunCommand(c.arguments, onTerminal);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.expected);
    }
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    EXPECT_LE(read(master, chunk, sizeof chunk), 0) << "the terminal got a picture";
    close(master);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"x.bmp"});
    // A device that is no terminal is still written.
    EXPECT_EQ(RunCommand({Path("x.bmp"), "/dev/null"}).exitCode, 0);
}

}  // namespace
