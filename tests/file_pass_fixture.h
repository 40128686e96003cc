// SPDX-License-Identifier: MIT
// What the file pass tests share: calls with their line, calls in a child process, and a fixture
// that gives each test a scratch folder and checks that no call leaves a descriptor open.
#ifndef QUORVEL_TESTS_FILE_PASS_FIXTURE_H
#define QUORVEL_TESTS_FILE_PASS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "bmp_fixture.h"
#include "library_lines.h"
#include "process_fixture.h"
#include "quorvel.h"


struct CallResult {
    int result;
    std::string line;
};

CallResult Call(const char16_t* input, const char16_t* output);
CallResult Call(const std::string& input, const std::string& output);

// Runs one call in a child process, after prepare has changed what the child may do.
CallResult CallInChild(const std::string& input, const std::string& output, const std::function<void()>& prepare);

// Leaves the child 64 MiB of address space beyond what it already has.
void LimitAddressSpace();

// Root may write anything; the call must then run as a user that permissions apply to.
constexpr uid_t kOrdinaryUser = 65534;
void BecomeOrdinaryUser();

class FilePass : public testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder();
        descriptors = OpenDescriptorCount();
    }

    // Whatever the outcome, no call leaves a file open.
    void TearDown() override {
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        RemoveTree(folder);
    }

    static int OpenDescriptorCount() { return static_cast<int>(FolderEntries("/proc/self/fd").size()); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // A call that fails must leave the folder holding exactly what it held before.
    void ExpectFailureLeavesFolderAlone(const std::string& input, const std::string& output, const std::string& line) {
        const auto before = Snapshot();
        const CallResult call = Call(input, output);
        EXPECT_EQ(call.result, 1);
        EXPECT_EQ(call.line, line);
        EXPECT_EQ(Snapshot(), before);
    }

    std::map<std::string, Bytes> Snapshot() const {
        std::map<std::string, Bytes> files;
        for (const auto& name : FolderEntries(folder)) {
            struct stat info;
            lstat(Path(name).c_str(), &info);
            files[name] = S_ISREG(info.st_mode) ? ReadBytes(Path(name)) : Bytes{};
        }
        return files;
    }

    std::string folder;
    int descriptors = 0;
};

#endif
