"""The measures of one server in one round: each returns {metric: value}."""

import os
import subprocess
import time

from . import procfs
from .calls import measure_calls
from .load import (burner, expected_reply, parse_ws_load, run_wrk, run_ws_load, wrk_cmd,
                   ws_load_cmd)
from .processes import die_with_parent, log, spawn, stop

MEASURES = ("calls", "http", "http-busy", "ws-user", "echo-1k", "echo-64k", "idle", "max",
            "longrun", "scale", "scale-busy")
# longrun takes 10 minutes a build, scale a quarter of an hour
DEFAULT_MEASURES = tuple(m for m in MEASURES if m not in ("longrun", "scale", "scale-busy"))
HTTP_MEASURES = ("http", "http-busy")
HOLD_MEASURES = ("idle", "max")


def measure_http(server, args, busy):
    burners = [burner(args) for _ in range(busy)]
    try:
        lines0, cpu0 = server.log_lines(), procfs.cpu_seconds(server.proc.pid)
        r, out = run_wrk(wrk_cmd(args, server, args.wrk_threads, args.wrk_connections,
                                 args.http_seconds))
        cpu1, lines1 = procfs.cpu_seconds(server.proc.pid), server.log_lines()
    finally:
        for b in burners:
            stop(b)
    if r["errors"]:
        log("    wrk: " + "; ".join(line.strip() for line in out.splitlines()
                                  if "errors" in line or "Non-2xx" in line))
    server.alive()
    n = max(r["requests"], 1)
    return {"rps": r["rps"], "p50": r["p50"], "p99": r["p99"], "errors": r["errors"],
            "cpu_us": (cpu1 - cpu0) / n * 1e6, "log_lines": (lines1 - lines0) / n}


def measure_ws(server, args, path):
    cpu0 = procfs.cpu_seconds(server.proc.pid)
    r = run_ws_load(ws_load_cmd(server, args, path, expected_reply(server, path),
                                ["--seconds", str(args.ws_seconds),
                                 "--concurrency", str(args.concurrency)]))
    cpu1 = procfs.cpu_seconds(server.proc.pid)
    if r["errors"]:
        log(f"    {r['errors']} errors {r['error_kinds']}, first of each: {r['first_errors']}")
    server.alive()
    n = max(r["connections"], 1)
    return {"cps": r["conn_per_s"], "p50": r["p50_us"] / 1e3, "p99": r["p99_us"] / 1e3,
            "max": r["max_us"] / 1e3, "over_1s": r["over_1s"], "errors": r["errors"],
            "cpu_us": (cpu1 - cpu0) / n * 1e6}


def read_json_line(proc, what):
    """The next result line of a ws_load that runs on (a hold's phases)."""
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        raise RuntimeError(f"ws_load ended during {what}: {proc.stderr.read()}")
    return parse_ws_load(line)


def measure_hold(server, args, maximum):
    expect = os.path.join(server.dir, "websocket-test.xml")
    pid = server.proc.pid
    # Warm-up: the server's pools and caches are in use before the base line is read.
    subprocess.run(ws_load_cmd(server, args, "/echo", expect, ["--count", "500"]),
                   capture_output=True, check=True, preexec_fn=die_with_parent)
    time.sleep(1)
    rss0 = procfs.rss_kib(pid)
    if maximum:
        clients, extra = 2, ["--hold", "max", "--timeout", "3", "--concurrency", "256"]
    else:
        clients, extra = 1, ["--hold", str(args.idle_connections), "--concurrency", "256"]
    procs = [spawn(ws_load_cmd(server, args, "/echo", expect, extra), stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(clients)]
    try:
        held = [read_json_line(p, "the hold phase") for p in procs]
        time.sleep(1)  # the server settles what the last handshakes allocated
        server.alive()
        rss_k, nthreads, fds = procfs.rss_kib(pid), procfs.threads(pid), procfs.open_fds(pid)
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        done = [read_json_line(p, "the reply phase") for p in procs]
        for p in procs:
            p.wait(30)
    finally:
        for p in procs:
            stop(p)
    time.sleep(1)
    rss_after = procfs.rss_kib(pid)
    n_held = sum(h["held"] for h in held)
    answered = sum(d["answered"] for d in done)
    for d in done + held:
        if d["errors"]:
            log(f"    {d['mode']} phase: {d['errors']} errors {d['error_kinds']}, "
                f"first of each: {d['first_errors']}")
    server.alive()
    r = {"held": n_held, "answered": answered, "threads": nthreads,
         "rss0": rss0 / 1024, "rss_k": rss_k / 1024, "rss_after": rss_after / 1024,
         "rss_per_conn": (rss_k - rss0) / max(n_held, 1)}
    if maximum:
        r["fds"] = fds
        r["fd_limit"] = procfs.fd_soft_limit(pid)
    return r


def run_measure(measure, server, args):
    if measure == "calls":
        return measure_calls(server, args)
    if measure == "http":
        return measure_http(server, args, 0)
    if measure == "http-busy":
        return measure_http(server, args, args.busy)
    if measure == "ws-user":
        return measure_ws(server, args, "/WSGetUserInfo")
    if measure in ("echo-1k", "echo-64k"):
        return measure_ws(server, args, "/echo")
    return measure_hold(server, args, measure == "max")
