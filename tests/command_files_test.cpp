// SPDX-License-Identifier: MIT
// What the command leaves in the files it touches: standard output written where it stands, as a
// stream; no room set aside for pixels that have not arrived; a replaced output's ACL kept; and
// no temporary file left when a signal ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "attribute_fixture.h"
#include "bmp_fixture.h"
#include "command_fixture.h"
#include "emulator.h"
#include "file_pass_fixture.h"
#include "process_fixture.h"

namespace {

class CommandFiles : public testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder();
        chmod(folder.c_str(), 0755);
    }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
};

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void WriteAll(int descriptor, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = write(descriptor, text.data() + done, text.size() - done);
        ASSERT_GT(put, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(put);
    }
}

std::string ReadFile(const std::string& path) { return Text(ReadBytes(path)); }

// The command started without waiting for it, standard input from input, its other streams
// discarded; SIGHUP ignored when asked, as nohup starts a program.
pid_t StartCommand(const std::vector<std::string>& arguments, int input, bool ignoreHangup = false) {
    std::vector<std::string> words = kEmulator;
    words.push_back(QUORVEL_COMMAND);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(input >= 0 ? input : nothing, STDIN_FILENO);
        dup2(nothing, STDOUT_FILENO);
        dup2(nothing, STDERR_FILENO);
        if (ignoreHangup) signal(SIGHUP, SIG_IGN);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

std::vector<std::string> TemporaryFiles(const std::string& place) {
    std::vector<std::string> found;
    for (const auto& name : FolderEntries(place))
        if (name.rfind(".quorvel-", 0) == 0) found.push_back(name);
    return found;
}

// Waits until place holds count temporary files, which the jobs create once they have read the
// pictures' headers; false after a while (long enough for an emulator).
bool AwaitTemporaryFiles(const std::string& place, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TemporaryFiles(place).size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A picture larger than the part of it a test sends at first, which stays within a pipe's room;
// top-down, so that a pass into PNG writes its first rows before the last have come.
const Bytes kPicture = MakeBmp({300, -200, 0, 0, 7});
const std::string kFirstPart = Text(kPicture).substr(0, 54 + 40 * 900);

TEST_F(CommandFiles, WritesStandardOutputWhereItStands) {
    WriteBytes(Path("in.bmp"), kPicture);
    const std::string picture = Text(ExpectedOutput(kPicture));
    const std::string verbose = Line(Message::kWritten, "standard output", {"300 x 200"});
    // { echo HEADER; quorvel IN -; echo TRAILER; } > out, with -v under 2>&1 too, and >> log.
    const struct {
        const char* name;
        bool append;
        bool errorsThere;
        std::string before;
        std::string after;
    } cases[] = {
        {"between a header and a trailer", false, false, "HEADER\n", "TRAILER\n"},
        {"with its -v line after it", false, true, "HEADER\n", "TRAILER\n"},
        {"appended to a log", true, false, "an earlier line\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("out");
        WriteBytes(path, Bytes(c.before.begin(), c.before.end()));
        const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC | (c.append ? O_APPEND : 0));
        ASSERT_GE(out, 0);
        if (!c.append) lseek(out, 0, SEEK_END);
        Launch launch;
        launch.standardOutput = out;
        if (c.errorsThere) launch.standardError = out;
        const CommandRun run = RunCommand({c.errorsThere ? "-v" : "-q", Path("in.bmp"), "-"}, launch);
        WriteAll(out, c.after);
        close(out);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(ReadFile(path) == c.before + picture + (c.errorsThere ? verbose : "") + c.after);
        EXPECT_EQ(TemporaryFiles(folder).size(), 0u);
    }
}

TEST_F(CommandFiles, WritesStandardOutputInAFolderItMayNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the command as a user who may not write the folder";
    WriteBytes(Path("in.bmp"), kPicture);
    const std::string path = Path("theirs.bmp");
    WriteBytes(path, {});
    ASSERT_EQ(chown(path.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    // As a shell running as that user opens it for the redirection.
    const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    Launch launch;
    launch.standardOutput = out;
    launch.asOrdinaryUser = true;
    const CommandRun run = RunCommand({Path("in.bmp"), "-"}, launch);
    close(out);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(path) == Text(ExpectedOutput(kPicture)));
}

// Where fallocate sets room aside, as the test's own probe finds.
bool SetsRoomAside(const std::string& place) {
    const std::string probe = place + "/probe";
    const int file = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat info {};
    const bool set = file >= 0 && fallocate(file, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0 && fstat(file, &info) == 0 &&
                     info.st_blocks * 512 >= (1 << 20);
    close(file);
    unlink(probe.c_str());
    return set;
}

TEST_F(CommandFiles, SetsAsideNoRoomForPixelsNotYetReceived) {
    if (!SetsRoomAside(folder)) GTEST_SKIP() << "the file system of " << folder << " sets no room aside";
    // A header claiming 6000 x 6000, 103 MiB of pixels, and nothing after it yet.
    Bytes header = MakeBmp({6000, 1});
    header.resize(54);
    PutU32(header, 22, 6000);
    PutU32(header, 34, 18000 * 6000);
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = StartCommand({"-", Path("out.bmp")}, pipe[0]);
    close(pipe[0]);
    WriteAll(pipe[1], Text(header));
    ASSERT_TRUE(AwaitTemporaryFiles(folder, 1));
    struct stat info {};
    EXPECT_EQ(stat(Path(TemporaryFiles(folder)[0]).c_str(), &info), 0);
    close(pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "bytes set aside for 54 received";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(TemporaryFiles(folder).size(), 0u);
}

TEST_F(CommandFiles, RemovesItsTemporaryFilesWhenASignalEndsIt) {
    const char* names[] = {"a.bmp", "b.bmp", "c.bmp"};
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool batch : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(number)) + (batch ? ", a batch of three" : ", a picture from a pipe"));
            const std::string place = Path(std::to_string(number) + (batch ? "-batch" : "-pipe"));
            ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((place + "/out").c_str(), 0755), 0);
            std::vector<int> feeds;
            pid_t child = -1;
            if (batch) {
                // FIFOs, so that three jobs each wait in the middle of a picture.
                std::vector<std::string> arguments = {"-j", "3", "-o", place + "/out"};
                for (const char* name : names) {
                    ASSERT_EQ(mkfifo((place + "/" + name).c_str(), 0600), 0);
                    arguments.push_back(place + "/" + name);
                }
                child = StartCommand(arguments, -1);
                for (const char* name : names)
                    feeds.push_back(open((place + "/" + name).c_str(), O_WRONLY | O_CLOEXEC));
            } else {
                // Into PNG, through the command's pass between formats.
                int pipe[2];
                ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
                child = StartCommand({"-", place + "/out/picture.png"}, pipe[0]);
                close(pipe[0]);
                feeds.push_back(pipe[1]);
            }
            for (const int feed : feeds) WriteAll(feed, kFirstPart);
            EXPECT_TRUE(AwaitTemporaryFiles(place + "/out", feeds.size()));
            kill(child, number);
            int status = 0;
            waitpid(child, &status, 0);
            for (const int feed : feeds) close(feed);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << "status " << status;
            EXPECT_EQ(FolderEntries(place + "/out"), std::vector<std::string>{});
        }
    }
}

TEST_F(CommandFiles, GoesOnThroughASignalItWasStartedIgnoring) {
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = StartCommand({"-", Path("out.bmp")}, pipe[0], true);
    close(pipe[0]);
    WriteAll(pipe[1], kFirstPart);
    ASSERT_TRUE(AwaitTemporaryFiles(folder, 1));
    kill(child, SIGHUP);
    WriteAll(pipe[1], Text(kPicture).substr(kFirstPart.size()));
    close(pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(ReadBytes(Path("out.bmp")), ExpectedOutput(kPicture));
}

TEST_F(CommandFiles, KeepsTheAclOfAReplacedOutput) {
    std::string reason;
    if (!KeepsAttributes(folder, &reason)) GTEST_SKIP() << reason;
    WriteBytes(Path("in.bmp"), kPicture);
    for (const char* name : {"out.bmp", "out.png"}) {
        SCOPED_TRACE(name);
        const std::string output = Path(name);
        WriteBytes(output, {});
        chmod(output.c_str(), 0640);
        std::string said;
        ASSERT_TRUE(RunShell("setfacl -m u:65534:rw-,g::r--,m::rw- '" + output +
                                 "' && setfattr -n user.note -v kept '" + output + "' 2>&1",
                             &said))
            << said;
        const std::string before = FileAccess(output);
        EXPECT_EQ(RunCommand({Path("in.bmp"), output}).exitCode, 0);
        EXPECT_EQ(FileAccess(output), before);
    }
}

}  // namespace
