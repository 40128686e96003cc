// SPDX-License-Identifier: MIT
// A replaced output keeps who may use it: its ACL and user attributes go to the new file as they
// were, and its mode grants nobody more than before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attribute_fixture.h"
#include "file_pass_fixture.h"
#include "process_fixture.h"

namespace {

struct AccessCase {
    const char* name;
    const char* folderAcl;  // setfacl's arguments for the folder, or none
    const char* fileSetup;  // shell words run on the old file, as $1
    mode_t mode;
};

// A named user's grant with the group narrower than the mask, as setfacl leaves it; user
// attributes without an ACL; and a folder whose default ACL the new file would inherit though the
// old one has none.
const AccessCase kAccessCases[] = {
    {"named user, group under the mask", nullptr,
     "setfacl -m u:65534:rw-,g::r--,m::rw- \"$1\" && setfattr -n user.note -v kept \"$1\"", 0640},
    {"user attributes alone", nullptr, "setfattr -n user.origin -v camera \"$1\" && setfattr -n user.empty \"$1\"",
     0600},
    {"folder default ACL, file without", "-d -m u:65534:rwx", "setfacl -b \"$1\"", 0640},
};

TEST_F(FilePass, KeepsTheAclAndAttributesOfAReplacedFile) {
    std::string reason;
    if (!KeepsAttributes(folder, &reason)) GTEST_SKIP() << reason;
    const Bytes image = MakeBmp({23, 17, 0, 3});
    WriteBytes(Path("in.bmp"), image);
    for (const AccessCase& c : kAccessCases) {
        SCOPED_TRACE(c.name);
        const std::string place = Path(std::string("case-") + std::to_string(&c - kAccessCases));
        ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
        std::string said;
        if (c.folderAcl != nullptr) {
            ASSERT_TRUE(RunShell(std::string("setfacl ") + c.folderAcl + " '" + place + "'", &said));
        }
        const std::string output = place + "/out.bmp";
        WriteBytes(output, MakeBmp({5, 5}));
        ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
        ASSERT_TRUE(RunShell(std::string("sh -c '") + c.fileSetup + "' sh '" + output + "' 2>&1", &said)) << said;
        const std::string before = FileAccess(output);

        EXPECT_EQ(Call(Path("in.bmp"), output).line, kApplied);
        EXPECT_EQ(ReadBytes(output), ExpectedOutput(image));
        EXPECT_EQ(FileAccess(output), before);
    }
}

}  // namespace
