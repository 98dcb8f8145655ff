#!/usr/bin/env python3
"""Compares builds of logger_bench A B A B: each round runs every build once, in turn, and each
figure is taken as a ratio to the raw write() per line of the same run, so that a machine shared
with other work still compares the builds fairly. Within a run, short repetitions of the raw
write and of the logger are interleaved at random and their medians taken. Prints the medians
(and min-max) of the ratios over the rounds, and the medians of the raw lines per second, as a
markdown table.

  bench/logger_ab.py --rounds 3 before=path/to/logger_bench after=build/release/bench/logger_bench
  bench/logger_ab.py --busy 2 ...   # with two CPU-bound processes running beside
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

RAW = "rawWrite/real_time/threads:{t}"
CASES = [
    ("capacity 0", "loggerInfo/capacity:0/output:1/real_time/threads:{t}"),
    ("capacity 8192", "loggerInfo/capacity:8192/output:1/real_time/threads:{t}"),
    ("spdlog async", "spdlogAsync/real_time/threads:{t}"),
]


def run(binary, threads, seconds, repetitions):
    """One process of `binary`: the benchmarks' repetitions interleaved in random order, so that
    a load that comes and goes meets all of them alike. Medians over the repetitions."""
    names = [RAW.format(t=threads)] + [c.format(t=threads) for _, c in CASES]
    regex = "^(" + "|".join(names) + ")$"
    out = subprocess.run(
        [binary, f"--benchmark_filter={regex}", f"--benchmark_min_time={seconds}",
         f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    reps = {n: [] for n in names}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration" and b["run_name"] in reps:
            # Lines per second in real time, and CPU time per line (the producer's, at one
            # thread).
            reps[b["run_name"]].append((b["items_per_second"], b["cpu_time"]))
    return {n: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
            for n, v in reps.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--rounds", type=int, default=3)
    # Long enough that the lines a buffered logger still holds when a run ends (up to twice its
    # capacity: the queue and the batch in hand) stay a small part of it.
    p.add_argument("--seconds", type=float, default=0.3, help="length of each benchmark run")
    p.add_argument("--repetitions", type=int, default=10,
                   help="runs of each benchmark in one process, interleaved at random")
    p.add_argument("--threads", type=int, default=1, help="producer threads (1 to 8)")
    p.add_argument("--busy", type=int, default=0, help="CPU-bound processes beside (yes > /dev/null)")
    p.add_argument("builds", nargs="+", help="name=path of a logger_bench binary")
    a = p.parse_args()
    builds = [b.split("=", 1) for b in a.builds]
    busy = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(a.busy)]
    results = {name: [] for name, _ in builds}
    try:
        for r in range(a.rounds):
            for name, path in builds:
                results[name].append(run(path, a.threads, a.seconds, a.repetitions))
                print(f"round {r + 1}: {name} done", file=sys.stderr)
    finally:
        for b in busy:
            b.kill()
            b.wait()
    raw = RAW.format(t=a.threads)
    print(f"\n{a.rounds} rounds of {a.repetitions} x {a.seconds} s, {a.threads} thread(s), {a.busy} CPU-bound process(es) beside, "
          f"load average at the end {os.getloadavg()[0]:.1f}\n")
    print("| build | raw write() lines/s | " +
          " | ".join(f"{label}: ratio to raw (min-max), lines/s" for label, _ in CASES) +
          f" | {CASES[0][0]}: CPU-time ratio |")
    print("|---|---|" + "---|" * (len(CASES) + 1))
    for name, _ in builds:
        runs = results[name]
        cells = [f"{statistics.median(r[raw][0] for r in runs) / 1e6:.2f} M"]
        for _, case in CASES:
            bench = case.format(t=a.threads)
            ratios = [r[bench][0] / r[raw][0] for r in runs]
            lines = statistics.median(r[bench][0] for r in runs)
            cells.append(f"{statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f}), "
                         f"{lines / 1e6:.2f} M")
        # Where one thread does all the work, CPU time shows it apart from the time it waited
        # for a core.
        cpu = [r[raw][1] / r[CASES[0][1].format(t=a.threads)][1] for r in runs]
        cells.append(f"{statistics.median(cpu):.2f}x ({min(cpu):.2f}-{max(cpu):.2f})")
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
