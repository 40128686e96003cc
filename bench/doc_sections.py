# SPDX-License-Identifier: MIT
"""docs/benchmarks.md is written by several scripts, each owning some of its "## " sections."""
import os
import re


def split_sections(text):
    """The text before the first section, then each section, headings included."""
    return re.split(r"(?m)^(?=## )", text)


def replace_section(path, heading, lines):
    """Puts the section in place of its old text, or at the end; every other section stays as it is."""
    parts = []
    if os.path.exists(path):
        with open(path) as old:
            parts = split_sections(old.read())
    ours = "\n".join(lines)
    parts = [ours if part.startswith(heading + "\n") else part for part in parts]
    if ours not in parts:
        parts.append(ours)
    with open(path, "w") as out:
        out.write("\n\n".join(part.rstrip("\n") for part in parts if part.strip()) + "\n")
