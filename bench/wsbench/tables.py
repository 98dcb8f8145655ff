"""The results as markdown: the main table of every measure (a column per server, then the
service's ratios to each peer), what a request costs beside its calls, and which calls."""

import statistics

from .measures import HTTP_MEASURES
from .servers import OWN, PEERS, SERVERS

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
    peers = [s for s in PEERS if s in servers]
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
