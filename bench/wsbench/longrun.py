"""The long mixed load: every kind of request at once against one build of the service for
--longrun-minutes, its RSS, threads and descriptors sampled all along; whether memory settled
and everything was given back at the end."""

import os
import statistics
import subprocess
import time

from . import plotting, procfs
from .load import client, parse_ws_load, parse_wrk, ws_load_cmd
from .measures import read_json_line
from .processes import log, spawn, stop

LONGRUN_STEP = 10  # seconds between two samples


def _sample(pid):
    return {"rss": procfs.rss_kib(pid) / 1024, "threads": procfs.threads(pid), "fds": procfs.open_fds(pid),
            "cpu": procfs.cpu_seconds(pid)}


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


def measure(server, args):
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
        hold = read_json_line(held, "the hold phase")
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
                res = parse_ws_load(out)
                done[name] = {"completed": res["connections"], "errors": res["errors"],
                              "kinds": res["error_kinds"], "first": res["first_errors"]}
        held.stdin.write("go\n")
        held.stdin.flush()
        answered = read_json_line(held, "the reply phase")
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


def checks_of(run):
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


def report(name, run, args):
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
    checks = checks_of(run)
    verdict = "PASS" if all(ok is not False for ok, _ in checks) else "FAIL"
    lines.append(f"Verdict: **{verdict}**: " + "; ".join(
        ("" if ok is None else "ok: " if ok else "NOT MET: ") + text for ok, text in checks) + ".")
    if args.longrun_plot:
        lines.append(plot(name, run, args.longrun_plot))
    return "\n".join(lines)


def plot(name, run, path):
    plt = plotting.pyplot()
    if plt is None:
        return plotting.NOT_INSTALLED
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
