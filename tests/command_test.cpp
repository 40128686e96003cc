#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "bmp_fixture.h"
#include "emulator.h"
#include "process_fixture.h"

extern char** environ;

namespace {

struct CommandRun {
    int exitCode;
    std::string out;
    std::string err;
};

CommandRun RunCommand(const std::vector<std::string>& arguments) {
    // A cross-built command starts through the emulator, found on the PATH.
    std::vector<char*> argv;
    for (const auto& word : kEmulator) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(QUORVEL_COMMAND));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    // The outputs are small, far below a pipe's capacity, so draining one after the other is safe.
    CommandRun run{-1, DrainPipe(out[0]), DrainPipe(err[0])};
    int status = 0;
    if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;        // standard output, exactly or (outIsStart) its start
    std::string errPrefix;  // start of standard error
    bool outIsStart = false;
};

TEST(Command, ExitCodesAndOutput) {
    const std::string folder = MakeScratchFolder();
    const Bytes image = MakeBmp({21, 13});
    WriteBytes(folder + "/in.bmp", image);
    WriteBytes(folder + "/-dash.bmp", image);
    const std::string usage = "Usage: quorvel INPUT OUTPUT\n";
    const CommandCase cases[] = {
        {"applied",
         {folder + "/in.bmp", folder + "/out.bmp"},
         0,
         "Crystallize effect applied and saved to output.bmp\n",
         ""},
        {"paths after --",
         {"--", folder + "/-dash.bmp", folder + "/-out.bmp"},
         0,
         "Crystallize effect applied and saved to output.bmp\n",
         ""},
        {"missing input", {folder + "/missing.bmp", folder + "/x.bmp"}, 1, "Failed to open input file.\n", ""},
        {"not a BMP", {QUORVEL_COMMAND, folder + "/x.bmp"}, 1, "Input file is not an uncompressed 24-bit BMP.\n", ""},
        {"help", {"--help"}, 0, usage, "", true},
        {"version", {"--version"}, 0, "quorvel 1.0.0.1\n", ""},
        {"no arguments", {}, 2, "", "quorvel: INPUT and OUTPUT are required\n" + usage},
        {"one argument", {folder + "/in.bmp"}, 2, "", "quorvel: INPUT and OUTPUT are required\n" + usage},
        {"three arguments", {"a", "b", "c"}, 2, "", "quorvel: too many arguments\n" + usage},
        {"unknown option", {"--fast", "a", "b"}, 2, "", "quorvel: unknown option\n" + usage},
        {"not UTF-8", {"a\xff.bmp", "b.bmp"}, 2, "", "quorvel: paths must be UTF-8\n" + usage},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunCommand(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.outIsStart)
            EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        else
            EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err.rfind(c.errPrefix, 0), 0u) << run.err;
    }
    EXPECT_TRUE(ReadBytes(folder + "/out.bmp") == ExpectedOutput(image));
    EXPECT_TRUE(ReadBytes(folder + "/-out.bmp") == ExpectedOutput(image));
    RemoveTree(folder);
}

TEST(Command, WritesThePictureToItsStandardOutputByName) {
    // /dev/stdout leads, through /proc, to the pipe the test reads: written there, not beside it.
    const std::string folder = MakeScratchFolder();
    const Bytes image = MakeBmp({33, 12, 0, 7});
    WriteBytes(folder + "/in.bmp", image);
    const CommandRun run = RunCommand({folder + "/in.bmp", "/dev/stdout"});
    EXPECT_EQ(run.exitCode, 0);
    const Bytes expected = ExpectedOutput(image);
    const std::string line = "Crystallize effect applied and saved to output.bmp\n";
    EXPECT_TRUE(run.out == std::string(expected.begin(), expected.end()) + line);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"in.bmp"});
    RemoveTree(folder);
}

}  // namespace
