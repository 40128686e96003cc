# SPDX-License-Identifier: MIT
"""What the benchmark documents say of the machine they were measured on."""
import os
import platform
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


def machine_rows():
    """The processor, memory and system, as the documents' machine tables name them."""
    memory_kib = int(first_value("/proc/meminfo", "MemTotal", ":").split()[0])
    return [
        ("Processor", f"{first_value('/proc/cpuinfo', 'model name', ':')}, {os.cpu_count()} logical CPUs"),
        ("Memory", f"{memory_kib / 1024 / 1024:.0f} GiB"),
        ("System", f"{first_value('/etc/os-release', 'PRETTY_NAME', '=')}, Linux {platform.release()}"),
    ]


def compiler_row():
    """The compiler the benchmarks were built with."""
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return ("Compiler", f"{compiler}, Release (`-O3`)")
