"""Comparison bench of ws_server against nginx, a Node.js peer and a Boost.Beast peer doing the
same job.

Started by bench/run.sh, which installs and builds what is needed and gives --ws-server (unless
given), --ws-load and --node-dir; by hand (standard library only, from the repository root):

  PYTHONPATH=bench python3 -m wsbench --ws-server build/release/server/soft/ws_server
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
  scale        not in the default set: the service at 1, 2, 4 and 8 io threads (--scale-threads,
               those that fit beside the load generators), nginx, nginx2 and floor with as many
               workers or loops, each on that many CPUs of its own and the load generators on the
               CPUs beyond the largest count's (or --client-cpus): keep-alive HTTP (wrk, a thread
               per generator CPU, --scale-connections) and /WSGetUserInfo (ws_load, as many
               threads, --scale-concurrency in flight; the service's builds alone): rate, CPU
               per request, p99 latency, system calls per request (--calls-counter, in a window
               of their own) and the generators' own CPU, as tables and as a plot of rate
               against threads in --results-dir
  scale-busy   the same with CPU-bound processes on the server's CPUs (2 unless --busy says)

nginx only serves /GetUserInfo and so takes part in http, http-busy and the HTTP part of calls
alone, as do nginx2 (nginx writing the service's two log lines per request, each in a write of
its own, where nginx writes one) and floor: bench/http_floor.cpp, a bare epoll loop making only
the system calls a request of this service needs (one receive, the two log lines in one write,
one send) and nothing more: about the least such a request can cost on the machine, so the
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
import os
import resource
import shutil
import signal
import sys
import time

from . import longrun, measures, scale, tables
from .cpus import parse_list
from .measures import DEFAULT_MEASURES, HOLD_MEASURES, HTTP_MEASURES, MEASURES
from .procfs import loadavg
from .processes import log, stop_all
from .servers import HTTP_ONLY, OWN, SERVERS, Server

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="bench/run.sh", description=__doc__,
                                formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--ws-server", metavar="PATH",
                   help="the ws_server binary under test (run.sh: the one it builds)")
    p.add_argument("--ws-server-b", help="a second ws_server build (server ws_server_b), measured "
                   "in turn with the first, so that two builds compare A B A B in one run")
    p.add_argument("--ws-load", metavar="PATH", help="the ws_load client binary (run.sh: its build's)")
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
                   + " (default: all but longrun, scale and scale-busy)")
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
    p.add_argument("--scale-threads", default="1,2,4,8", metavar="LIST",
                   help="scale: the io thread, worker and loop counts (those that fit are run)")
    p.add_argument("--scale-connections", type=int, default=64,
                   help="scale: wrk's keep-alive connections, at every count")
    p.add_argument("--scale-concurrency", type=int, default=256,
                   help="scale: WebSocket connections in flight, at every count")
    p.add_argument("--results-dir", metavar="DIR",
                   default=os.path.join(os.path.dirname(HERE), "build", "bench-results"),
                   help="scale: where the tables (<measure>.md) and plots (<measure>.png) go "
                        "(default: build/bench-results/ in the repository)")
    p.add_argument("--server-cpus", type=int, default=0, metavar="N",
                   help="run the servers on CPUs 0..N-1 with only those shown as online (root)")
    p.add_argument("--client-cpus", metavar="LIST",
                   help="run the load generators on these CPUs (taskset's list, e.g. 2-5)")
    p.add_argument("--test-id", default="testUserId")
    p.add_argument("--pause", type=float, default=1.0,
                   help="seconds between two measurements, for closing connections to settle")
    p.add_argument("--keep", action="store_true", help="keep the servers' working directories")
    a = p.parse_args(argv)
    a.busy_given = a.busy is not None
    for name in ("ws_server", "ws_load"):
        if getattr(a, name) is None:
            p.error(f"--{name.replace('_', '-')} is needed (bench/run.sh gives its build's)")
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
                 "calls_seconds", "calls_connections", "calls_concurrency", "longrun_idle",
                 "scale_connections", "scale_concurrency"):
        if getattr(a, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if a.busy < 0 or not 1 <= a.sources <= 250 or a.http_seconds < 1 or a.ws_seconds <= 0:
        p.error("--busy must be >= 0, --sources 1..250, --http-seconds >= 1, --ws-seconds > 0")
    if a.longrun_minutes <= 0 or not 0 <= a.server_cpus <= (os.cpu_count() or 1):
        p.error("--longrun-minutes must be > 0, --server-cpus 0 (off) up to the CPUs there are")
    try:
        counts = [int(n) for n in a.scale_threads.split(",")]
        if not counts or min(counts) < 1 or max(counts) > 64:
            raise ValueError
        if a.client_cpus:
            parse_list(a.client_cpus)
    except ValueError:
        p.error("--scale-threads must be counts 1 to 64 (1,2,4,8), --client-cpus a CPU list")
    scaling = any(m in scale.MEASURES for m in a.measures)
    if (("calls" in a.measures or scaling) and not shutil.which(a.calls_counter)):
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
                r = measures.run_measure(measure, srv, args)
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
        return longrun.measure(srv, args)
    finally:
        srv.close()


def _exit_on_signal(signum, _frame):
    log(f"ended by signal {signal.Signals(signum).name}")  # a long run's stop is then explained
    sys.exit(128 + signum)


def main(argv=None):
    args = parse_args(argv)
    # Ctrl-C and SIGTERM both unwind through the clean-up below.
    # (SIGINT too when the shell started the bench with it ignored, as for a background job.)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _exit_on_signal)
    # Started under nohup, the bench keeps going when its terminal goes.
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        signal.signal(signal.SIGHUP, _exit_on_signal)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by clients and servers

    results, longruns, scales = {}, {}, {}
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
            if measure in scale.MEASURES:
                names = [s for s in scale.SERVERS if s in args.servers]
                left = [s for s in args.servers if s not in scale.SERVERS]
                if left:
                    log(f"{measure}: without {', '.join(left)}, which take no thread count")
                if args.server_cpus:
                    log(f"{measure}: --server-cpus does not apply, each count has CPUs of its own")
                if names:
                    scales[measure] = scale.run(measure, args, names)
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
        print(tables.table(results, args))
        print()
        cost = tables.cost_table(results)
        if cost:
            print(cost)
        if "calls" in results:
            print(tables.calls_tables(results["calls"]))
            print()
    for name, run in longruns.items():
        print(longrun.report(name, run, args))
        print()
    for measure, run in scales.items():
        os.makedirs(args.results_dir, exist_ok=True)
        text = scale.report(measure, run, args,
                            os.path.join(args.results_dir, f"{measure}.png"))
        with open(os.path.join(args.results_dir, f"{measure}.md"), "w") as f:
            f.write(text + "\n")
        print(text)
        print()
    cpus = f"{os.cpu_count()} CPUs"
    if args.server_cpus:
        cpus += f" (the servers on {args.server_cpus}, and shown only those)"
    runs = (f"{args.rounds} round(s); cells: median (min–max). HTTP {args.http_seconds:g} s per "
            f"run, WebSocket {args.ws_seconds:g} s per run; ") if results or scales else ""
    print(f"{runs}{cpus} shared by servers and load generators; 1-minute load average "
          f"{min(loads):.2f}–{max(loads):.2f} over {time.time() - started:.0f} s.")
    return 0
