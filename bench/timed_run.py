# SPDX-License-Identifier: MIT
"""One timed run of a command, as every benchmark here takes it, and where the commands are found."""
import os
import shutil
import statistics
import subprocess
import time

# Debian's packaged commands, whatever else the PATH may put before them (a wrapper script in
# /usr/local/bin is not the tool it is named after).
SYSTEM_PATH = "/usr/bin:/bin"


def tool_path(name):
    """The packaged command of that name, or None where it is not installed."""
    return shutil.which(name, path=SYSTEM_PATH)


def run(command, log):
    """Runs command to completion; its wall time in seconds and peak resident memory in MiB.

    GNU time starts the command and reads its peak: a child of this Python process itself would
    count this process's own memory, which Linux carries over into the child's peak across exec.
    """
    peak = log + ".peak"
    with open(log, "wb") as errors:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + command, stdout=subprocess.DEVNULL,
                                stderr=errors, stdin=subprocess.DEVNULL).returncode
        elapsed = time.perf_counter() - start
    if status != 0:
        with open(log, "rb") as errors:
            raise RuntimeError(f"{' '.join(command)} exited {status}: {errors.read().decode()[-2000:]}")
    with open(peak) as report:
        return elapsed, int(report.read().split()[-1]) / 1024


def run_timed(timer, command, log, output=None):
    """As run, through bench/timed_command.c (timer): the clock runs from its fork to its wait, so
    that neither GNU time's start nor Python's is in the time, which matters for a command of a
    millisecond or two. With output, the command's standard output goes to that file, as a
    shell's > sends it. Returns the wall time, the peak in MiB, and the processor seconds the
    command spent in itself (user) and in the kernel (system)."""
    with open(log, "wb") as errors:
        done = subprocess.run([timer] + (["-o", output] if output else []) + command, stdout=subprocess.PIPE,
                              stderr=errors, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        with open(log, "rb") as errors:
            raise RuntimeError(f"{' '.join(command)} exited {done.returncode}: {errors.read().decode()[-2000:]}")
    seconds, peak_kib, user, system = done.stdout.split()
    return float(seconds), int(peak_kib) / 1024, float(user), float(system)


def measure_chains(tools, runs, out, log, check=None):
    """Runs each tool's chain of commands, which writes out, runs times, the tools in turn; the
    chain's time is its commands' added. check(name), where given, looks at out before it goes.
    Returns, by tool, the median time in seconds, the largest peak in MiB and the output's bytes."""
    times = {name: [] for name in tools}
    peaks = {name: 0.0 for name in tools}
    sizes = {}
    for _ in range(runs):
        for name, chain in tools.items():
            total = 0.0
            for command in chain:
                seconds, peak = run(command, log)
                total += seconds
                peaks[name] = max(peaks[name], peak)
            times[name].append(total)
            if check is not None:
                check(name)
            sizes[name] = os.path.getsize(out)
            os.unlink(out)
    return {name: (statistics.median(times[name]), peaks[name], sizes[name]) for name in tools}
