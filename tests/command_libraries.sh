#!/bin/sh
# SPDX-License-Identifier: MIT
# command_libraries.sh OBJDUMP COMMAND: the command links the effect itself, not the shared
# library, and needs no C++ library at run time, which would cost it more to load than a small
# picture takes. OBJDUMP is the target's.
set -eu
needed=$("$1" -p "$2" | awk '$1 == "NEEDED" {print $2}')
unwanted=$(echo "$needed" | grep -E '^lib(quorvel|stdc\+\+|c\+\+)\.' || true)
[ -z "$unwanted" ] || { echo "the command needs $unwanted"; exit 1; }
echo "command needs:" $needed
