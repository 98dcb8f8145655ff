"""System calls per request and per connection, counted by strace -c -f or perf stat on the
kernel's system-call tracepoints, attached to every thread of the server's processes."""

import os
import signal
import subprocess
import time

from . import procfs
from .load import run_wrk, run_ws_load, wrk_cmd, ws_load_cmd
from .processes import log, spawn, stop
from .servers import HTTP_ONLY


def parse_strace_summary(text):
    """{call: (calls, errors)} from strace -c's table."""
    out = {}
    for line in text.splitlines():
        t = line.split()
        # % time, seconds, usecs/call, calls, errors (blank when none), syscall
        if len(t) not in (5, 6) or not t[0][0].isdigit() or t[-1] == "total":
            continue
        out[t[-1]] = (int(t[3]), int(t[4]) if len(t) == 6 else 0)
    return out


def parse_perf_counts(text):
    """{call: (calls, 0)} from perf stat -x, over the syscalls:sys_enter_* tracepoints."""
    out = {}
    for line in text.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].isdigit() and int(f[0]) and "sys_enter_" in f[2]:
            out[f[2].split("sys_enter_", 1)[1]] = (int(f[0]), 0)
    return out


def _traced_by(pid, tracer):
    """Whether every thread of pid is traced by tracer (False once pid is gone)."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tids:
        try:
            if procfs.status(f"{pid}/task/{tid}", "TracerPid") != tracer:
                return False
        except OSError:
            pass  # a thread that ended meanwhile
    return True


class CallCount:
    """Counts the system calls of every thread of the server's processes for the time of a
    with-block: strace -c -f, or perf stat on the kernel's system-call tracepoints.

    strace stops the server at each call (tens of µs each), so the server runs slower than its
    clients and the counts that hang on timing shift: fewer waits that find nothing new, more
    requests and connections served per wait. perf only counts, in the kernel, and the server
    runs at about its own speed; it sees no call's result, so it gives no failed calls.
    The block starts only once the counter is attached, and the count ends a moment after it,
    when the server has closed the last connections; the calls made meanwhile while idle (a wait
    or two) are counted too and are few beside the thousands of requests.
    """

    def __init__(self, server, counter):
        self.server = server
        self.counter = counter
        self.path = os.path.join(server.dir, f"{counter}-summary.txt")
        self.calls = {}

    def __enter__(self):
        pids = procfs.tree(self.server.proc.pid)
        if self.counter == "perf":
            cmd = ["perf", "stat", "-x,", "-o", self.path, "-e", "syscalls:sys_enter_*",
                   "-p", ",".join(map(str, pids))]
        else:
            cmd = ["strace", "-c", "-f", "-o", self.path]
            for pid in pids:
                cmd += ["-p", str(pid)]
        err_path = os.path.join(self.server.dir, f"{self.counter}.err")
        with open(err_path, "wb") as err:
            self.proc = spawn(cmd, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + (1 if self.counter == "perf" else 10)
        # perf shows nothing once attached (which takes it a few ms): it is given a second.
        while self.counter == "perf" or not all(_traced_by(pid, self.proc.pid) for pid in pids):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                if self.proc.poll() is None and self.counter == "perf":
                    break
                stop(self.proc)
                with open(err_path, errors="replace") as err:
                    raise RuntimeError(f"{self.counter} could not attach to {self.server.name}: "
                                       f"{err.read()[-2000:]}")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)
        self.proc.send_signal(signal.SIGINT)  # both detach and write their counts
        try:
            self.proc.wait(30)
        finally:
            stop(self.proc)
        with open(self.path) as f:
            text = f.read()
        self.calls = parse_perf_counts(text) if self.counter == "perf" else \
            parse_strace_summary(text)
        return False


def per(calls, n):
    """The counts per request or connection: total, and {call: (calls, errors)}."""
    n = max(n, 1)
    return (sum(c for c, _ in calls.values()) / n,
            {name: (c / n, e / n) for name, (c, e) in calls.items()})


def measure_calls(server, args):
    r, by = {}, {}
    with CallCount(server, args.calls_counter) as count:
        w, _ = run_wrk(wrk_cmd(args, server, 1, args.calls_concurrency, args.calls_seconds))
    errors = w["errors"]
    r["http_calls"], by["http"] = per(count.calls, w["requests"])
    r["http_count"] = w["requests"]
    if server.name not in HTTP_ONLY:
        expect = os.path.join(server.dir, "websocket-test.xml")
        for key, path, exp in (("ws", "/WSGetUserInfo", None), ("echo", "/echo", expect)):
            with CallCount(server, args.calls_counter) as count:
                res = run_ws_load(ws_load_cmd(server, args, path, exp,
                                              ["--count", str(args.calls_connections),
                                               "--concurrency", str(args.calls_concurrency)]))
            if res["errors"]:
                log(f"    {path}: {res['errors']} errors {res['error_kinds']}, "
                    f"first of each: {res['first_errors']}")
            errors += res["errors"]
            r[f"{key}_calls"], by[key] = per(count.calls, res["connections"])
            r[f"{key}_count"] = res["connections"]
    server.alive()
    r["calls_errors"] = errors
    r["by_call"] = by
    return r
