#!/bin/sh
# SPDX-License-Identifier: MIT
# tables.sh OBJDUMP NM DLL: the tables as the linker wrote them. One export, ROZOzivode at
# ordinal 1, in a directory named QUORVEL.dll; the class library's five routines imported by
# ordinal only; nothing imported but the system's DLLs and the class library; and the module's
# own entry, not the C runtime's, as the entry point.
set -eu
objdump=$1
nm=$2
dll=$3
tables=$("$objdump" -p "$dll")
fail() { echo "error: $1" >&2; exit 1; }

base=$(echo "$tables" | awk '$1 == "ImageBase" {print $2}')
entry=$(echo "$tables" | awk '$1 == "AddressOfEntryPoint" {print $2}')
own=$("$nm" "$dll" | awk '$3 == "QuorvelEntry" {print $1}')
[ -n "$own" ] || fail "no QuorvelEntry in the symbol table"
[ $((0x$base + 0x$entry)) = $((0x$own)) ] || fail "the entry point is not QuorvelEntry"

echo "$tables" | grep -Eq '^Name[[:space:]]+[0-9a-f]+ QUORVEL\.dll$' || fail "the export directory does not name QUORVEL.dll"
echo "$tables" | grep -Eq '^Ordinal Base[[:space:]]+1$' || fail "the ordinal base is not 1"
addresses=$(echo "$tables" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' | grep -c 'Export RVA')
[ "$addresses" = 1 ] || fail "$addresses entries in the export address table"
echo "$tables" | grep -Eq '^[[:space:]]+\[ +0\] \+base\[ +1\] [0-9a-f]+ Export RVA$' || fail "the export is not ordinal 1"
names=$(echo "$tables" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed '1d;/^$/d' | tr -s ' \t' ' ')
[ "$names" = " [ 0] ROZOzivode" ] || fail "the name table holds '$names', not ROZOzivode alone at index 0"

dlls=$(echo "$tables" | awk '/DLL Name:/ {print $3}')
for name in $dlls; do
    case $(echo "$name" | tr 'A-Z' 'a-z') in
        mfcce300.dll | kernel32.dll | msvcrt.dll) ;;
        *) fail "imports from $name" ;;
    esac
done

block=$(echo "$tables" | sed -n '/DLL Name: mfcce300.dll/,/^$/p' | sed '1,2d;/^$/d')
[ -n "$block" ] || fail "nothing is imported from mfcce300.dll"
named=$(echo "$block" | awk '$3 != "<none>"')
[ -z "$named" ] || fail "mfcce300.dll imports by name: $named"
ordinals=$(echo "$block" | awk '{print $2}' | while read -r hex; do printf '%d\n' "0x$hex"; done | sort -n | tr '\n' ' ')
[ "$ordinals" = "88 315 644 655 699 " ] || fail "mfcce300.dll ordinals imported: $ordinals"
echo "QUORVEL.dll enters at QuorvelEntry, exports ROZOzivode @1; imports $(echo "$dlls" | tr '\n' ' ')- mfcce300.dll by ordinals $ordinals"
