#!/bin/sh
# manual_page.sh PAGE: the manual page renders without a warning, through man as a reader sees
# it and through groff with every warning turned on.
set -eu
page=$1
warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null) || { echo "man failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "man: $warnings"; exit 1; }
warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "groff: $warnings"; exit 1; }
echo "manual page: renders without warnings"
