# SPDX-License-Identifier: MIT
"""What the benchmark documents say of the machine they were measured on."""
import subprocess


def first_value(path, key, separator):
    """The value of the first line of a /proc or /etc file that starts with key."""
    with open(path) as source:
        for line in source:
            if line.startswith(key):
                return line.split(separator, 1)[1].strip().strip('"')
    return "unknown"


def file_system(folder):
    """The type of the file system that holds folder (ext4, tmpfs, ...) and where it is mounted."""
    found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,TARGET", "-T", folder], capture_output=True, text=True,
                           check=True).stdout.split()
    return found[0], found[1]
