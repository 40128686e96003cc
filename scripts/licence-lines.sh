#!/bin/sh
# SPDX-License-Identifier: MIT
# licence-lines.sh: every source, script and build file the project tracks names its licence in
# an SPDX line within its first two lines (a script's shebang comes first).
set -eu
cd "$(dirname "$0")/.."
# Without git, or outside a checkout, there would be no files to check, and so nothing found.
files=$(git ls-files) || { echo "licence-lines.sh: git ls-files failed: this check needs git and a git checkout" >&2; exit 1; }
[ -n "$files" ] || { echo "licence-lines.sh: git lists no tracked files" >&2; exit 1; }
missing=$(echo "$files" | grep -E '(\.(c|cpp|h|in|py|sh|cmake|def|map|idl|rc|dict|bash-completion|[13])|CMakeLists\.txt|/run)$' |
    grep -v '^cmake/debian/' | while read -r file; do
        head -n 2 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"
    done)
[ -z "$missing" ] || { echo "no SPDX licence line in:"; echo "$missing"; exit 1; }
echo "licence lines: every source, script and build file has one"
