"""The servers under test: the service's builds and the peers doing its job, each started on its
own free loopback port in a temporary working directory of its own."""

import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

from .cpus import format_list
from .processes import spawn, stop

SERVERS = ("ws_server", "ws_server_b", "nginx", "nginx2", "node", "beast", "floor")
OWN = ("ws_server", "ws_server_b")  # builds of the service
PEERS = ("nginx", "nginx2", "node", "beast", "floor")
HTTP_ONLY = ("nginx", "nginx2", "floor")  # servers that serve /GetUserInfo alone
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
worker_processes {workers};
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


class Server:
    """One server's process and working directory.

    cpus: the CPUs it runs on (taskset), or None for those --server-cpus gives. threads: how
    many io threads, workers or loops it starts (WSTEST_IO_THREADS, nginx's worker_processes,
    http_floor's loops), or None for its own choice."""

    def __init__(self, name, args, data_size, cpus=None, threads=None):
        self.name = name
        self.args = args
        self.cpus = cpus
        self.threads = threads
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
        if self.cpus is not None:
            return ["taskset", "-c", format_list(self.cpus)] + cmd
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

    def _environment(self):
        env = dict(os.environ)  # with the bench's own WSTEST_IO_THREADS, if it has one
        if self.name in OWN and self.threads:
            env["WSTEST_IO_THREADS"] = str(self.threads)
        return env

    def _own_command(self):
        addr = f"127.0.0.1:{self.port}"
        if self.name in OWN:
            exe = self.args.ws_server if self.name == "ws_server" else self.args.ws_server_b
            return [exe, "-addr", addr, "-testId", self.args.test_id]
        if self.name == "floor":
            return [self.args.http_floor, "127.0.0.1", str(self.port), self.args.test_id] + \
                ([str(self.threads)] if self.threads else [])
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
                                      workers=self.threads or "auto",
                                      access_logs=NGINX_LOGS[self.name].format(dir=self.dir)))
        return ["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")]

    def start(self):
        out = open(os.path.join(self.dir, "server.out"), "wb")
        self.proc = spawn(self.command(), own_group=True, cwd=self.dir, stdout=out,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          env=self._environment())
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
