"""Shared by the interoperability tests: a ws_server in a fresh temporary working directory,
ended by SIGTERM and checked, and a small case runner. Standard library only."""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

# ctest's SKIP_RETURN_CODE for these tests.
SKIP = 77

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def missing_component(what):
    """A component these tests need is not installed: skip, except under CI, where it fails."""
    if os.environ.get("CI"):
        print(f"FAIL: {what} (CI is set, so a missing component is a failure)")
        sys.exit(1)
    print(f"SKIP: {what}")
    sys.exit(SKIP)


def parse_args(extra=None):
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True, help="path of the ws_server executable")
    if extra:
        extra(p)
    return p.parse_args()


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(x) for x in f.read().split())
            return first, last
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A loopback port that is free now, drawn at random from below the ephemeral range (the
    ports the system hands to clients, which a client connection could take before the server
    binds it), as the C++ fixture draws them. Another test may still draw the same one:
    Server.start then draws again."""
    first, last = _ephemeral_range()
    lo, hi = 10000, first - 1
    if first < lo + 1000:
        lo, hi = last + 1, 65535
    if lo + 1000 > hi:
        lo, hi = 1024, 65535
    for _ in range(1000):
        port = random.randint(lo, hi)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {lo}-{hi}")


def address_was_in_use(status, stderr):
    """Whether a service that ended with `status` could not listen because its address was in
    use: the one failure a new port mends."""
    return status == 1 and ": bind: address already in use" in stderr


def wait_until(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


class Server:
    """ws_server on 127.0.0.1:<free port>, working in its own temporary directory."""

    def __init__(self, exe, test_id, files=None):
        self.exe = os.path.abspath(exe)
        self.test_id = test_id
        self.dir = tempfile.mkdtemp(prefix="wstest-interop-")
        for name, data in (files or {}).items():
            self.write_file(name, data)
        self.proc = None
        self.port = None

    def write_file(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        path = os.path.join(self.dir, name)
        # Replaced by rename so that a request never reads half a file.
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)

    def remove_file(self, name):
        os.unlink(os.path.join(self.dir, name))

    def start(self, attempts=10):
        for _ in range(attempts):
            self.port = free_port()
            self._out = open(os.path.join(self.dir, "stdout.txt"), "wb")
            self._err = open(os.path.join(self.dir, "stderr.txt"), "wb")
            self.proc = subprocess.Popen(
                [self.exe, "-addr", f"127.0.0.1:{self.port}", "-testId", self.test_id],
                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
            # Sanitized builds start slowly on a loaded machine: wait generously.
            if wait_until(lambda: self._listening() or self.proc.poll() is not None, 60):
                if self.proc.poll() is None:
                    return self
            status = self.proc.poll()
            self._close_files()
            if status is None:
                self.kill()
                raise RuntimeError("ws_server did not listen within 60 s")
            # Its port was taken meanwhile by someone else: try another.
            if not address_was_in_use(status, self.stderr()):
                break
        raise RuntimeError(f"ws_server ended at start with status {self.proc.returncode}: "
                           f"{self.stderr()!r}")

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _close_files(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f and not f.closed:
                f.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Ends the service as a user does, with SIGTERM: it writes its log, runs its leak check
        (in a sanitized build) and ends by that signal. Returns what went wrong with that end,
        empty when nothing did: an end before this stop (a crash), no end within 120 s, another
        end than by SIGTERM, a sanitizer or leak report."""
        problems = []
        if self.proc is None:
            return problems
        if self.proc.poll() is not None:
            problems.append(f"ws_server had ended before it was stopped, status {self.proc.returncode}")
        else:
            self.proc.send_signal(signal.SIGTERM)
            try:
                # The leak check and the closing of the log take a while under a sanitizer.
                self.proc.wait(120)
            except subprocess.TimeoutExpired:
                problems.append("ws_server did not end within 120 s of SIGTERM")
                self.kill()
            else:
                if self.proc.returncode != -signal.SIGTERM:
                    problems.append(f"ws_server did not end by SIGTERM but with status "
                                    f"{self.proc.returncode}")
        self._close_files()
        err = self.stderr()
        marks = [m for m in SANITIZER_MARKS if m in err]
        if marks:
            problems.append(f"sanitizer report {marks}:\n{err[-4000:]}")
        return problems

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
        self._close_files()

    def stderr(self):
        try:
            with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log_text(self):
        """The log so far, across rotations: the rotated files (websocket.log.YYYY-MM-DD.NNN)
        oldest first, then websocket.log."""
        log_dir = os.path.join(self.dir, "log")

        def rotated():
            found = []
            try:
                names = os.listdir(log_dir)
            except OSError:
                return []
            for name in names:
                m = re.fullmatch(r"websocket\.log\.(\d{4}-\d{2}-\d{2})\.(\d+)", name)
                if m:
                    found.append((m.group(1), int(m.group(2)), name))
            return [name for _, _, name in sorted(found)]

        def read(name):
            try:
                with open(os.path.join(log_dir, name), "rb") as f:
                    return f.read()
            except OSError:
                return b""

        while True:
            # A rotation between reading the rotated files and the live one would leave out the
            # file it renamed: read again until the rotated files stay the same.
            before = rotated()
            data = b"".join(read(name) for name in before) + read("websocket.log")
            if rotated() == before:
                return data.decode(errors="replace")

    def wait_log(self, needle, timeout=10):
        return wait_until(lambda: needle in self.log_text(), timeout)

    def wait_log_lines(self, messages, timeout=10):
        """Waits until the log holds lines ending in `messages`, in this order; returns the log
        lines' message parts (after the 20-byte date-time header) for the failure text."""
        def found():
            rest = iter(self.messages())
            return all(any(m == msg for m in rest) for msg in messages)
        wait_until(found, timeout)
        return found(), self.messages()

    def messages(self):
        return [line[20:] for line in self.log_text().split("\n") if line]

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Cases:
    """Runs named checks, each independent; prints one line per check and a closing count."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def run(self, name, fn, *args):
        try:
            fn(*args)
        except Exception:  # a failed check, or a client error: both fail the case
            self.failed += 1
            print(f"FAIL {name}")
            traceback.print_exc(file=sys.stdout)
        else:
            self.passed += 1
            print(f"ok   {name}")
        sys.stdout.flush()

    def fail(self, name, text):
        self.failed += 1
        print(f"FAIL {name}: {text}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 and self.passed > 0 else 1


def stop_and_check(cases, server):
    """Stops the server with SIGTERM; it must have run until then (nothing crashed it), end by
    that signal, and leave no sanitizer or leak report."""
    problems = server.stop()
    if problems:
        for p in problems:
            cases.fail("ws_server ended by SIGTERM, without a sanitizer report", p)
    else:
        cases.passed += 1
        print("ok   ws_server ended by SIGTERM, without a sanitizer report")


def kill_group(proc):
    """Ends a process started with start_new_session=True and everything it started."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
