#!/usr/bin/python3
"""Comparison bench of ws_server against nginx, a Node.js peer and a Boost.Beast peer doing the
same job.

Started by bench/run.sh, which installs and builds what is needed; by hand (standard library only):

  bench/bench.py --ws-server build/release/server/soft/ws_server
                 --ws-load build/release/bench/ws_load [options]

Each server runs once per measure group (once per round for idle and max, whose memory readings
need a fresh process), on its own free loopback port, in its own temporary working directory
(with a websocket-test.xml of the size the group needs). The servers are measured in turn,
A B C A B C ..., for --rounds rounds; the table shows the median of the rounds
and their spread (min-max). CPU time is utime+stime of the server's whole process tree from
/proc, memory its VmRSS. Measures (--measures, comma-separated; default all):

  http         wrk keep-alive on /GetUserInfo: req/s, p50/p99 latency, server CPU per request
  http-busy    the same, with --busy CPU-bound processes running beside it
  ws-user      ws_load on /WSGetUserInfo: connections/s, p50/p99/max latency, errors, CPU
  echo-1k      ws_load on /echo with 1 KiB of test data
  echo-64k     ws_load on /echo with 64 KiB of test data
  idle         --idle-connections upgraded connections held idle: RSS per connection, threads;
               then one message on each, every reply checked
  max          as many idle connections as descriptors allow (two client processes, since each
               process is held to the descriptor limit): what the server held, its limit
  calls        system calls per keep-alive HTTP request (wrk, --calls-concurrency connections)
               and per WebSocket connection (--calls-connections of one message each on
               /WSGetUserInfo and on /echo with 1 KiB, --calls-concurrency at a time), counted
               by strace -c -f attached to every thread of the server's process tree and divided
               by what the client completed while it was attached; after the main table, each
               server's calls per request or connection beside its CPU and rate in http,
               http-busy, ws-user and echo-1k (those measured), then a table per load of which
               calls they are
  longrun      not in the default set: --longrun-minutes of keep-alive HTTP, WebSocket
               connections on /WSGetUserInfo, /echo (64 KiB each way) and an unrouted path, and
               --longrun-idle connections held idle, all at once against each build of the
               service named in --servers, with its RSS, threads and descriptors sampled every
               10 s; prints the series and whether memory settled and everything was given back

nginx only serves /GetUserInfo and so takes part in http, http-busy and the HTTP part of calls
alone, as do nginx2 (nginx writing the service's two log lines per request, each in a write of
its own, where nginx writes one: the same system calls as the service) and floor: bench/http_floor.cpp, a bare epoll loop making only the system calls a
request of this service needs (one receive, two log lines each in a write of its own, one send)
and nothing more: about the least such a request can cost on the machine, so the
ws_server/floor column shows what the service's own machinery adds.

--ws-server-b names a second build of the service, measured as server ws_server_b in turn with
the first (ws_server A, ws_server_b B, A B ... within each round), with its own ratios to the
peers and a ws_server_b/ws_server column: two builds compared in one run, under the same load.

--server-cpus N runs every server on CPUs 0..N-1 and shows it only those as online (a private
mount namespace over /sys/devices/system/cpu/online, so root only), for a machine with more CPUs
than the 2 this bench's figures were taken on: the servers then start as many threads and
workers as they would there. http-busy's CPU-bound processes then run on those CPUs too (N of
them unless --busy says otherwise), so that they compete with the server as they would on such
a machine. --client-cpus LIST keeps wrk and ws_load on other CPUs (taskset's list): with both, a
machine shared with other work disturbs the figures less.

beast is bench/peers/beast/beast_peer.cpp: the service's job on Boost.Beast's own HTTP parser and
websocket::stream, one process with one io_context on one thread, in every measure: what a C++
server from the distribution's packages reaches (bench/README.md says why Beast and not
libwebsockets).
"""

import argparse
import ctypes
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVERS = ("ws_server", "ws_server_b", "nginx", "nginx2", "node", "beast", "floor")
OWN = ("ws_server", "ws_server_b")  # builds of the service
MEASURES = ("calls", "http", "http-busy", "ws-user", "echo-1k", "echo-64k", "idle", "max",
            "longrun")
DEFAULT_MEASURES = tuple(m for m in MEASURES if m != "longrun")  # longrun takes 10 minutes a build
HTTP_MEASURES = ("http", "http-busy")
HTTP_ONLY = ("nginx", "nginx2", "floor")  # servers that serve /GetUserInfo alone
HOLD_MEASURES = ("idle", "max")
CLK_TCK = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))

# Every process the bench starts, so that all of them end with it, also on Ctrl-C.
_children = []
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _end_with_parent():
    # SIGTERM, not SIGKILL: a server with worker processes then ends them too.
    _libc.prctl(1, signal.SIGTERM)


def spawn(cmd, own_group=False, **kw):
    """own_group: a server, in its own session so that its whole group can be ended."""
    proc = subprocess.Popen(cmd, preexec_fn=_end_with_parent if own_group else _die_with_parent,
                            start_new_session=own_group, **kw)
    _children.append((proc, own_group))
    return proc


def stop(proc, own_group=False, grace=5.0):
    if proc.poll() is None:
        try:
            if own_group:
                os.killpg(proc.pid, signal.SIGTERM)
            else:
                proc.terminate()
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        except ProcessLookupError:
            pass
    if own_group:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # workers left behind by their master
        except ProcessLookupError:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    _children[:] = [c for c in _children if c[0] is not proc]


def stop_all():
    for proc, own_group in list(reversed(_children)):
        stop(proc, own_group, grace=2.0)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- /proc readings over a server's process tree ----

def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def tree(root):
    """The root pid and its descendants (nginx: master and workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid = int(_stat_fields(entry)[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(root):
    total = 0
    for pid in tree(root):
        try:
            f = _stat_fields(pid)
            total += int(f[11]) + int(f[12])  # utime, stime (all threads)
        except (OSError, IndexError):
            pass
    return total / CLK_TCK


def _status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(root):
    return sum(_status(pid, "VmRSS") for pid in tree(root))


def threads(root):
    return sum(_status(pid, "Threads") for pid in tree(root))


def open_fds(root):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in tree(root))


def fd_soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# ---- the servers ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_data(size):
    """An XML document of exactly `size` bytes."""
    head = '<?xml version="1.0" encoding="UTF-8"?>\n<testdata>'
    tail = "</testdata>\n"
    fill = size - len(head) - len(tail)
    if fill < 0:
        raise ValueError(f"test data of {size} bytes is too small")
    line = "<item>0123456789abcdefghijklmnopqrstuvwxyz</item>\n"
    body = (line * (fill // len(line) + 1))[:fill]
    return (head + body + tail).encode()


NGINX = ("nginx", "nginx2")
# nginx2 writes the service's two lines per request, each in a write of its own (one per
# access_log), so that it makes the system calls the service makes.
NGINX_LOGS = {
    "nginx": "access_log {dir}/access.log;",
    "nginx2": "log_format asked '$time_local [I] ajax request for user info';\n"
              "    log_format sent '$time_local [I] ajax test send user id=$uri';\n"
              "    access_log {dir}/access.log asked;\n"
              "    access_log {dir}/access.log sent;",
}

NGINX_CONF = """\
daemon off;
worker_processes auto;
worker_rlimit_nofile {nofile};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections {conns}; }}
http {{
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    # Unbuffered lines, as the service logs each request at once: one per request, or as many
    # as the service writes (nginx2).
    {access_logs}
    # Keep-alive connections stay open for the whole run, as with the other servers.
    keepalive_requests 100000000;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location = /GetUserInfo {{
            default_type "text/plain; charset=utf-8";
            return 200 "{test_id}";
        }}
    }}
}}
"""


class Server:
    def __init__(self, name, args, data_size):
        self.name = name
        self.args = args
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix=f"wsbench-{name}-")
        with open(os.path.join(self.dir, "websocket-test.xml"), "wb") as f:
            f.write(test_data(data_size))
        self.proc = None

    @property
    def log_paths(self):
        if self.name in NGINX:
            return [os.path.join(self.dir, "access.log")]
        d = os.path.join(self.dir, "log")
        return [os.path.join(d, n) for n in os.listdir(d)] if os.path.isdir(d) else []

    def command(self):
        cmd = self._own_command()
        n = self.args.server_cpus
        if not n:
            return cmd
        # The servers size their thread pools and workers by the CPUs online, which glibc reads
        # from this file; affinity alone would leave them as many threads as the machine has.
        online = os.path.join(self.dir, "cpus-online")
        cpus = "0" if n == 1 else f"0-{n - 1}"
        with open(online, "w") as f:
            f.write(cpus + "\n")
        script = ('mount --bind "$1" /sys/devices/system/cpu/online && cpus=$2 && shift 2 && '
                  'exec taskset -c "$cpus" "$@"')
        return ["unshare", "--mount", "sh", "-c", script, "sh", online, cpus] + cmd

    def _own_command(self):
        addr = f"127.0.0.1:{self.port}"
        if self.name in OWN:
            exe = self.args.ws_server if self.name == "ws_server" else self.args.ws_server_b
            return [exe, "-addr", addr, "-testId", self.args.test_id]
        if self.name == "floor":
            return [self.args.http_floor, "127.0.0.1", str(self.port), self.args.test_id]
        if self.name == "node":
            return ["node", os.path.join(self.args.node_dir, "server.js"),
                    "-addr", addr, "-testId", self.args.test_id]
        if self.name == "beast":
            return [self.args.beast_peer, "-addr", addr, "-testId", self.args.test_id]
        conf = os.path.join(self.dir, "nginx.conf")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.dir, port=self.port, test_id=self.args.test_id,
                                      nofile=nofile, conns=max(1024, nofile - 64),
                                      access_logs=NGINX_LOGS[self.name].format(dir=self.dir)))
        return ["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")]

    def start(self):
        out = open(os.path.join(self.dir, "server.out"), "wb")
        self.proc = spawn(self.command(), own_group=True, cwd=self.dir, stdout=out,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with status {self.proc.returncode}: "
                                   f"{self.output()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError(f"{self.name} does not accept connections on port {self.port}")
        self.check_http()

    def check_http(self):
        """The user-info reply must be right before it is measured."""
        url = f"http://127.0.0.1:{self.port}/GetUserInfo"
        with urllib.request.urlopen(url, timeout=5) as r:
            body = r.read().decode()
        if r.status != 200 or body != self.args.test_id:
            raise RuntimeError(f"{self.name}: GET /GetUserInfo gave {r.status} {body!r}")

    def output(self):
        try:
            with open(os.path.join(self.dir, "server.out"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def alive(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"{self.name} died (status {self.proc.returncode}): "
                               f"{self.output()}")

    def log_lines(self):
        n = 0
        for path in self.log_paths:
            try:
                with open(path, "rb") as f:
                    while chunk := f.read(1 << 20):
                        n += chunk.count(b"\n")
            except FileNotFoundError:
                pass  # rotated away meanwhile
        return n

    def close(self):
        if self.proc:
            stop(self.proc, own_group=True)
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---- the measures: each returns {metric: value} for one server and one round ----

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        raise ValueError(f"unreadable wrk latency {text!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]


def parse_wrk(out):
    def find(pattern):
        m = re.search(pattern, out, re.M)
        if not m:
            raise RuntimeError(f"unreadable wrk output:\n{out}")
        return m.group(1)
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "requests": int(find(r"^\s*(\d+) requests in")),
        "rps": float(find(r"^Requests/sec:\s*([\d.]+)")),
        "p50": _ms(find(r"^\s*50%\s+(\S+)")),
        "p99": _ms(find(r"^\s*99%\s+(\S+)")),
        "errors": errors + (int(non2xx.group(1)) if non2xx else 0),
    }


def client(args, cmd):
    """A load generator's command: on --client-cpus where given, away from the servers' CPUs."""
    return ["taskset", "-c", args.client_cpus] + cmd if args.client_cpus else cmd


def burner(args):
    """A CPU-bound process; on the servers' CPUs under --server-cpus, where it competes with
    the server rather than with whatever else the machine runs."""
    cmd = [sys.executable, "-c", "while True: pass"]
    n = args.server_cpus
    return spawn(["taskset", "-c", "0" if n == 1 else f"0-{n - 1}"] + cmd if n else cmd)


def measure_http(server, args, busy):
    burners = [burner(args) for _ in range(busy)]
    try:
        lines0, cpu0 = server.log_lines(), cpu_seconds(server.proc.pid)
        out = subprocess.run(
            client(args, ["wrk", f"-t{args.wrk_threads}", f"-c{args.wrk_connections}",
             f"-d{args.http_seconds}s", "--latency",
             f"http://127.0.0.1:{server.port}/GetUserInfo"]),
            capture_output=True, text=True, preexec_fn=_die_with_parent)
        cpu1, lines1 = cpu_seconds(server.proc.pid), server.log_lines()
    finally:
        for b in burners:
            stop(b)
    if out.returncode != 0:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stderr}{out.stdout}")
    r = parse_wrk(out.stdout)
    if r["errors"]:
        log("    wrk: " + "; ".join(line.strip() for line in out.stdout.splitlines()
                                  if "errors" in line or "Non-2xx" in line))
    server.alive()
    n = max(r["requests"], 1)
    return {"rps": r["rps"], "p50": r["p50"], "p99": r["p99"], "errors": r["errors"],
            "cpu_us": (cpu1 - cpu0) / n * 1e6, "log_lines": (lines1 - lines0) / n}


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


def measure_ws(server, args, path):
    expect = None if path == "/WSGetUserInfo" else os.path.join(server.dir, "websocket-test.xml")
    cpu0 = cpu_seconds(server.proc.pid)
    out = subprocess.run(
        ws_load_cmd(server, args, path, expect,
                    ["--seconds", str(args.ws_seconds), "--concurrency", str(args.concurrency)]),
        capture_output=True, text=True, preexec_fn=_die_with_parent)
    cpu1 = cpu_seconds(server.proc.pid)
    if out.returncode != 0:
        raise RuntimeError(f"ws_load failed: {out.stderr}")
    r = json.loads(out.stdout.splitlines()[-1])
    if r["errors"]:
        log(f"    {r['errors']} errors {r['error_kinds']}, first of each: {r['first_errors']}")
    server.alive()
    n = max(r["connections"], 1)
    return {"cps": r["conn_per_s"], "p50": r["p50_us"] / 1e3, "p99": r["p99_us"] / 1e3,
            "max": r["max_us"] / 1e3, "over_1s": r["over_1s"], "errors": r["errors"],
            "cpu_us": (cpu1 - cpu0) / n * 1e6}


def _read_json_line(proc, what):
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        raise RuntimeError(f"ws_load ended during {what}: {proc.stderr.read()}")
    return json.loads(line)


def measure_hold(server, args, maximum):
    expect = os.path.join(server.dir, "websocket-test.xml")
    pid = server.proc.pid
    # Warm-up: the server's pools and caches are in use before the base line is read.
    subprocess.run(ws_load_cmd(server, args, "/echo", expect, ["--count", "500"]),
                   capture_output=True, check=True, preexec_fn=_die_with_parent)
    time.sleep(1)
    rss0 = rss_kib(pid)
    if maximum:
        clients, extra = 2, ["--hold", "max", "--timeout", "3", "--concurrency", "256"]
    else:
        clients, extra = 1, ["--hold", str(args.idle_connections), "--concurrency", "256"]
    procs = [spawn(ws_load_cmd(server, args, "/echo", expect, extra), stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(clients)]
    try:
        held = [_read_json_line(p, "the hold phase") for p in procs]
        time.sleep(1)  # the server settles what the last handshakes allocated
        server.alive()
        rss_k, nthreads, fds = rss_kib(pid), threads(pid), open_fds(pid)
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        done = [_read_json_line(p, "the reply phase") for p in procs]
        for p in procs:
            p.wait(30)
    finally:
        for p in procs:
            stop(p)
    time.sleep(1)
    rss_after = rss_kib(pid)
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
        r["fd_limit"] = fd_soft_limit(pid)
    return r


# ---- system calls, counted by strace ----

def _traced_by(pid, tracer):
    """Whether every thread of pid is traced by tracer (False once pid is gone)."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tids:
        try:
            if _status(f"{pid}/task/{tid}", "TracerPid") != tracer:
                return False
        except OSError:
            pass  # a thread that ended meanwhile
    return True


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
        pids = tree(self.server.proc.pid)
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


def _per(calls, n):
    """The counts per request or connection: total, and {call: (calls, errors)}."""
    n = max(n, 1)
    return (sum(c for c, _ in calls.values()) / n,
            {name: (c / n, e / n) for name, (c, e) in calls.items()})


def measure_calls(server, args):
    r, by = {}, {}
    with CallCount(server, args.calls_counter) as count:
        out = subprocess.run(
            client(args, ["wrk", "-t1", f"-c{args.calls_concurrency}", f"-d{args.calls_seconds}s",
                          "--latency", f"http://127.0.0.1:{server.port}/GetUserInfo"]),
            capture_output=True, text=True, preexec_fn=_die_with_parent)
    if out.returncode != 0:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stderr}{out.stdout}")
    w = parse_wrk(out.stdout)
    errors = w["errors"]
    r["http_calls"], by["http"] = _per(count.calls, w["requests"])
    r["http_count"] = w["requests"]
    if server.name not in HTTP_ONLY:
        expect = os.path.join(server.dir, "websocket-test.xml")
        for key, path, exp in (("ws", "/WSGetUserInfo", None), ("echo", "/echo", expect)):
            with CallCount(server, args.calls_counter) as count:
                out = subprocess.run(
                    ws_load_cmd(server, args, path, exp,
                                ["--count", str(args.calls_connections),
                                 "--concurrency", str(args.calls_concurrency)]),
                    capture_output=True, text=True, preexec_fn=_die_with_parent)
            if out.returncode != 0:
                raise RuntimeError(f"ws_load failed: {out.stderr}")
            res = json.loads(out.stdout.splitlines()[-1])
            if res["errors"]:
                log(f"    {path}: {res['errors']} errors {res['error_kinds']}, "
                    f"first of each: {res['first_errors']}")
            errors += res["errors"]
            r[f"{key}_calls"], by[key] = _per(count.calls, res["connections"])
            r[f"{key}_count"] = res["connections"]
    server.alive()
    r["calls_errors"] = errors
    r["by_call"] = by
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


# ---- the long mixed load ----

LONGRUN_STEP = 10  # seconds between two samples


def _sample(pid):
    return {"rss": rss_kib(pid) / 1024, "threads": threads(pid), "fds": open_fds(pid),
            "cpu": cpu_seconds(pid)}


def _drop_rotated_logs(server):
    """Removes the service's rotated log files: 64 KiB echoes logged for ten minutes would
    otherwise fill the disk (its own clean-up keeps files by age, not by total size)."""
    for path in server.log_paths:
        if not path.endswith("websocket.log"):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass


def _client_result(name, proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(proc)
        raise RuntimeError(f"{name}: the client did not end")
    stop(proc)
    if proc.returncode != 0:
        raise RuntimeError(f"{name}: client failed ({proc.returncode}): {err}{out}")
    return out


def measure_longrun(server, args):
    """All loads at once for --longrun-minutes, sampling the server every LONGRUN_STEP s."""
    pid = server.proc.pid
    seconds = max(LONGRUN_STEP, round(args.longrun_minutes * 60 / LONGRUN_STEP) * LONGRUN_STEP)
    data = os.path.join(server.dir, "websocket-test.xml")
    # Enough source addresses that the server's TIME_WAIT entries never run out of ports.
    sources = ["--sources", "100"]
    time.sleep(1)
    base = _sample(pid)
    held = spawn(ws_load_cmd(server, args, "/echo", data,
                             ["--hold", str(args.longrun_idle), "--concurrency", "64"] + sources),
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    loads = {}
    try:
        hold = _read_json_line(held, "the hold phase")
        if hold["held"] != args.longrun_idle:
            raise RuntimeError(f"held {hold['held']} of {args.longrun_idle} idle connections: "
                               f"{hold['error_kinds']} {hold['first_errors']}")
        rate = ["--seconds", str(seconds), "--concurrency", "4"] + sources
        commands = {
            "keep-alive HTTP GET /GetUserInfo (wrk -c10)":
                client(args, ["wrk", "-t1", "-c10", f"-d{seconds}s", "--latency",
                              f"http://127.0.0.1:{server.port}/GetUserInfo"]),
            "WebSocket /WSGetUserInfo": ws_load_cmd(server, args, "/WSGetUserInfo", None, rate),
            "WebSocket /echo, 64 KiB each way":
                ws_load_cmd(server, args, "/echo", data, rate + ["--message-size", "65536"]),
            "WebSocket unrouted /no/such/route":
                ws_load_cmd(server, args, "/no/such/route", data, rate),
        }
        started = time.monotonic()
        for name, cmd in commands.items():
            loads[name] = spawn(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        series, prev, prev_cpu_at = [], base, started
        for t in range(LONGRUN_STEP, seconds + LONGRUN_STEP, LONGRUN_STEP):
            time.sleep(max(0.0, started + t - time.monotonic()))
            server.alive()
            # A client that ended early would leave the rest of the run without its load.
            for name, proc in loads.items():
                if proc.poll() is not None and t < seconds:
                    raise RuntimeError(f"{name}: the client ended after {t} s of {seconds} "
                                       f"(status {proc.returncode}): {proc.stderr.read()[-2000:]}")
            if held.poll() is not None:
                raise RuntimeError(f"the idle connections' client ended after {t} s "
                                   f"(status {held.returncode})")
            _drop_rotated_logs(server)
            now, smp = time.monotonic(), _sample(pid)
            smp["cpu_pct"] = (smp["cpu"] - prev["cpu"]) / (now - prev_cpu_at) * 100
            smp["t"] = t
            series.append(smp)
            prev, prev_cpu_at = smp, now
            log(f"    longrun {t:4d} s: RSS {smp['rss']:.1f} MiB, {smp['threads']} threads, "
                f"{smp['fds']} descriptors, CPU {smp['cpu_pct']:.0f} %")
        done = {}
        for name, proc in loads.items():
            out = _client_result(name, proc, 60)
            if name.startswith("keep-alive"):
                w = parse_wrk(out)
                done[name] = {"completed": w["requests"], "errors": w["errors"]}
            else:
                res = json.loads(out.splitlines()[-1])
                done[name] = {"completed": res["connections"], "errors": res["errors"],
                              "kinds": res["error_kinds"], "first": res["first_errors"]}
        held.stdin.write("go\n")
        held.stdin.flush()
        answered = _read_json_line(held, "the reply phase")
        _client_result("held connections", held, 60)
        idle = f"{args.longrun_idle:,} idle WebSocket /echo connections held, then one message each"
        done[idle] = {
            "completed": answered["answered"],
            "errors": hold["errors"] + answered["errors"],
            "kinds": answered["error_kinds"], "first": answered["first_errors"]}
    finally:
        for proc in list(loads.values()) + [held]:
            stop(proc)
    # The server closes what the clients left; give it time to settle to where it started.
    deadline = time.monotonic() + 30
    while True:
        after = _sample(pid)
        if (after["fds"] <= base["fds"] and after["threads"] <= base["threads"]) \
                or time.monotonic() > deadline:
            break
        time.sleep(1)
    server.alive()
    return {"seconds": seconds, "base": base, "series": series, "after": after, "loads": done}


def longrun_verdict(run):
    series = run["series"]
    checks = []
    if run["seconds"] >= 180:
        second = [x["rss"] for x in series if 60 < x["t"] <= 120]
        last = [x["rss"] for x in series if x["t"] > run["seconds"] - 60]
        a, b = statistics.mean(second), statistics.mean(last)
        change = b / a - 1
        checks.append((abs(change) <= 0.05,
                       f"RSS in the last minute {b:.1f} MiB against {a:.1f} MiB in the second "
                       f"(mean of the samples): {change:+.1%}, within ±5 %"))
    else:
        checks.append((None, "RSS: a run of under 3 minutes has no second and last minute apart"))
    base, after = run["base"], run["after"]
    for key, label in (("fds", "descriptors"), ("threads", "threads")):
        checks.append((after[key] == base[key],
                       f"{label} after the load {after[key]} against {base[key]} before"))
    errors = sum(d["errors"] for d in run["loads"].values())
    checks.append((errors == 0, f"client errors {errors}"))
    return checks


def longrun_report(name, run, args):
    lines = [f"Long mixed load on {name}: {run['seconds']:,} s, all at once:", "",
             "| load | completed | errors |", "|---|---|---|"]
    for load, d in run["loads"].items():
        err = f"{d['errors']:,}"
        if d["errors"] and d.get("kinds"):
            err += f" {d['kinds']} {d['first']}"
        lines.append(f"| {load} | {d['completed']:,} | {err} |")
    # One row a minute (mean, and the range of its samples), so that the table stays small;
    # every sample is in the progress output and the plot.
    lines += ["", "| minute | RSS MiB | threads | descriptors | server CPU % |",
              "|---|---|---|---|---|"]

    def span(values, fmt):
        lo, hi = min(values), max(values)
        return fmt.format(lo) if lo == hi else f"{fmt.format(lo)}–{fmt.format(hi)}"

    def row(label, xs):
        rss = [x["rss"] for x in xs]
        cpu = [x["cpu_pct"] for x in xs if "cpu_pct" in x]
        cells = [str(label), f"{statistics.mean(rss):.1f}" +
                 (f" ({span(rss, '{:.1f}')})" if len(xs) > 1 else ""),
                 span([x["threads"] for x in xs], "{}"), span([x["fds"] for x in xs], "{:,}"),
                 f"{statistics.mean(cpu):.0f}" if cpu else ""]
        return "| " + " | ".join(cells) + " |"

    lines.append(row("before", [run["base"]]))
    minutes = {}
    for x in run["series"]:
        minutes.setdefault((x["t"] - 1) // 60 + 1, []).append(x)
    lines += [row(m, xs) for m, xs in minutes.items()]
    lines.append(row("after", [run["after"]]))
    lines.append("")
    checks = longrun_verdict(run)
    verdict = "PASS" if all(ok is not False for ok, _ in checks) else "FAIL"
    lines.append(f"Verdict: **{verdict}**: " + "; ".join(
        ("" if ok is None else "ok: " if ok else "NOT MET: ") + text for ok, text in checks) + ".")
    if args.longrun_plot:
        lines.append(longrun_plot(name, run, args.longrun_plot))
    return "\n".join(lines)


def longrun_plot(name, run, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "(no plot: matplotlib is not installed; Debian's python3-matplotlib has it)"
    stem = path[:-4] if path.endswith(".png") else path
    path = f"{stem}-{name}.png"  # one plot per build
    t = [x["t"] for x in run["series"]]
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(7, 7))
    for ax, key, label in zip(axes, ("rss", "threads", "fds"),
                              ("RSS MiB", "threads", "descriptors")):
        ax.plot(t, [x[key] for x in run["series"]], marker=".")
        ax.axhline(run["base"][key], linestyle=":", color="grey")
        ax.set_ylabel(label)
    axes[0].set_title(f"{name}: long mixed load")
    axes[-1].set_xlabel("seconds")
    fig.savefig(path, dpi=100, bbox_inches="tight")
    return f"(plot: {path})"


# ---- the table ----

# (key, label, format, whether a ratio between servers means something)
HTTP_ROWS = [("rps", "req/s", "{:,.0f}", True), ("p50", "p50 latency ms", "{:.2f}", True),
             ("p99", "p99 latency ms", "{:.2f}", True),
             ("cpu_us", "server CPU µs/request", "{:.1f}", True),
             ("log_lines", "log lines/request", "{:.2f}", False),
             ("errors", "errors", "{:.0f}", False)]
WS_ROWS = [("cps", "connections/s", "{:,.0f}", True), ("p50", "p50 latency ms", "{:.1f}", True),
           ("p99", "p99 latency ms", "{:.1f}", True), ("max", "max latency ms", "{:.1f}", True),
           ("over_1s", "connections taking 1 s or more", "{:.0f}", False),
           ("cpu_us", "server CPU µs/connection", "{:.0f}", True),
           ("errors", "errors", "{:.0f}", False)]
HOLD_ROWS = [("held", "connections held", "{:,.0f}", True),
             ("rss0", "RSS before, MiB", "{:.1f}", True),
             ("rss_k", "RSS held, MiB", "{:.1f}", True),
             ("rss_per_conn", "RSS per connection, KiB", "{:.2f}", True),
             ("rss_after", "RSS after all closed, MiB", "{:.1f}", True),
             ("threads", "threads", "{:.0f}", False),
             ("answered", "answered correctly", "{:,.0f}", False)]
CALLS_ROWS = [("http_calls", "per HTTP request", "{:.2f}", True),
              ("ws_calls", "per /WSGetUserInfo connection", "{:.2f}", True),
              ("echo_calls", "per /echo 1 KiB connection", "{:.2f}", True),
              ("calls_errors", "client errors while counted", "{:.0f}", False)]
MAX_ROWS = HOLD_ROWS + [("fds", "descriptors open", "{:,.0f}", False),
                        ("fd_limit", "descriptor limit (soft)", "{:,.0f}", False)]


def rows_for(measure):
    if measure == "calls":
        return CALLS_ROWS
    if measure in HTTP_MEASURES:
        return HTTP_ROWS
    if measure == "idle":
        return HOLD_ROWS
    if measure == "max":
        return MAX_ROWS
    return WS_ROWS


def title(measure, args):
    return {
        "calls": f"system calls ({'strace -c -f' if args.calls_counter == 'strace' else 'perf'}; "
                 f"wrk -c{args.calls_concurrency}, "
                 f"WebSocket {args.calls_concurrency} in flight)",
        "http": f"HTTP /GetUserInfo, wrk -c{args.wrk_connections}",
        "http-busy": f"HTTP /GetUserInfo + {args.busy} busy",
        "ws-user": f"WS /WSGetUserInfo, {args.concurrency} in flight",
        "echo-1k": f"WS /echo 1 KiB, {args.concurrency} in flight",
        "echo-64k": f"WS /echo 64 KiB, {args.concurrency} in flight",
        "idle": f"idle {args.idle_connections:,} connections",
        "max": "idle, max connections",
    }[measure]


def cell(values, fmt):
    if not values:
        return "—"
    med = fmt.format(statistics.median(values))
    if len(values) == 1:
        return med
    return f"{med} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def ratio(a, b):
    if not a or not b:
        return "—"
    mb = statistics.median(b)
    return f"{statistics.median(a) / mb:.2f}" if mb else "—"


def table(results, args):
    servers = [s for s in SERVERS if s in args.servers]
    own = [s for s in OWN if s in servers]
    peers = [s for s in ("nginx", "nginx2", "node", "beast", "floor") if s in servers]
    pairs = [(o, p) for o in own for p in peers]
    if len(own) == 2:
        pairs.append(("ws_server_b", "ws_server"))
    head = ["measure"] + servers + [f"{o}/{p}" for o, p in pairs]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for measure, per_server in results.items():
        for key, label, fmt, compare in rows_for(measure):
            vals = {s: [r[key] for r in per_server.get(s, []) if key in r] for s in servers}
            if not any(vals.values()):
                continue
            row = [f"{title(measure, args)}: {label}"]
            row += [cell(vals[s], fmt) for s in servers]
            row += [ratio(vals[o], vals[p]) if compare else "" for o, p in pairs]
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


# What a request or a connection costs, server by server: the calls it makes beside its CPU and
# the rate, each load's calls next to the measure of the same load.
COST_LOADS = (("HTTP request", "http_calls", (("http", "HTTP"), ("http-busy", "HTTP + busy")),
               "rps", "req/s"),
              ("/WSGetUserInfo connection", "ws_calls", (("ws-user", "WS"),), "cps", "conn/s"),
              ("/echo 1 KiB connection", "echo_calls", (("echo-1k", "echo"),), "cps", "conn/s"))


def cost_table(results):
    """One row per server and load: calls, CPU µs and rate per measure of that load (medians of
    the rounds); empty when the calls were not counted beside any of those measures."""
    calls = results.get("calls", {})
    lines = []
    for label, key, measures, rate_key, rate_label in COST_LOADS:
        present = [(m, name) for m, name in measures if m in results]
        if not present:
            continue
        servers = [s for s in SERVERS if key in (calls.get(s) or [{}])[0] or
                   any(s in results[m] for m, _ in present)]
        if not any(calls.get(s) for s in servers):
            continue
        head = ["server", f"calls per {label}"]
        for _, name in present:
            head += [f"{name}: CPU µs", f"{name}: {rate_label}"]
        rows = []
        for s in servers:
            vals = [r[key] for r in calls.get(s, []) if key in r]
            row = [s, f"{statistics.median(vals):.2f}" if vals else "—"]
            for m, _ in present:
                runs = results[m].get(s, [])
                cpu = [r["cpu_us"] for r in runs if "cpu_us" in r]
                rate = [r[rate_key] for r in runs if rate_key in r]
                row += [f"{statistics.median(cpu):.1f}" if cpu else "—",
                        f"{statistics.median(rate):,.0f}" if rate else "—"]
            rows.append("| " + " | ".join(row) + " |")
        lines += [f"Per {label}: calls, CPU and rate:", "", "| " + " | ".join(head) + " |",
                  "|" + "---|" * len(head)] + rows + [""]
    return "\n".join(lines)


CALLS_LOADS = (("http", "keep-alive GET /GetUserInfo, per request"),
               ("ws", "WebSocket /WSGetUserInfo, per connection"),
               ("echo", "WebSocket /echo 1 KiB, per connection"))


def calls_tables(per_server):
    """Which calls make up the counts: one table per load, a column per server (medians of the
    rounds), the calls that failed (EAGAIN and the like) in brackets."""
    out = []
    for load, heading in CALLS_LOADS:
        servers = [s for s, rs in per_server.items() if rs and load in rs[0]["by_call"]]
        if not servers:
            continue
        cells = {}
        for s in servers:
            rounds = [r["by_call"][load] for r in per_server[s]]
            for name in {n for rnd in rounds for n in rnd}:
                calls = statistics.median(rnd.get(name, (0, 0))[0] for rnd in rounds)
                errors = statistics.median(rnd.get(name, (0, 0))[1] for rnd in rounds)
                cells.setdefault(name, {})[s] = (calls, errors)
        # Calls made a few times in the whole window (start-up of wrk's connections, timers)
        # would fill the table with zeros: they go into one row.
        shown = sorted((n for n, v in cells.items() if max(c for c, _ in v.values()) >= 0.005),
                       key=lambda n: -max(c for c, _ in cells[n].values()))
        rest = [n for n in cells if n not in shown]
        lines = [f"System calls, {heading}:", "",
                 "| call | " + " | ".join(servers) + " |", "|---|" + "---|" * len(servers)]

        def fmt(v):
            calls, errors = v
            return f"{calls:.2f}" + (f" ({errors:.2f} failed)" if errors >= 0.005 else "")

        for name in shown:
            lines.append(f"| {name} | " + " | ".join(fmt(cells[name].get(s, (0, 0)))
                                                     for s in servers) + " |")
        if rest:
            lines.append(f"| other ({', '.join(sorted(rest))}) | " + " | ".join(
                f"{sum(cells[n].get(s, (0, 0))[0] for n in rest):.3f}" for s in servers) + " |")
        totals = [statistics.median(r[f"{load}_calls"] for r in per_server[s]) for s in servers]
        lines.append("| **total** | " + " | ".join(f"**{t:.2f}**" for t in totals) + " |")
        out.append("\n".join(lines))
    return "\n\n".join(out)


# ---- main ----

def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    # Both are filled in by bench/run.sh (the builds it makes), so --help shows them as options.
    p.add_argument("--ws-server", help="the ws_server binary under test (bench/run.sh: the one "
                   "it builds)")
    p.add_argument("--ws-server-b", help="a second ws_server build (server ws_server_b), measured "
                   "in turn with the first, so that two builds compare A B A B in one run")
    p.add_argument("--ws-load", help="the ws_load client binary (bench/run.sh: the one it builds)")
    p.add_argument("--http-floor", help="the http_floor binary (default: beside ws_load)")
    p.add_argument("--beast-peer", help="the beast_peer binary (default: beside ws_load)")
    p.add_argument("--node-dir", default=os.path.join(HERE, "peers", "node"),
                   help="the Node.js peer's directory, with node_modules installed")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, help="sets both --http-seconds and --ws-seconds")
    p.add_argument("--http-seconds", type=int, default=10, help="whole seconds (wrk)")
    p.add_argument("--ws-seconds", type=float, default=10.0)
    p.add_argument("--busy", type=int,
                   help="CPU-bound processes beside http-busy (default: the number of cores, or "
                        "with --server-cpus N, N on the servers' CPUs)")
    p.add_argument("--measures", default=",".join(DEFAULT_MEASURES),
                   help="comma-separated, of: " + ", ".join(MEASURES)
                   + " (default: all but longrun)")
    p.add_argument("--servers", default=",".join(s for s in SERVERS if s != "ws_server_b"),
                   help="comma-separated, of: " + ", ".join(SERVERS))
    p.add_argument("--idle-connections", type=int, default=10000)
    p.add_argument("--concurrency", type=int, default=64, help="WebSocket connections in flight")
    p.add_argument("--sources", type=int, default=16,
                   help="client source addresses 127.0.0.2 onwards")
    p.add_argument("--binary", action="store_true", help="binary WebSocket messages, not text")
    p.add_argument("--wrk-threads", type=int, default=2)
    p.add_argument("--wrk-connections", type=int, default=50)
    p.add_argument("--calls-seconds", type=int, default=3,
                   help="calls: seconds of HTTP load while the calls are counted (whole seconds)")
    p.add_argument("--calls-connections", type=int, default=3000,
                   help="calls: WebSocket connections per route while the calls are counted")
    p.add_argument("--calls-concurrency", type=int, default=10,
                   help="calls: wrk connections, and WebSocket connections in flight")
    p.add_argument("--calls-counter", choices=("strace", "perf"), default="strace",
                   help="calls: strace -c -f (with failed calls; slows the server) or perf stat "
                   "on the system-call tracepoints (the server at its own speed; root)")
    p.add_argument("--longrun-minutes", type=float, default=10.0)
    p.add_argument("--longrun-idle", type=int, default=1000,
                   help="longrun: idle WebSocket connections held throughout")
    p.add_argument("--longrun-plot", metavar="PATH",
                   help="longrun: also plot the series to PATH-<server>.png (needs matplotlib)")
    p.add_argument("--server-cpus", type=int, default=0, metavar="N",
                   help="run the servers on CPUs 0..N-1 with only those shown as online (root)")
    p.add_argument("--client-cpus", metavar="LIST",
                   help="run the load generators on these CPUs (taskset's list, e.g. 2-5)")
    p.add_argument("--test-id", default="testUserId")
    p.add_argument("--pause", type=float, default=1.0,
                   help="seconds between two measurements, for closing connections to settle")
    p.add_argument("--keep", action="store_true", help="keep the servers' working directories")
    a = p.parse_args()
    for option, value in (("--ws-server", a.ws_server), ("--ws-load", a.ws_load)):
        if not value:
            p.error(f"{option} is missing (bench/run.sh passes it)")
    if a.busy is None:
        a.busy = a.server_cpus or os.cpu_count()
    if a.seconds is not None:
        a.http_seconds, a.ws_seconds = max(1, round(a.seconds)), a.seconds
    a.measures = [m.strip() for m in a.measures.split(",") if m.strip()]
    a.servers = [s.strip() for s in a.servers.split(",") if s.strip()]
    for m in a.measures:
        if m not in MEASURES:
            p.error(f"unknown measure {m!r}; known: {', '.join(MEASURES)}")
    if a.ws_server_b and "ws_server" in a.servers and "ws_server_b" not in a.servers:
        a.servers.insert(a.servers.index("ws_server") + 1, "ws_server_b")
    if "ws_server_b" in a.servers and not a.ws_server_b:
        p.error("server ws_server_b needs --ws-server-b")
    for s in a.servers:
        if s not in SERVERS:
            p.error(f"unknown server {s!r}; known: {', '.join(SERVERS)}")
    for name in ("rounds", "idle_connections", "concurrency", "wrk_threads", "wrk_connections",
                 "calls_seconds", "calls_connections", "calls_concurrency", "longrun_idle"):
        if getattr(a, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if a.busy < 0 or not 1 <= a.sources <= 250 or a.http_seconds < 1 or a.ws_seconds <= 0:
        p.error("--busy must be >= 0, --sources 1..250, --http-seconds >= 1, --ws-seconds > 0")
    if a.longrun_minutes <= 0 or not 0 <= a.server_cpus <= (os.cpu_count() or 1):
        p.error("--longrun-minutes must be > 0, --server-cpus 0 (off) up to the CPUs there are")
    if "calls" in a.measures and not shutil.which(a.calls_counter):
        p.error(f"the calls measure needs {a.calls_counter} (Debian package "
                f"{'strace' if a.calls_counter == 'strace' else 'linux-perf'})")
    if a.http_floor is None:
        a.http_floor = os.path.join(os.path.dirname(a.ws_load), "http_floor")
    if a.beast_peer is None:
        a.beast_peer = os.path.join(os.path.dirname(a.ws_load), "beast_peer")
    for path in ((a.ws_server, a.ws_load) + ((a.ws_server_b,) if a.ws_server_b else ())
                 + ((a.http_floor,) if "floor" in a.servers else ())
                 + ((a.beast_peer,) if "beast" in a.servers else ())):
        if not os.access(path, os.X_OK):
            p.error(f"not an executable: {path}")
    a.ws_server, a.ws_load = os.path.abspath(a.ws_server), os.path.abspath(a.ws_load)
    if a.ws_server_b:
        a.ws_server_b = os.path.abspath(a.ws_server_b)
    a.http_floor, a.beast_peer = os.path.abspath(a.http_floor), os.path.abspath(a.beast_peer)
    a.node_dir = os.path.abspath(a.node_dir)  # the servers run in directories of their own
    return a


def run_group(measure, names, args, only_round, results, loads):
    """Starts the servers once, measures them in turn for each round, stops them."""
    size = 65536 if measure == "echo-64k" else 1024
    group = []
    try:
        for name in names:
            srv = Server(name, args, size)
            group.append(srv)
            srv.start()
        rounds = [only_round] if only_round else range(1, args.rounds + 1)
        for rnd in rounds:
            for srv in group:
                time.sleep(args.pause)
                log(f"{measure} round {rnd}/{args.rounds}: {srv.name} "
                    f"(load average {loadavg():.2f})")
                r = run_measure(measure, srv, args)
                log("    " + ", ".join(f"{k}={v:.4g}" for k, v in r.items()
                                      if isinstance(v, (int, float))))
                results[measure][srv.name].append(r)
                loads.append(loadavg())
    finally:
        for srv in group:
            srv.close()


def run_longrun(name, args):
    srv = Server(name, args, 65536)
    try:
        srv.start()
        log(f"longrun: {name}, {args.longrun_minutes:g} minutes (load average {loadavg():.2f})")
        return measure_longrun(srv, args)
    finally:
        srv.close()


def _exit_on_signal(signum, _frame):
    log(f"ended by signal {signal.Signals(signum).name}")  # a long run's stop is then explained
    sys.exit(128 + signum)


def main():
    args = parse_args()
    # Ctrl-C and SIGTERM both unwind through the clean-up below.
    # (SIGINT too when the shell started the bench with it ignored, as for a background job.)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _exit_on_signal)
    # Started under nohup, the bench keeps going when its terminal goes.
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        signal.signal(signal.SIGHUP, _exit_on_signal)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by clients and servers

    results, longruns = {}, {}
    loads = [loadavg()]
    started = time.time()
    try:
        for measure in args.measures:
            if measure == "longrun":
                if any(s not in OWN for s in args.servers):
                    log("longrun: on the service's builds only")
                for name in (s for s in OWN if s in args.servers):
                    longruns[name] = run_longrun(name, args)
                    loads.append(loadavg())
                continue
            servers = [s for s in SERVERS if s in args.servers
                       and (s not in HTTP_ONLY or measure in HTTP_MEASURES + ("calls",))]
            if not servers:
                continue
            results[measure] = {s: [] for s in servers}
            # A server keeps the memory that closed connections freed: each round of a memory
            # measure starts from a fresh process, or only its first round would show growth.
            if measure in HOLD_MEASURES:
                for rnd in range(1, args.rounds + 1):
                    for name in servers:
                        run_group(measure, [name], args, rnd, results, loads)
            else:
                run_group(measure, servers, args, None, results, loads)
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        stop_all()

    if results:
        print(table(results, args))
        print()
        cost = cost_table(results)
        if cost:
            print(cost)
        if "calls" in results:
            print(calls_tables(results["calls"]))
            print()
    for name, run in longruns.items():
        print(longrun_report(name, run, args))
        print()
    cpus = f"{os.cpu_count()} CPUs"
    if args.server_cpus:
        cpus += f" (the servers on {args.server_cpus}, and shown only those)"
    runs = (f"{args.rounds} round(s); cells: median (min–max). HTTP {args.http_seconds:g} s per "
            f"run, WebSocket {args.ws_seconds:g} s per run; ") if results else ""
    print(f"{runs}{cpus} shared by servers and load generators; 1-minute load average "
          f"{min(loads):.2f}–{max(loads):.2f} over {time.time() - started:.0f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
