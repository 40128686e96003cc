// SPDX-License-Identifier: MIT
#include "windows_fixture.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace {

// Only makes up a name and creates nothing. The counter rises with each call, so a caller that
// finds a name taken gets another by asking again.
std::wstring TemporaryName(const wchar_t* stem) {
    static LONG counter = 0;
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    // When the buffer is too small the result is the size needed, not a length, so anything above
    // MAX_PATH is a failure.
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    return std::wstring(folder) + stem + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter));
}

}  // namespace

std::wstring ProgramFolder() {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    // A length equal to the buffer's size means that the path was cut short.
    if (length == 0 || length == 4096) throw std::runtime_error("GetModuleFileNameW failed");
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::wstring MakeScratchFolder() {
    // Wine hands out the same few process ids run after run, so a folder that a failed run left
    // behind may already hold the name: the next one is tried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring folder = TemporaryName(L"quorvel-test-");
        // Creating the folder is itself the test of whether the name is free, so no other process
        // can take it in between.
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("CreateDirectoryW failed with error " + std::to_string(error));
    }
    throw std::runtime_error("CreateDirectoryW found every scratch name taken");
}

// A read-only attribute would stop a file from being deleted, so attributes are reset before the
// removal.
void RemoveTree(const std::wstring& path) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(path, error);
}

std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
    std::vector<std::wstring> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().wstring());
    return names;
}

std::string CaptureStdout(const std::function<void()>& work) {
    // Text buffered earlier has to reach the real output before descriptor 1 is redirected.
    std::fflush(stdout);
    const std::wstring path = TemporaryName(L"quorvel-stdout-");
    std::FILE* capture = _wfopen(path.c_str(), L"w+b");
    if (capture == nullptr) throw std::runtime_error("cannot create the capture file");
    const int saved = _dup(1);
    _dup2(_fileno(capture), 1);
    // The capture file was opened as binary and _dup2 carries that mode over, so text mode is set
    // again.
    _setmode(1, _O_TEXT);
    work();
    std::string text;
    // Read before the flush below, so that a line work left unflushed is missed.
    if (std::FILE* reader = _wfopen(path.c_str(), L"rb")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, reader)) > 0;) text.append(chunk, got);
        std::fclose(reader);
    }
    // Sends leftovers to the capture file while descriptor 1 still leads there, not to the
    // restored output.
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    std::fclose(capture);
    _wremove(path.c_str());
    return text;
}
