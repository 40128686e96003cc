# SPDX-License-Identifier: MIT
"""One timed run of a command, as every benchmark here takes it."""
import subprocess
import time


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
