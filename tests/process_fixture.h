// SPDX-License-Identifier: MIT
// Scratch folders, pipes and the line a call writes to standard output, on POSIX systems.
#ifndef QUORVEL_TESTS_PROCESS_FIXTURE_H
#define QUORVEL_TESTS_PROCESS_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

bool FileExists(const std::string& path);

// A new empty folder, removed with everything in it by RemoveTree.
std::string MakeScratchFolder();
void RemoveTree(const std::string& path);

// A new empty folder for a fuzz target's files, in memory (/dev/shm) where it can be, else in
// /tmp, removed when the process exits so that runs do not fill it; empty if none can be made.
// One per process: a second call takes over the first one's removal.
std::string MakeFuzzScratchFolder(const char* name);
std::vector<std::string> FolderEntries(const std::string& folder);

// Reads a pipe to its end and closes it.
std::string DrainPipe(int descriptor);

// What a command run by the shell writes to standard output; false unless it exits with 0.
bool RunShell(const std::string& command, std::string* output);

// Runs work with standard output sent to a file and returns what reached the file. Whatever is
// left in stdio's buffer does not count: a call must flush its line.
std::string CaptureStdout(const std::function<void()>& work);

#endif
