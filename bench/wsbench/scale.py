"""How the servers scale with cores: the service at 1, 2, 4 and 8 io threads, nginx and nginx2 with
as many workers and http_floor with as many loops, each on that many CPUs of its own, the load
generators on the CPUs beyond the largest count's; on keep-alive HTTP and on /WSGetUserInfo
connections (the service's builds alone). scale-busy runs the same with CPU-bound processes on
the server's CPUs.

For each count every server starts once; the rounds take the servers in turn (A B C A B C ...),
and the tables show medians of the rounds. The generators' CPU time, as a share of the CPUs they
have, says whether they kept up: a share near 100 % means the generator, not the server, set
the rate."""

import os
import resource
import statistics
import subprocess
import sys
import time

from . import plotting, procfs
from .calls import CallCount, per
from .cpus import format_list, parse_list, usable
from .load import parse_ws_load, parse_wrk
from .processes import die_with_parent, log, spawn, stop
from .servers import OWN, Server

MEASURES = ("scale", "scale-busy")
SERVERS = OWN + ("nginx", "nginx2", "floor")  # those that take a thread, worker or loop count
WS_SERVERS = OWN  # the peers that scale serve HTTP alone
SOURCES = 250  # client addresses: at 100,000 connections a second the server's TIME_WAITs need many


def plan(counts, allowed, client_cpus=None):
    """[(N, server CPUs)] and the load generators' CPUs: the counts that fit, each server on the
    first N of the allowed CPUs. Without a client list the generators take the CPUs beyond the
    largest count that leaves them at least half as many as it has (1 of 2, 4 of 12, 7 of
    15)."""
    if client_cpus is not None:
        clients = sorted(client_cpus)
        pool = [c for c in allowed if c not in clients]
        kept = [n for n in counts if n <= len(pool)]
    else:
        kept = [n for n in counts if n + max(1, (n + 1) // 2) <= len(allowed)]
        clients = allowed[max(kept):] if kept else []
        pool = allowed
    return [(n, pool[:n]) for n in kept], clients


def _children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def _run_client(cmd, what):
    """Runs a load generator to its end: its output, and its CPU seconds and wall seconds."""
    cpu0, t0 = _children_cpu(), time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=die_with_parent)
    wall, cpu = time.monotonic() - t0, _children_cpu() - cpu0
    if out.returncode != 0:
        raise RuntimeError(f"{what} failed ({out.returncode}): {out.stderr}{out.stdout}")
    return out.stdout, cpu, wall


class Loads:
    """The generators' commands for one server, on the generators' CPUs, a thread per CPU (or
    per connection, where there are fewer)."""

    def __init__(self, args, clients):
        self.args = args
        self.clients = clients
        self.pin = ["taskset", "-c", format_list(clients)]
        self.wrk_threads = min(len(clients), args.scale_connections)
        self.ws_threads = min(len(clients), args.scale_concurrency)

    def wrk(self, server, seconds):
        a = self.args
        return self.pin + ["wrk", f"-t{self.wrk_threads}", f"-c{a.scale_connections}",
                           f"-d{seconds}s", "--latency",
                           f"http://127.0.0.1:{server.port}/GetUserInfo"]

    def ws_load(self, server, until):
        a = self.args
        return self.pin + [a.ws_load, "--port", str(server.port), "--path", "/WSGetUserInfo",
                           "--expect", a.test_id, "--sources", str(SOURCES),
                           "--threads", str(self.ws_threads),
                           "--concurrency", str(a.scale_concurrency)] + until


def _measure_http(server, loads, args):
    pid = server.proc.pid
    cpu0 = procfs.cpu_seconds(pid)
    out, gen_cpu, wall = _run_client(loads.wrk(server, args.http_seconds), "wrk")
    cpu1 = procfs.cpu_seconds(pid)
    w = parse_wrk(out)
    if w["errors"]:
        log("    wrk: " + "; ".join(line.strip() for line in out.splitlines()
                                  if "errors" in line or "Non-2xx" in line))
    with CallCount(server, args.calls_counter) as count:
        out, _, _ = _run_client(loads.wrk(server, args.calls_seconds), "wrk")
    calls, _ = per(count.calls, parse_wrk(out)["requests"])
    n = max(w["requests"], 1)
    return {"rps": w["rps"], "p99": w["p99"], "cpu_us": (cpu1 - cpu0) / n * 1e6, "calls": calls,
            "gen_pct": gen_cpu / (wall * len(loads.clients)) * 100, "errors": w["errors"]}


def _measure_ws(server, loads, args):
    pid = server.proc.pid
    cpu0 = procfs.cpu_seconds(pid)
    out, gen_cpu, wall = _run_client(loads.ws_load(server, ["--seconds", str(args.ws_seconds)]),
                                     "ws_load")
    cpu1 = procfs.cpu_seconds(pid)
    r = parse_ws_load(out)
    if r["errors"]:
        log(f"    {r['errors']} errors {r['error_kinds']}, first of each: {r['first_errors']}")
    count_of = max(args.calls_connections, loads.ws_threads)
    with CallCount(server, args.calls_counter) as count:
        out, _, _ = _run_client(loads.ws_load(server, ["--count", str(count_of)]), "ws_load")
    res = parse_ws_load(out)
    calls, _ = per(count.calls, res["connections"])
    n = max(r["connections"], 1)
    return {"cps": r["conn_per_s"], "ws_p99": r["p99_us"] / 1e3,
            "ws_cpu_us": (cpu1 - cpu0) / n * 1e6, "ws_calls": calls,
            "ws_gen_pct": gen_cpu / (wall * len(loads.clients)) * 100,
            "ws_errors": r["errors"] + res["errors"]}


def _measure(server, loads, args, busy):
    burner = ["taskset", "-c", format_list(server.cpus), sys.executable, "-c",
              "while True: pass"]
    burners = [spawn(burner) for _ in range(busy)]
    try:
        r = _measure_http(server, loads, args)
        if server.name in WS_SERVERS:
            r.update(_measure_ws(server, loads, args))
    finally:
        for b in burners:
            stop(b)
    server.alive()
    return r


def busy_count(measure, args):
    """The CPU-bound processes beside each server: none, or --busy (2 unless given)."""
    if measure != "scale-busy":
        return 0
    return args.busy if args.busy_given else 2


def run(measure, args, names):
    """{N: {server: [one dict per round]}}, and the generators' CPUs."""
    counts = [int(n) for n in args.scale_threads.split(",")]
    client_cpus = parse_list(args.client_cpus) if args.client_cpus else None
    steps, clients = plan(counts, usable(), client_cpus)
    if not steps or not clients:
        raise RuntimeError(f"scale: no count of {args.scale_threads} leaves CPUs for the load "
                           "generators on this machine")
    skipped = [n for n in counts if n not in [s for s, _ in steps]]
    if skipped:
        log(f"scale: {', '.join(map(str, skipped))} threads do not fit beside the load "
            f"generators on {len(usable())} CPUs")
    busy = busy_count(measure, args)
    loads = Loads(args, clients)
    results = {}
    for n, cpus in steps:
        results[n] = {name: [] for name in names}
        group = []
        try:
            for name in names:
                srv = Server(name, args, 1024, cpus=cpus, threads=n)
                group.append(srv)
                srv.start()
            for rnd in range(1, args.rounds + 1):
                for srv in group:
                    time.sleep(args.pause)
                    log(f"{measure} {n} thread(s) on CPUs {format_list(cpus)}, round "
                        f"{rnd}/{args.rounds}: {srv.name} (load average {procfs.loadavg():.2f})")
                    r = _measure(srv, loads, args, busy)
                    log("    " + ", ".join(f"{k}={v:.4g}" for k, v in r.items()))
                    results[n][srv.name].append(r)
        finally:
            for srv in group:
                srv.close()
    return {"steps": steps, "clients": clients, "busy": busy, "by_count": results}


# ---- the tables and the plot ----

def _median(rounds, key):
    vals = [r[key] for r in rounds if key in r]
    return statistics.median(vals) if vals else None


def _spread(rounds, key, fmt):
    vals = [r[key] for r in rounds if key in r]
    if not vals:
        return "—"
    med = fmt.format(statistics.median(vals))
    return med if len(vals) == 1 else f"{med} ({fmt.format(min(vals))}–{fmt.format(max(vals))})"


def _num(value, fmt):
    return "—" if value is None else fmt.format(value)


def _ratio(a, b):
    return "—" if a is None or not b else f"{a / b:.2f}"


# (rate key, CPU key, p99 key, calls key, generator key, errors key, headings)
_LOADS = {
    "http": ("rps", "cpu_us", "p99", "calls", "gen_pct", "errors",
             ("req/s", "× 1 thread's", "/ nginx2", "CPU µs/request", "CPU × 1 thread's",
              "p99 ms", "calls/request", "wrk CPU %")),
    "ws": ("cps", "ws_cpu_us", "ws_p99", "ws_calls", "ws_gen_pct", "ws_errors",
           ("conn/s", "/ (N × 1 thread's)", None, "CPU µs/connection", "CPU × 1 thread's",
            "p99 ms", "calls/connection", "ws_load CPU %")),
}


def load_table(load, run_result):
    """One load's rows, a row per count and server; empty when no server carried the load."""
    rate, cpu, p99, calls, gen, errors, heads = _LOADS[load]
    by_count = run_result["by_count"]
    first = min(by_count)
    names = [s for s in SERVERS if any(r.get(s) and rate in r[s][0] for r in by_count.values())]
    if not names:
        return ""
    any_errors = any(r.get(errors) for rs in by_count.values() for s in names
                     for r in rs.get(s, []))
    head = ["N", "server"] + [h for h in heads if h] + (["errors"] if any_errors else [])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for n, per_server in by_count.items():
        for s in names:
            rounds = per_server.get(s, [])
            if not rounds:
                continue
            one = by_count[first].get(s, [])
            base_rate, base_cpu = _median(one, rate), _median(one, cpu)
            m_rate, m_cpu = _median(rounds, rate), _median(rounds, cpu)
            scaled = (_ratio(m_rate, base_rate) if load == "http" else
                      _ratio(m_rate, base_rate * n / first if base_rate else None))
            row = [str(n), s, _spread(rounds, rate, "{:,.0f}"), scaled]
            if heads[2]:
                ref = _median(per_server.get("nginx2", []), rate)
                row.append(_ratio(m_rate, ref) if s in OWN else "")
            row += [_spread(rounds, cpu, "{:.1f}"), _ratio(m_cpu, base_cpu),
                    _num(_median(rounds, p99), "{:.2f}"), _num(_median(rounds, calls), "{:.2f}"),
                    _num(_median(rounds, gen), "{:.0f}")]
            if any_errors:
                row.append(_num(_median(rounds, errors), "{:.0f}"))
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def report(measure, run_result, args, plot_path):
    clients = format_list(run_result["clients"])
    loads = Loads(args, run_result["clients"])
    busy = run_result["busy"]
    beside = f", {busy} CPU-bound processes on the server's CPUs" if busy else ""
    lines = [f"Scale{' on a busy machine' if busy else ''}: each server on CPUs 0 to N-1 with N "
             f"io threads, workers or loops{beside}; the load generators on CPUs {clients}; "
             f"medians of {args.rounds} round(s) (req/s and CPU: min–max). "
             "× 1 thread's: the same server's figure at the fewest threads measured.", ""]
    for load, heading in (
            ("http", f"Keep-alive HTTP GET /GetUserInfo, wrk -t{loads.wrk_threads} "
                     f"-c{args.scale_connections}, {args.http_seconds:g} s:"),
            ("ws", f"WebSocket /WSGetUserInfo, ws_load --threads {loads.ws_threads}, "
                   f"{args.scale_concurrency} in flight, {args.ws_seconds:g} s:")):
        t = load_table(load, run_result)
        if t:
            lines += [heading, "", t, ""]
    counter = "strace -c -f" if args.calls_counter == "strace" else "perf stat"
    lines.append(f"System calls counted by {counter} in a window of their own after each "
                 f"measurement ({args.calls_seconds} s of the same HTTP load, "
                 f"{args.calls_connections:,} WebSocket connections).")
    lines.append(plot(measure, run_result, plot_path))
    return "\n".join(lines)


def plot(measure, run_result, path):
    """Throughput against threads, a line per server, a panel per load, to `path` (PNG)."""
    plt = plotting.pyplot()
    if plt is None:
        return plotting.NOT_INSTALLED
    from matplotlib.ticker import FuncFormatter
    by_count = run_result["by_count"]
    counts = list(by_count)
    panels = [(key, title) for key, title in (("rps", "keep-alive HTTP: requests/s"),
                                              ("cps", "/WSGetUserInfo: connections/s"))
              if any(rs and key in rs[0] for per_server in by_count.values()
                     for rs in per_server.values())]
    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4.5), squeeze=False)
    for ax, (key, title) in zip(axes[0], panels):
        for s in SERVERS:
            points = [(n, _median(by_count[n].get(s, []), key)) for n in counts]
            points = [(n, v) for n, v in points if v is not None]
            if not points:
                continue
            line, = ax.plot([n for n, _ in points], [v for _, v in points], marker="o", label=s)
            if s == "ws_server":
                n0, v0 = points[0]
                ax.plot([n for n, _ in points], [v0 * n / n0 for n, _ in points], linestyle=":",
                        color=line.get_color(), label="ws_server, linear")
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts)
        ax.set_xticklabels([str(n) for n in counts])
        ax.set_xlabel("io threads / workers / loops (= server CPUs)")
        ax.set_title(title)
        ax.set_ylim(bottom=0)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v / 1000:,.0f}k"))
        ax.grid(alpha=0.3)
        ax.legend()
    if run_result["busy"]:
        fig.suptitle(f"{run_result['busy']} CPU-bound processes on the server's CPUs")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)
    return f"(plot: {path})"
