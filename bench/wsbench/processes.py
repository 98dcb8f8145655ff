"""The processes the bench starts: every one of them ends with it, also on Ctrl-C."""

import ctypes
import os
import signal
import subprocess
import sys

_children = []  # (Popen, own_group) of every process still running
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn of a client or a helper: killed when the bench ends."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _end_with_parent():
    # SIGTERM, not SIGKILL: a server with worker processes then ends them too.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def spawn(cmd, own_group=False, **kw):
    """own_group: a server, in its own session so that its whole group can be ended."""
    proc = subprocess.Popen(cmd, preexec_fn=_end_with_parent if own_group else die_with_parent,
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
    """Progress, on standard error: standard output holds the tables alone."""
    print(msg, file=sys.stderr, flush=True)
