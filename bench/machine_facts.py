# SPDX-License-Identifier: MIT
"""What the benchmark documents say of the machine they were measured on."""


def first_value(path, key, separator):
    """The value of the first line of a /proc or /etc file that starts with key."""
    with open(path) as source:
        for line in source:
            if line.startswith(key):
                return line.split(separator, 1)[1].strip().strip('"')
    return "unknown"
