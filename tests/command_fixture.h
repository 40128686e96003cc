// SPDX-License-Identifier: MIT
// Starting the command as a user would, through the emulator when it is cross-built, with its
// standard streams as a test wants them; and the lines it is expected to write.
#ifndef QUORVEL_TESTS_COMMAND_FIXTURE_H
#define QUORVEL_TESTS_COMMAND_FIXTURE_H

#include <sys/resource.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bmp_fixture.h"
#include "messages.h"

struct Launch {
    const std::string* input = nullptr;  // fed to standard input through a pipe
    int standardInput = -1;              // or this descriptor; otherwise the test's own
    int standardOutput = -1;             // instead of a pipe the test reads
    int standardError = -1;
    bool asOrdinaryUser = false;  // when the tests run as root
    // Resource limits set in the child before the command starts, as prlimit sets them.
    std::vector<std::pair<int, rlimit>> limits;
    std::string command = QUORVEL_COMMAND;
};

struct CommandRun {
    int exitCode;  // -1 when it did not exit
    std::string out;
    std::string err;
    long peakKiB = 0;  // the most memory the process held at once, in KiB
};

// Whether peakKiB measures the command alone: under an emulator it is the emulator's, and under
// the sanitizers it counts their shadow memory too.
bool PeakMemoryIsTheCommands();

CommandRun RunCommand(const std::vector<std::string>& arguments, const Launch& launch = {});

// The line the command writes for message about name (none when empty), with its arguments.
std::string Line(Message message, const std::string& name, const std::vector<std::string>& arguments = {});

// The usage lines that follow a usage error.
inline const std::string kUsageHint =
    "Usage: quorvel [OPTIONS] INPUT OUTPUT\n"
    "       quorvel [OPTIONS] -o FOLDER INPUT...\n"
    "Try 'quorvel --help' for more.\n";

// Every file and folder under folder, by path below it, with a file's bytes; a failure must leave
// it as it was.
std::map<std::string, Bytes> SnapshotTree(const std::string& folder);

// The lines of text, without their newlines.
std::vector<std::string> SplitLines(const std::string& text);

#endif
