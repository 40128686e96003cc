// SPDX-License-Identifier: MIT
// Scratch folders and the line a call writes to standard output, on Windows.
#ifndef QUORVEL_TESTS_WINDOWS_FIXTURE_H
#define QUORVEL_TESTS_WINDOWS_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

// The folder of the running program, where the DLLs under test lie; it ends in a backslash.
std::wstring ProgramFolder();

// A new empty folder in the temporary folder, removed with everything in it by RemoveTree.
std::wstring MakeScratchFolder();
void RemoveTree(const std::wstring& path);
std::vector<std::wstring> FolderEntries(const std::wstring& folder);

// Runs work with standard output sent to a file, in text mode as a program's standard output
// starts, and returns what reached the file. Whatever is left in stdio's buffer does not count:
// a call must flush its line.
std::string CaptureStdout(const std::function<void()>& work);

#endif
