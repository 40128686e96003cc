// SPDX-License-Identifier: MIT
// The ACLs and extended attributes of the test's files, read and set through the acl and attr
// packages' tools, for the tests that a replaced file keeps them.
#ifndef QUORVEL_TESTS_ATTRIBUTE_FIXTURE_H
#define QUORVEL_TESTS_ATTRIBUTE_FIXTURE_H

#include <string>

// Who may do what with a file, as getfacl, getfattr and its mode tell: its ACL, its user.*
// extended attributes and its permission bits, in one text. The test fails if the tools are
// missing (scripts/test.sh installs them).
std::string FileAccess(const std::string& path);

// Whether the folder's file system keeps ACLs and user.* attributes; false with why not in reason.
bool KeepsAttributes(const std::string& folder, std::string* reason);

#endif
