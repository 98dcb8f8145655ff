"""CPU lists as taskset writes them ("0-3,8"), and the CPUs the bench may use."""

import os


def parse_list(text):
    """The CPU numbers of a list such as "0-3,8", in order; ValueError for anything else."""
    cpus = set()
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        if not first.isdigit() or (dash and not last.isdigit()):
            raise ValueError(f"not a CPU list: {text!r}")
        lo, hi = int(first), int(last) if dash else int(first)
        if hi < lo:
            raise ValueError(f"not a CPU list: {text!r}")
        cpus.update(range(lo, hi + 1))
    return sorted(cpus)


def format_list(cpus):
    """The shortest list for taskset: [0, 1, 2, 3, 8] as "0-3,8"."""
    cpus = sorted(set(cpus))
    spans, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            spans.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(spans)


def usable():
    """The CPUs this process may run on, in order."""
    return sorted(os.sched_getaffinity(0))
