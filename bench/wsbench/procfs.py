"""Readings of a server's whole process tree (nginx: its master and workers) from /proc.

The parse_* functions take a file's text, so that their tests need no process."""

import os

CLK_TCK = os.sysconf("SC_CLK_TCK")


def parse_stat(text):
    """The fields of /proc/PID/stat after the command name, from the state on (field 3):
    index 1 is the parent's pid, 11 and 12 utime and stime in clock ticks. The name is in
    parentheses and may hold blanks and parentheses of its own, so it ends at the last ')'."""
    return text[text.rindex(")") + 2:].split()


def parse_status(text, key):
    """The number of a line "Key:  N ..." of /proc/PID/status (VmRSS in KiB, Threads), or 0
    where the process has no such line (a kernel thread has no VmRSS)."""
    for line in text.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def parse_nofile_limit(text):
    """The soft limit of open descriptors from /proc/PID/limits, or 0 when it is unlimited."""
    for line in text.splitlines():
        if line.startswith("Max open files"):
            soft = line[len("Max open files"):].split()[0]
            return int(soft) if soft.isdigit() else 0
    return 0


def parse_loadavg(text):
    """The 1-minute load average from /proc/loadavg."""
    return float(text.split()[0])


def _read(path):
    with open(path) as f:
        return f.read()


def _stat_fields(pid):
    return parse_stat(_read(f"/proc/{pid}/stat"))


def tree(root):
    """The root pid and its descendants."""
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
    """User and system CPU time of every thread of every process of the tree."""
    total = 0
    for pid in tree(root):
        try:
            f = _stat_fields(pid)
            total += int(f[11]) + int(f[12])
        except (OSError, IndexError):
            pass  # a process that ended meanwhile
    return total / CLK_TCK


def status(pid, key):
    """A number of /proc/PID/status; pid may be "PID/task/TID" for one thread."""
    return parse_status(_read(f"/proc/{pid}/status"), key)


def rss_kib(root):
    return sum(status(pid, "VmRSS") for pid in tree(root))


def threads(root):
    return sum(status(pid, "Threads") for pid in tree(root))


def open_fds(root):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in tree(root))


def fd_soft_limit(pid):
    return parse_nofile_limit(_read(f"/proc/{pid}/limits"))


def loadavg():
    return parse_loadavg(_read("/proc/loadavg"))
