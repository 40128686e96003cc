// SPDX-License-Identifier: MIT
#include "process_fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Gives tests scratch folders and collects the text that a pipe, a shell command or a function
// writes. RemoveTree lists a folder with FolderEntries and empties it from the leaves up, since
// rmdir takes empty folders alone. Paths are examined with lstat, so a symbolic link counts as
// itself, even when its target is gone.
bool FileExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string MakeScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/quorvel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string MakeFuzzScratchFolder(const char* name) {
    // Static because mkdtemp writes the final name into it and the exit handler, a lambda without
    // captures, reads it long after the call has returned.
    static char made[256];
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::snprintf(made, sizeof made, "%s/quorvel-%s-XXXXXX", base, name);
        if (mkdtemp(made) == nullptr) continue;
        std::atexit([] { RemoveTree(made); });
        return made;
    }
    return "";
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

void RemoveTree(const std::string& path) {
    struct stat info;
    // With lstat a link to a folder is unlinked below rather than followed, so what it points at
    // stays.
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        // A folder without read, write and search rights could not be listed and emptied, so the
        // owner gets them back first.
        chmod(path.c_str(), 0700);
        for (const auto& name : FolderEntries(path)) RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string DrainPipe(int descriptor) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(descriptor, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    close(descriptor);
    return text;
}

std::string CaptureStdout(const std::function<void()>& work) {
    // Sends text buffered earlier to the real output; it would otherwise land in the capture.
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) throw std::runtime_error("tmpfile failed");
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    work();
    std::string text;
    char chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(fileno(capture), chunk, sizeof chunk, offset);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    // Text that work left in the buffer goes to the temporary file here, after the reading, so it
    // neither counts nor turns up on the restored output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(capture);
    return text;
}

bool RunShell(const std::string& command, std::string* output) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    output->clear();
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output->append(chunk, got);
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

