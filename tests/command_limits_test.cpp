// SPDX-License-Identifier: MIT
// A batch against what the system allows it: two outputs that the folder makes one file, the
// open-file limit, and the file size limit. Each of them fails a picture, or refuses the batch,
// and never loses a written picture while reporting it written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "process_fixture.h"

namespace {

class CommandLimits : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // A picture at in/name, and the output the mosaic makes of it.
    Bytes MakePicture(const std::string& name, int width, int height, std::uint32_t seed) {
        mkdir(Path("in").c_str(), 0755);
        const Bytes picture = MakeBmp({width, height, 0, 0, seed});
        WriteBytes(Path("in/" + name), picture);
        return ExpectedOutput(picture);
    }

    std::string folder;
};

bool HasTemporaryFile(const std::string& folder) {
    for (const auto& name : FolderEntries(folder))
        if (name.rfind(".quorvel-", 0) == 0) return true;
    return false;
}

std::string Summary(Message message, int written, int total, int failed) {
    return Line(message, "", {std::to_string(written), std::to_string(total), std::to_string(failed)});
}

// Runs a command line of the shell, with its output; false when it fails.
bool Shell(const std::string& command, std::string* output = nullptr) {
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (output != nullptr) *output = text;
    return pclose(pipe) == 0;
}

// Two inputs whose outputs a link in the folder makes one file: one is written, the other fails
// naming it, and the file is the written one's whatever order the jobs ran in.
TEST_F(CommandLimits, NeverWritesTwoOutputsIntoOneFileThroughALink) {
    struct LinkCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // in out/, name and what it leads to
        std::string file;                                        // what both outputs lead to, from out/
    };
    const LinkCase cases[] = {
        {"a link to the other output's name", {{"y.bmp", "x.bmp"}}, "x.bmp"},
        {"two links to one file outside the folder", {{"x.bmp", "../t.bmp"}, {"y.bmp", "../t.bmp"}}, "../t.bmp"},
        {"a link to a link to the other output", {{"y.bmp", "z.bmp"}, {"z.bmp", "x.bmp"}}, "x.bmp"},
    };
    mkdir(Path("a").c_str(), 0755);
    mkdir(Path("b").c_str(), 0755);
    const Bytes x = MakeBmp({23, 17, 0, 0, 1});
    const Bytes y = MakeBmp({19, 21, 0, 0, 2});
    WriteBytes(Path("a/x.bmp"), x);
    WriteBytes(Path("b/y.bmp"), y);
    for (const LinkCase& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.name) + ", -j " + jobs);
            RemoveTree(Path("out"));
            unlink(Path("t.bmp").c_str());
            mkdir(Path("out").c_str(), 0755);
            for (const auto& [name, target] : c.links)
                ASSERT_EQ(symlink(target.c_str(), Path("out/" + name).c_str()), 0);
            const CommandRun run = RunCommand({"-j", jobs, "-o", Path("out"), Path("a/x.bmp"), Path("b/y.bmp")});
            EXPECT_EQ(run.exitCode, 1);
            const std::vector<std::string> lines = SplitLines(run.err);
            ASSERT_EQ(lines.size(), 2u) << run.err;
            const bool xWritten =
                lines[0] + "\n" == Line(Message::kReplacesOutput, Path("out/y.bmp"), {Path("a/x.bmp")});
            if (!xWritten) {
                EXPECT_EQ(lines[0] + "\n", Line(Message::kReplacesOutput, Path("out/x.bmp"), {Path("b/y.bmp")}));
            }
            EXPECT_EQ(lines[1] + "\n", Summary(Message::kSummaryFailed, 1, 2, 1));
            EXPECT_TRUE(ReadBytes(Path("out/" + c.file)) == ExpectedOutput(xWritten ? x : y));
            for (const auto& link : c.links) {
                struct stat info;
                EXPECT_TRUE(lstat(Path("out/" + link.first).c_str(), &info) == 0 && S_ISLNK(info.st_mode));
            }
            EXPECT_FALSE(HasTemporaryFile(Path("out")));
        }
    }
    RemoveTree(Path("out"));
    mkdir(Path("out").c_str(), 0755);
    // Many pairs at once, each pair's second output a link to its first: the commits race.
    std::vector<std::string> arguments = {"-j", "16", "-o", Path("out")};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "pic-" + std::to_string(i);
        WriteBytes(Path("a/" + name + ".bmp"), x);
        WriteBytes(Path("b/" + name + "-link.bmp"), y);
        ASSERT_EQ(symlink((name + ".bmp").c_str(), Path("out/" + name + "-link.bmp").c_str()), 0);
        arguments.push_back(Path("a/" + name + ".bmp"));
        arguments.push_back(Path("b/" + name + "-link.bmp"));
    }
    const CommandRun run = RunCommand(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(Summary(Message::kSummaryFailed, 40, 80, 40)), std::string::npos) << run.err;
    for (int i = 0; i < 40; ++i) {
        const Bytes written = ReadBytes(Path("out/pic-" + std::to_string(i) + ".bmp"));
        EXPECT_TRUE(written == ExpectedOutput(x) || written == ExpectedOutput(y)) << i;
    }
    EXPECT_FALSE(HasTemporaryFile(Path("out")));
}

// Outputs already there, one file under two names, refuse the batch before anything is written.
TEST_F(CommandLimits, RefusesOutputsThatAreOneFileAlready) {
    MakePicture("x.bmp", 9, 9, 1);
    MakePicture("y.bmp", 9, 9, 2);
    for (const bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        RemoveTree(Path("out"));
        mkdir(Path("out").c_str(), 0755);
        WriteBytes(Path("out/x.bmp"), Bytes{'o', 'l', 'd'});
        ASSERT_EQ(hard ? link(Path("out/x.bmp").c_str(), Path("out/y.bmp").c_str())
                       : symlink("x.bmp", Path("out/y.bmp").c_str()),
                  0);
        const auto before = SnapshotTree(folder);
        const CommandRun run = RunCommand({"-o", Path("out"), Path("in/x.bmp"), Path("in/y.bmp")});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, Line(Message::kSameFile, "", {Path("in/x.bmp"), Path("in/y.bmp")}) + kUsageHint);
        EXPECT_TRUE(SnapshotTree(folder) == before);
    }
}

// A small exFAT file system, which takes x.bmp and X.bmp for one name, mounted at mountPoint; the
// reason when this machine cannot mount one.
std::string MountExfat(const std::string& image, const std::string& mountPoint, std::string* device) {
    if (geteuid() != 0) return "mounting a file system image needs root";
    std::string output;
    if (!Shell("truncate -s 4M '" + image + "' && mkfs.exfat '" + image + "'", &output))
        ADD_FAILURE() << "mkfs.exfat (exfatprogs) is needed: " << output;
    if (!Shell("losetup -f --show '" + image + "'", &output) || output.empty())
        return "no loop device can be set up: " + output;
    *device = output.substr(0, output.find('\n'));
    mkdir(mountPoint.c_str(), 0755);
    // The kernel's own exFAT where it has one, else the FUSE one.
    if (Shell("mount -t exfat '" + *device + "' '" + mountPoint + "'", &output)) return "";
    if (Shell("mount.exfat-fuse '" + *device + "' '" + mountPoint + "'", &output)) return "";
    Shell("losetup -d '" + *device + "'");
    device->clear();
    return "exFAT cannot be mounted here: " + output;
}

// Names that only the case of their letters tells apart, in ASCII and beyond: refused in a folder
// that folds them into one, before anything is written; both written in a folder that keeps them
// apart.
TEST_F(CommandLimits, RefusesNamesTheFolderFoldsIntoOne) {
    const std::pair<std::string, std::string> pairs[] = {{"x.bmp", "X.bmp"}, {"caf\xC3\xA9.bmp", "CAF\xC3\x89.bmp"}};
    mkdir(Path("a").c_str(), 0755);
    mkdir(Path("b").c_str(), 0755);
    const Bytes lower = MakeBmp({12, 10, 0, 0, 1});
    const Bytes upper = MakeBmp({10, 12, 0, 0, 2});
    for (const auto& [first, second] : pairs) {
        WriteBytes(Path("a/" + first), lower);
        WriteBytes(Path("b/" + second), upper);
        SCOPED_TRACE(first);
        RemoveTree(Path("apart"));
        mkdir(Path("apart").c_str(), 0755);
        const CommandRun apart = RunCommand({"-o", Path("apart"), Path("a/" + first), Path("b/" + second)});
        EXPECT_EQ(apart.exitCode, 0) << apart.err;
        EXPECT_TRUE(ReadBytes(Path("apart/" + first)) == ExpectedOutput(lower));
        EXPECT_TRUE(ReadBytes(Path("apart/" + second)) == ExpectedOutput(upper));
    }

    std::string device;
    const std::string reason = MountExfat(Path("exfat.img"), Path("exfat"), &device);
    if (!reason.empty()) GTEST_SKIP() << "the case-insensitive folder is not tested: " << reason;
    const std::string out = Path("exfat/out");
    mkdir(out.c_str(), 0755);
    for (const auto& [first, second] : pairs) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(first + ", -j " + jobs);
            const std::vector<std::string> inputs = {Path("a/" + first), Path("b/" + second)};
            const CommandRun run = RunCommand({"-j", jobs, "-o", out, inputs[0], inputs[1]});
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(run.err, Line(Message::kSameFile, "", inputs) + kUsageHint);
            EXPECT_TRUE(FolderEntries(out).empty());
        }
    }
    // And a name of the folder that is there already, given in another case, is replaced as usual.
    WriteBytes(out + "/x.bmp", Bytes{'o', 'l', 'd'});
    const CommandRun replaced = RunCommand({"-o", out, Path("b/X.bmp")});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_TRUE(ReadBytes(out + "/x.bmp") == ExpectedOutput(upper));
    EXPECT_EQ(FolderEntries(out).size(), 1u);
    EXPECT_TRUE(Shell("umount '" + Path("exfat") + "'"));
    Shell("losetup -d '" + device + "'");
}

// Many jobs at once under an open-file limit far below what they would hold: the command raises
// its limit to the hard one, runs no more jobs at once than it leaves room for, and writes every
// picture.
TEST_F(CommandLimits, KeepsItsJobsWithinTheOpenFileLimit) {
    struct LimitCase {
        rlim_t soft;
        rlim_t hard;
        const char* jobs;
        const char* format;
    };
    const LimitCase cases[] = {
        {32, 32, "64", "bmp"},
        {24, 24, "200", "png"},
        {20, 4096, "256", "jpeg"},
    };
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "pic-" + std::to_string(i) + ".bmp";
        MakePicture(name, 3 + i % 7, 2 + i % 5, static_cast<std::uint32_t>(i + 1));
        inputs.push_back(Path("in/" + name));
    }
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard) + " -j " + c.jobs + " -f " + c.format);
        RemoveTree(Path("out"));
        mkdir(Path("out").c_str(), 0755);
        std::vector<std::string> arguments = {"-j", c.jobs, "-f", c.format, "-o", Path("out")};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        Launch launch;
        launch.limits = {{RLIMIT_NOFILE, {c.soft, c.hard}}};
        const CommandRun run = RunCommand(arguments, launch);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(FolderEntries(Path("out")).size(), inputs.size());
    }
}

// Past the file size limit a picture fails with the system's own words for it, leaves no
// temporary file, and the batch goes on; one picture to standard output fails the same way.
TEST_F(CommandLimits, ReportsAPicturePastTheFileSizeLimitAndGoesOn) {
    const Bytes smallWritten = MakePicture("a.bmp", 8, 8, 1);
    MakePicture("big.bmp", 200, 120, 2);
    const Bytes otherWritten = MakePicture("c.bmp", 9, 7, 3);
    Launch launch;
    launch.limits = {{RLIMIT_FSIZE, {32768, 32768}}};
    const std::string tooLarge = std::strerror(EFBIG);
    // The library's own pass, and the pass between formats, which two regions take.
    const std::vector<std::vector<std::string>> passes = {{}, {"-r", "0,0,4,4", "-r", "4,4,4,4"}};
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.empty() ? "the library's pass" : "the pass between formats");
        RemoveTree(Path("out"));
        mkdir(Path("out").c_str(), 0755);
        std::vector<std::string> arguments = {"-j", "1", "-o", Path("out")};
        arguments.insert(arguments.end(), pass.begin(), pass.end());
        for (const char* name : {"a.bmp", "big.bmp", "c.bmp"}) arguments.push_back(Path("in/") + name);
        const CommandRun run = RunCommand(arguments, launch);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, Line(Message::kOutputNotWritten, Path("out/big.bmp"), {tooLarge}) +
                               Summary(Message::kSummaryFailed, 2, 3, 1));
        EXPECT_EQ(FolderEntries(Path("out")).size(), 2u);
        EXPECT_FALSE(HasTemporaryFile(Path("out")));
        if (pass.empty()) {
            EXPECT_TRUE(ReadBytes(Path("out/a.bmp")) == smallWritten);
            EXPECT_TRUE(ReadBytes(Path("out/c.bmp")) == otherWritten);
        }
    }
    // Standard output is a file here, which the limit holds to as well.
    const int file = open(Path("stream.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    launch.standardOutput = file;
    const CommandRun stream = RunCommand({Path("in/big.bmp"), "-"}, launch);
    close(file);
    EXPECT_EQ(stream.exitCode, 1);
    EXPECT_EQ(stream.err, Line(Message::kOutputNotWritten, "standard output", {tooLarge}));
}

}  // namespace
