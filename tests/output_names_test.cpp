// SPDX-License-Identifier: MIT
// What a call does with each kind of name the kernel resolves: /proc's own links to files without
// a name, and links that a neighbour planted in a shared folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_pass_fixture.h"

namespace {

// Runs the call on output names that the kernel resolves through a link, either an entry under
// /proc/self/fd or a symbolic link in a sticky folder. Each test prepares the target, makes the
// call, then checks the result code, the bytes that the target ends up with and, in most cases,
// the entries left in the folders. The two helpers serve files that no folder lists: one builds a
// name from an open descriptor, the other reads the content back through it. The link test needs
// root, since it gives links and files to other users.
std::string DescriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Reads from explicit offsets, because the descriptor's own position was left at 3000 by the
// test's write. An error ends the loop just as end of file does, so a failed read shows as missing
// bytes.
Bytes ReadDescriptor(int descriptor) {
    Bytes bytes;
    std::uint8_t chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(descriptor, chunk, sizeof chunk, offset);
        if (got <= 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + got);
        offset += got;
    }
}

TEST_F(FilePass, WritesFilesWithoutANameWhereTheyAre) {
    const Bytes image = MakeBmp({27, 14, 0, 5});
    WriteBytes(Path("in.bmp"), image);
    const int memory = memfd_create("picture", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    const int removed = open(Path("removed.bmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(removed, 0);
    // The inode lives on while the descriptor is open, but its /proc link now reads as the old
    // path with " (deleted)" appended, which names no file.
    ASSERT_EQ(unlink(Path("removed.bmp").c_str()), 0);
    const struct {
        const char* name;
        int descriptor;
    } cases[] = {{"memfd", memory}, {"removed file", removed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the picture and read from past its start: the call starts over and cuts it.
        ASSERT_EQ(write(c.descriptor, Bytes(3000, 'x').data(), 3000), 3000);
        const CallResult call = Call(Path("in.bmp"), DescriptorPath(c.descriptor));
        EXPECT_EQ(call.result, QUORVEL_APPLIED);
        EXPECT_EQ(call.line, kApplied);
        EXPECT_TRUE(ReadDescriptor(c.descriptor) == ExpectedOutput(image));
        // A call that took the link's text for a path would leave a new file here.
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"in.bmp"});
        close(c.descriptor);
    }
}

TEST_F(FilePass, ReplacesAFileReachedThroughADescriptorUnderItsRealName) {
    const Bytes image = MakeBmp({16, 9});
    WriteBytes(Path("in.bmp"), image);
    mkdir(Path("real").c_str(), 0700);
    WriteBytes(Path("real/named.bmp"), {1, 2, 3});
    const int named = open(Path("real/named.bmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(named, 0);
    EXPECT_EQ(Call(Path("in.bmp"), DescriptorPath(named)).result, QUORVEL_APPLIED);
    // The result is read by path after this. The descriptor would still show the old inode if the
    // name had been given a new file.
    close(named);
    EXPECT_TRUE(ReadBytes(Path("real/named.bmp")) == ExpectedOutput(image));
    EXPECT_EQ(FolderEntries(Path("real")), std::vector<std::string>{"named.bmp"});
}

// Must differ from both root and kOrdinaryUser, or the refused cases would turn into followed
// ones. chown takes the bare number, so no account is needed.
constexpr uid_t kNeighbour = 65533;

TEST_F(FilePass, FollowsALinkInASharedFolderOnlyFromItsOwnerOrTheFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "links of another user can only be made as root";
    // The caller's own folder and file, and a folder anyone may write, such as /tmp.
    chmod(folder.c_str(), 0755);
    const std::string own = Path("own");
    const std::string shared = Path("shared");
    mkdir(own.c_str(), 0755);
    mkdir(shared.c_str(), 0755);
    // mkdir's mode is cut by the umask, so the sticky bit and write access for everyone are set
    // separately.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(own.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    const Bytes image = MakeBmp({12, 12});
    WriteBytes(Path("in.bmp"), image);
    chmod(Path("in.bmp").c_str(), 0644);
    const Bytes kept = {'m', 'i', 'n', 'e'};

    // A link stands either as the last part of the output or as a folder on the way: with the link
    // pointing at own, shared/link/victim.bmp means own/victim.bmp. The relative text is resolved
    // from shared, where the link lies.
    const struct {
        const char* name;
        uid_t linkOwner;
        std::string output;  // through shared/link, which points at the caller's folder or file
        std::string linkText;
        bool followed;
    } cases[] = {
        {"a neighbour's link to the file", kNeighbour, shared + "/link", own + "/victim.bmp", false},
        {"a neighbour's link to the folder", kNeighbour, shared + "/link/victim.bmp", own, false},
        {"a neighbour's relative link", kNeighbour, shared + "/link", "../own/victim.bmp", false},
        {"the caller's own link", kOrdinaryUser, shared + "/link", own + "/victim.bmp", true},
        {"the caller's link to the folder", kOrdinaryUser, shared + "/link/victim.bmp", own, true},
        {"the folder owner's link", 0, shared + "/link", own + "/victim.bmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the content that an earlier followed case replaced.
        WriteBytes(own + "/victim.bmp", kept);
        ASSERT_EQ(chown((own + "/victim.bmp").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
        // Fails harmlessly in the first round, when there is no link yet. Later it makes room, as
        // symlink refuses an existing name.
        unlink((shared + "/link").c_str());
        ASSERT_EQ(symlink(c.linkText.c_str(), (shared + "/link").c_str()), 0);
        // lchown changes the link itself, whereas chown would follow it and give away victim.bmp.
        ASSERT_EQ(lchown((shared + "/link").c_str(), c.linkOwner, c.linkOwner), 0);
        const CallResult call = CallInChild(Path("in.bmp"), c.output, BecomeOrdinaryUser);
        if (c.followed) {
            EXPECT_EQ(call.result, QUORVEL_APPLIED);
            EXPECT_TRUE(ReadBytes(own + "/victim.bmp") == ExpectedOutput(image));
        } else {
            EXPECT_EQ(call.result, QUORVEL_FAILED);
            EXPECT_EQ(call.line, kOutputNotOpened);
            EXPECT_EQ(ReadBytes(own + "/victim.bmp"), kept);
        }
        EXPECT_EQ(FolderEntries(own), std::vector<std::string>{"victim.bmp"});
        EXPECT_EQ(FolderEntries(shared), std::vector<std::string>{"link"});
    }

    // A folder that is sticky but not open to everyone holds no planted links.
    ASSERT_EQ(chmod(shared.c_str(), 01775), 0);
    ASSERT_EQ(chown(shared.c_str(), 0, kOrdinaryUser), 0);
    WriteBytes(own + "/victim.bmp", kept);
    // The link is still the one from the last round, pointing at victim.bmp, and only its owner
    // changes. The same owner was refused under mode 01777.
    ASSERT_EQ(lchown((shared + "/link").c_str(), kNeighbour, kNeighbour), 0);
    EXPECT_EQ(CallInChild(Path("in.bmp"), shared + "/link", BecomeOrdinaryUser).result, QUORVEL_APPLIED);
}

}  // namespace
