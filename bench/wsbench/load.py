"""The load generators: wrk for keep-alive HTTP, ws_load for WebSocket connections, and the
CPU-bound processes of a busy machine; with the readers of what the generators print."""

import json
import os
import re
import subprocess
import sys

from .processes import die_with_parent, spawn

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if not m:
        raise ValueError(f"unreadable wrk latency {text!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]


def parse_wrk(out):
    """wrk --latency's report: requests completed, req/s, p50 and p99 latency in ms, and errors
    (socket errors of every kind, and replies that were not 2xx or 3xx)."""
    def find(pattern):
        m = re.search(pattern, out, re.M)
        if not m:
            raise RuntimeError(f"unreadable wrk output:\n{out}")
        return m.group(1)
    socket_errors = re.search(r"^\s*Socket errors: (.*)$", out, re.M)
    errors = sum(int(n) for n in re.findall(r"\b(?:connect|read|write|timeout) (\d+)",
                                            socket_errors.group(1))) if socket_errors else 0
    non2xx = re.search(r"^\s*Non-2xx or 3xx responses: (\d+)", out, re.M)
    return {
        "requests": int(find(r"^\s*(\d+) requests in")),
        "rps": float(find(r"^Requests/sec:\s*([\d.]+)")),
        "p50": _ms(find(r"^\s*50%\s+(\S+)")),
        "p99": _ms(find(r"^\s*99%\s+(\S+)")),
        "errors": errors + (int(non2xx.group(1)) if non2xx else 0),
    }


def parse_ws_load(out):
    """ws_load's result: the JSON object of its last line."""
    lines = out.splitlines()
    if not lines:
        raise RuntimeError("ws_load printed nothing")
    return json.loads(lines[-1])


def client(args, cmd):
    """A load generator's command: on --client-cpus where given, away from the servers' CPUs."""
    return ["taskset", "-c", args.client_cpus] + cmd if args.client_cpus else cmd


def burner(args):
    """A CPU-bound process; on the servers' CPUs under --server-cpus, where it competes with
    the server rather than with whatever else the machine runs."""
    cmd = [sys.executable, "-c", "while True: pass"]
    n = args.server_cpus
    return spawn(["taskset", "-c", "0" if n == 1 else f"0-{n - 1}"] + cmd if n else cmd)


def wrk_cmd(args, server, threads, connections, seconds):
    return client(args, ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
                         f"http://127.0.0.1:{server.port}/GetUserInfo"])


def run_wrk(cmd):
    """Runs wrk to its end: its report read, and its output for the errors' lines."""
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=die_with_parent)
    if out.returncode != 0:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stderr}{out.stdout}")
    return parse_wrk(out.stdout), out.stdout


def ws_load_cmd(server, args, path, expect_file, extra):
    cmd = client(args, [args.ws_load, "--port", str(server.port), "--path", path,
                        "--sources", str(args.sources)])
    if expect_file:
        cmd += ["--expect-file", expect_file]
    else:
        cmd += ["--expect", args.test_id]
    if args.binary:
        cmd.append("--binary")
    return cmd + extra


def run_ws_load(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=die_with_parent)
    if out.returncode != 0:
        raise RuntimeError(f"ws_load failed: {out.stderr}")
    return parse_ws_load(out.stdout)


def expected_reply(server, path):
    """What ws_load checks each reply against: the user id, or the test data file."""
    return None if path == "/WSGetUserInfo" else os.path.join(server.dir, "websocket-test.xml")
