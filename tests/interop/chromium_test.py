"""ws_server against a real browser: headless Chromium opens a page of another origin (served
here on another port), whose script talks WebSocket to the service and posts its results back."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import interop_support as sup

CHROMIUM = "/usr/bin/chromium"
HERE = os.path.dirname(os.path.abspath(__file__))
TEST_ID = "browser-user-\u00e9"
TEST_XML = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<testdata><user>Zo\u00eb \u263a</user></testdata>\n')
RESULT_TIMEOUT = 120  # the whole page run, including Chromium's start on a loaded machine

WANT_CASES = ["WSGetUserInfo text", "WSGetUserInfo binary", "echo text", "echo binary",
              "unrouted path text", "several connections at once"]


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, page):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.page = page
        self.result = None
        self.got_result = threading.Event()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/page.html":
            self.send_error(404)
            return
        body = self.server.page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.end_headers()
        if self.path == "/result" and not self.server.got_result.is_set():
            try:
                self.server.result = json.loads(body)
            except ValueError:
                self.server.result = {"fatal": f"unreadable result {body[:200]!r}"}
            self.server.got_result.set()

    def log_message(self, *args):
        pass


def main():
    args = sup.parse_args()
    if not os.access(CHROMIUM, os.X_OK):
        sup.missing_component(f"{CHROMIUM} is not installed (Debian package chromium)")

    cases = sup.Cases()
    server = sup.Server(args.server, TEST_ID, {"websocket-test.xml": TEST_XML})
    profile = tempfile.mkdtemp(prefix="wstest-chromium-")
    page_server = browser = None
    browser_log = os.path.join(profile, "chromium-output.txt")
    try:
        server.start()
        with open(os.path.join(HERE, "browser_page.html"), encoding="utf-8") as f:
            config = {"wsPort": server.port, "testId": TEST_ID, "xml": TEST_XML}
            page = f.read().replace("/*CONFIG*/null", json.dumps(config))
        page_server = PageServer(page)
        threading.Thread(target=page_server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{page_server.server_address[1]}/page.html"

        env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-dev-shm-usage", "--no-default-browser-check",
               f"--user-data-dir={os.path.join(profile, 'profile')}", url]
        with open(browser_log, "wb") as log:
            browser = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        if not page_server.got_result.wait(RESULT_TIMEOUT):
            status = browser.poll()
            cases.fail("page reported", f"no result within {RESULT_TIMEOUT}s"
                       + (f"; chromium ended with status {status}" if status is not None else ""))
        else:
            result = page_server.result
            if "fatal" in result:
                cases.fail("page script", result["fatal"])
            else:
                print(f"page origin {result['origin']} (service on 127.0.0.1:{server.port})")
                print(f"browser: {result['userAgent']}")
                if result["origin"] == f"http://127.0.0.1:{server.port}":
                    cases.fail("cross-origin page", "page came from the service's own origin")
                seen = [r["name"] for r in result["results"]]
                if seen != WANT_CASES:
                    cases.fail("all page cases ran", f"{seen}")
                for r in result["results"]:
                    if r["ok"]:
                        cases.passed += 1
                        print(f"ok   {r['name']}")
                    else:
                        cases.fail(r["name"], r.get("detail", ""))
        ok, msgs = server.wait_log_lines([
            "[I] websocket request for user info",
            "[I] recv: hello, message type 1",
            f"[I] websocket send message finished: userId={TEST_ID}"])
        if ok:
            cases.passed += 1
            print("ok   log lines of the browser's requests")
        else:
            cases.fail("log lines of the browser's requests", "\n".join(msgs))
        sup.check_server_health(cases, server)
    except Exception as e:
        cases.fail("run", repr(e))
    finally:
        if browser is not None:
            sup.kill_group(browser)
        if page_server is not None:
            page_server.shutdown()
            page_server.server_close()
        server.stop()
        if cases.failed:
            try:
                with open(browser_log, "rb") as f:
                    print("chromium output (end):\n" + f.read()[-4000:].decode(errors="replace"))
            except OSError:
                pass
            print(f"server stderr:\n{server.stderr()[-4000:]}\nlog:\n{server.log_text()[-4000:]}")
        server.cleanup()
        shutil.rmtree(profile, ignore_errors=True)
    sys.exit(cases.finish())


if __name__ == "__main__":
    main()
