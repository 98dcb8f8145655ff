"""Shared by the interoperability tests: a ws_server in a fresh temporary working directory,
ended by its pid, and a small case runner. Standard library only."""

import argparse
import os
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


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    def start(self, attempts=3):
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
                self.stop()
                raise RuntimeError("ws_server did not listen within 60 s")
            # Status 1: the port was taken meanwhile by someone else; try another.
            if status != 1:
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
        try:
            with open(os.path.join(self.dir, "log", "websocket.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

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
        self.stop()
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


def check_server_health(cases, server):
    """The server must still run (nothing crashed it) and its stderr hold no sanitizer report."""
    if not server.alive():
        cases.fail("server survived", f"ws_server ended with status {server.proc.returncode}")
    err = server.stderr()
    marks = [m for m in SANITIZER_MARKS if m in err]
    if marks:
        cases.fail("no sanitizer report", f"{marks}:\n{err[-4000:]}")


def kill_group(proc):
    """Ends a process started with start_new_session=True and everything it started."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
