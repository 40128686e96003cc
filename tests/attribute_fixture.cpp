// SPDX-License-Identifier: MIT
#include "attribute_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "process_fixture.h"

namespace {

// Single quotes for the shell around a path of the test's own, which holds none.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Each tool found prints one line, so four newlines mean all four are there. The loop's exit
// status is only that of its last lookup, for setfattr, so the count is what catches an earlier
// one missing.
void ExpectAttributeTools() {
    std::string found;
    EXPECT_TRUE(RunShell("for tool in getfacl setfacl getfattr setfattr; do command -v $tool; done", &found) &&
                std::count(found.begin(), found.end(), '\n') == 4)
        << "getfacl, setfacl (package acl), getfattr and setfattr (package attr) are needed; found:\n"
        << found;
}

}  // namespace

std::string FileAccess(const std::string& path) {
    ExpectAttributeTools();
    std::string acl;
    std::string attributes;
    EXPECT_TRUE(RunShell("getfacl -cp " + Quoted(path), &acl)) << path;
    // tail drops the "# file:" line that getfattr prints first, as -c does for getfacl's header,
    // so texts for different paths can be compared.
    EXPECT_TRUE(RunShell("getfattr -d -m '^user\\.' --absolute-names " + Quoted(path) + " | tail -n +2", &attributes))
        << path;
    struct stat info {};
    lstat(path.c_str(), &info);
    char mode[16];
    // The mask drops the file type: 0100644 becomes "mode 0644".
    std::snprintf(mode, sizeof mode, "mode %04o\n", static_cast<unsigned>(info.st_mode & 07777));
    return acl + attributes + mode;
}

bool KeepsAttributes(const std::string& folder, std::string* reason) {
    ExpectAttributeTools();
    const std::string probe = Quoted(folder + "/attribute-probe");
    std::string said;
    const bool kept = RunShell("touch " + probe + " && setfacl -m u:65534:r " + probe +
                                   " 2>&1 && setfattr -n user.probe -v 1 " + probe + " 2>&1",
                               &said);
    // The probe goes whether or not the tools succeeded. reason is filled on success too, so it
    // means something only with false.
    RunShell("rm -f " + probe, reason);
    *reason = "the file system of " + folder + " keeps no ACL or user attribute: " + said;
    return kept;
}
