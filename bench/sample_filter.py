# SPDX-License-Identifier: MIT
"""bench/sample_filter.py BENCHMARK BENCHMARKS_MD: runs the general filter's benchmark and writes the
section "## The general filter alone" of BENCHMARKS_MD."""
import datetime
import json
import os
import subprocess
import sys

from doc_sections import replace_section

SECTION = "## The general filter alone"
REPETITIONS = 5
LAYOUTS = ["grey8", "rgb8", "rgba8", "greyA8", "grey16", "rgb16", "rgba16"]
UNITS = ["plain", "sse2", "avx2", "neon"]
HEIGHTS = {40: "band, 4000 x 40", 3000: "picture, 4000 x 3000"}


def medians(benchmark):
    """(layout, unit, height) -> the median time per megapixel in microseconds, of the forms that ran."""
    report = subprocess.run([benchmark, "--benchmark_format=json", f"--benchmark_repetitions={REPETITIONS}",
                             "--benchmark_report_aggregates_only=true"], check=True, capture_output=True,
                            text=True).stdout
    found = {}
    for run in json.loads(report)["benchmarks"]:
        if run.get("aggregate_name") != "median" or run.get("error_occurred"):
            continue
        layout, unit, height = (int(value) for value in run["run_name"].split("/")[1:4])
        found[(layout, unit, height)] = run["per_megapixel"] * 1e6
    return found


def main():
    benchmark, markdown = sys.argv[1], sys.argv[2]
    found = medians(benchmark)
    units = sorted({unit for _, unit, _ in found})
    lines = [
        SECTION,
        "",
        "`bench/sample_filter.sh` times the filter of the pass between formats (`CrystallizeSamplesUsing`) alone,",
        "in place, in blocks of 10 x 10, on random samples: on a band of 4000 x 40 pixels, about what the",
        "pass hands it at a time, which stays in the cache, and on a whole 4000 x 3000 picture in memory,",
        f"the median of {REPETITIONS} repetitions, in microseconds per megapixel (lower is faster). 8-bit RGB",
        "goes through the library's own 3-byte filter; the other 8-bit layouts sum their columns in",
        "vector form, plain or weighted by alpha; 16-bit samples, plain or weighted by alpha, have an",
        "AVX2 form, and elsewhere the plain form, which the compiler vectorises as it can. Where a",
        "row's columns run the same code (16-bit under plain and sse2) their difference is the shared",
        "machine's noise.",
        "",
        "| Layout | Size | " + " | ".join(UNITS[u] for u in units) + " |",
        "| --- | --- | " + " | ".join("---:" for _ in units) + " |",
    ]
    for index, name in enumerate(LAYOUTS):
        for height, shown in HEIGHTS.items():
            cells = [f"{found[(index, u, height)]:.0f}" if (index, u, height) in found else "" for u in units]
            lines.append(f"| {name} | {shown} | " + " | ".join(cells) + " |")
    lines += [
        "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/sample_filter.sh`, on {os.cpu_count()}"
        f" processors shared with other work (load average {os.getloadavg()[0]:.0f} at the end).",
    ]
    replace_section(markdown, SECTION, lines)


if __name__ == "__main__":
    main()
