#!/bin/sh
# SPDX-License-Identifier: MIT
# manual_page.sh PAGE...: every manual page renders without a warning, through man as a reader
# sees it and through groff with every warning turned on. A page may be gzip-compressed, as the
# installed ones are.
set -eu
[ $# -gt 0 ] || { echo "usage: manual_page.sh PAGE..."; exit 2; }
for page in "$@"; do
    [ -f "$page" ] || { echo "$page: no such page"; exit 1; }
    warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null) || { echo "$page: man failed: $warnings"; exit 1; }
    [ -z "$warnings" ] || { echo "$page: man: $warnings"; exit 1; }
    source=$(gzip -dcf "$page") || { echo "$page: cannot be read"; exit 1; }
    warnings=$(printf '%s\n' "$source" | groff -man -ww -z 2>&1) || { echo "$page: groff failed: $warnings"; exit 1; }
    [ -z "$warnings" ] || { echo "$page: groff: $warnings"; exit 1; }
    echo "manual page $(basename "$page"): renders without warnings"
done
