/* SPDX-License-Identifier: MIT */
/* A host written in C: the public header compiles as C on Windows, the call links through the
 * DLL's import library and answers a missing file with its failure result. */
#include <quorvel.h>

int main(void) {
    const QuorvelChar* missing = L"quorvel-c-host-missing.bmp";
    return ROZOzivode(missing, L"quorvel-c-host-out.bmp") == QUORVEL_FAILED ? 0 : 1;
}
