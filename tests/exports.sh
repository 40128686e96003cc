#!/bin/sh
# SPDX-License-Identifier: MIT
# exports.sh OBJDUMP NM LIBRARY: the library's dynamic symbol table defines ROZOzivode and nothing
# else, under the SONAME hosts link against, it imports nothing that starts a thread or a process,
# and it holds none of the code that only the command calls. OBJDUMP and NM are the target's,
# which read its object format whatever the host.
set -eu
objdump=$1
nm=$2
library=$3
defined=$("$nm" -D --defined-only "$library" | awk '{print $NF}')
if [ "$defined" != "ROZOzivode" ]; then
    echo "expected only ROZOzivode to be exported, found:"; echo "$defined"; exit 1
fi
"$nm" -D --defined-only "$library" | grep -q ' T ROZOzivode$' || { echo "ROZOzivode is not a function"; exit 1; }
starters=$("$nm" -D --undefined-only "$library" | awk '{print $NF}' | sed 's/@.*//' |
    grep -Ex 'pthread_create|thrd_create|clone|clone3|fork|vfork|posix_spawnp?|system|popen' || true)
[ -z "$starters" ] || { echo "imports what starts threads or processes: $starters"; exit 1; }
# The build keeps the library's own symbol table: the general sample filter and the positioned
# read of the command's BMP reader must not be in it.
commands=$("$nm" -C "$library" | grep -E 'CrystallizeSamples|ReadInputFileAt' || true)
[ -z "$commands" ] || { echo "holds what only the command calls:"; echo "$commands"; exit 1; }
soname=$("$objdump" -p "$library" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libquorvel.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports: ROZOzivode only, SONAME $soname"
