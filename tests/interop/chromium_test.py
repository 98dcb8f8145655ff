"""ws_server against a real browser: headless Chromium opens pages of another origin (served here
on another port, or opened from disk) that talk to the service and post what they saw back:
  - browser_page.html, whose script runs the WebSocket cases itself;
  - examples/try.html, the page for users, driven by a script added here that fills in its form,
    clicks its buttons and reads the replies the page shows;
  - cors_page.html, opened as a file (origin "null"), whose requests to /GetUserInfo each need
    the service's answer to a preflight first: a header of the page's own, a JSON POST, a PUT."""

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
TRY_PAGE = os.path.join(HERE, "..", "..", "examples", "try.html")
TEST_ID = "browser-user-\u00e9"
TEST_XML = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<testdata><user>Zo\u00eb \u263a</user></testdata>\n')
RESULT_TIMEOUT = 120  # the whole page run, including Chromium's start on a loaded machine

WANT_CASES = ["WSGetUserInfo text", "WSGetUserInfo binary", "echo text", "echo binary",
              "unrouted path text", "several connections at once"]

# What try.html sends: (path, kind, message); every reply is checked against the service's data.
TRY_SENDS = [("/WSGetUserInfo", "text", "hello"), ("/WSGetUserInfo", "binary", "\u00e9 bytes"),
             ("/echo", "text", "hello"), ("/echo", "binary", "x")]

# Added to try.html before </body>: uses the page as a person would (the address field, the
# path, kind and message, the buttons) and reports what the page then shows.
TRY_DRIVER = """
<script>
"use strict";
(async () => {
  const T = /*TRY*/null;
  const $ = (id) => document.getElementById(id);
  const report = (body) => fetch("/result/try", { method: "POST", body: JSON.stringify(body) });
  const results = [];
  async function finished(n) {
    const deadline = Date.now() + 20000;
    while (document.querySelectorAll("#log .entry[data-done]").length < n) {
      if (Date.now() > deadline) throw new Error(`reply block ${n} not finished within 20 s`);
      await new Promise((r) => setTimeout(r, 20));
    }
    const e = document.querySelectorAll("#log .entry")[n - 1];
    const texts = (sel) => Array.from(e.querySelectorAll(sel), (x) => x.textContent);
    return { title: e.querySelector("h3").textContent, ok: e.classList.contains("ok"),
             types: texts(".reply-type"), data: texts(".reply-data"), hex: texts(".reply-hex"),
             closeCode: texts(".close-code"), status: texts(".status"), errors: texts(".error") };
  }
  try {
    const defaultAddr = $("addr").value;
    $("addr").value = `ws://127.0.0.1:${T.wsPort}`;
    $("addr").dispatchEvent(new Event("input"));
    let n = 0;
    for (const [path, kind, message] of T.sends) {
      $("path").value = path;
      $(`kind-${kind}`).click();
      $("message").value = message;
      $("send").click();
      results.push(await finished(++n));
    }
    $("fetch").click();
    results.push(await finished(++n));
    await report({ origin: location.origin, defaultAddr, httpBase: $("http-base").textContent,
                   results });
  } catch (e) {
    await report({ fatal: String(e && e.message || e), results });
  }
})();
</script>
"""


class PageServer(http.server.ThreadingHTTPServer):
    """Serves pages by name (/NAME.html) and takes the first result each posts (/result/NAME),
    also from the pages named in `elsewhere`, which are opened from disk."""
    daemon_threads = True

    def __init__(self, pages, elsewhere=()):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.pages = pages
        self.results = {}
        self.got_result = {name: threading.Event() for name in [*pages, *elsewhere]}

    def url(self, name):
        return f"http://127.0.0.1:{self.server_address[1]}/{name}.html"


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path[1:-len(".html")] if self.path.endswith(".html") else None
        if name not in self.server.pages:
            self.send_error(404)
            return
        body = self.server.pages[name].encode()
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
        name = self.path[len("/result/"):] if self.path.startswith("/result/") else None
        done = self.server.got_result.get(name)
        if done is not None and not done.is_set():
            try:
                self.server.results[name] = json.loads(body)
            except ValueError:
                self.server.results[name] = {"fatal": f"unreadable result {body[:200]!r}"}
            done.set()

    def log_message(self, *args):
        pass


def open_page(page_server, name, profile, browser_log, url=None):
    """Headless Chromium on the page NAME (at URL when given), with a profile of its own; returns
    the process."""
    env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--disable-dev-shm-usage", "--no-default-browser-check",
           f"--user-data-dir={os.path.join(profile, 'profile-' + name)}",
           url or page_server.url(name)]
    with open(browser_log, "ab") as log:
        return subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)


def page_result(cases, page_server, name, browser):
    """The result page NAME posted, or None (a failed case) when it posted none or a fatal one."""
    if not page_server.got_result[name].wait(RESULT_TIMEOUT):
        status = browser.poll()
        cases.fail(f"{name}: page reported", f"no result within {RESULT_TIMEOUT}s"
                   + (f"; chromium ended with status {status}" if status is not None else ""))
        return None
    result = page_server.results[name]
    if "fatal" in result:
        cases.fail(f"{name}: page script", f"{result['fatal']}; shown so far: {result.get('results')}")
        return None
    return result


def check_browser_page(cases, server, result):
    print(f"browser: {result['userAgent']}")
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


def check_try_page(cases, server, result):
    """try.html's reply blocks, as the page showed them, against the service's data."""
    def check(name, got, want):
        if got == want:
            cases.passed += 1
            print(f"ok   try.html: {name}")
        else:
            cases.fail(f"try.html: {name}", f"shown {got!r}, want {want!r}")

    check("default address", result["defaultAddr"], "ws://127.0.0.1:30318")
    check("HTTP address from the WebSocket one", result["httpBase"], f"http://127.0.0.1:{server.port}")
    shown = result["results"]
    if len(shown) != len(TRY_SENDS) + 1:
        cases.fail("try.html: one reply block per action", f"{len(shown)} blocks: {shown}")
        return
    for (path, kind, _), r in zip(TRY_SENDS, shown):
        data = TEST_ID if path == "/WSGetUserInfo" else TEST_XML
        want = {"ok": True, "types": [kind], "data": [data], "closeCode": ["1006"], "errors": []}
        if path == "/WSGetUserInfo" and kind == "binary":
            want["hex"] = [" ".join(f"{b:02x}" for b in TEST_ID.encode())]
        check(f"{kind} message to {path}", {k: r[k] for k in want}, want)
    # Read by a page of another origin: the reply allows every origin.
    fetched = shown[-1]
    check("GET /GetUserInfo from another origin",
          {k: fetched[k] for k in ("ok", "status", "data", "errors")},
          {"ok": True, "status": ["200 OK"], "data": [TEST_ID], "errors": []})
    ok, msgs = server.wait_log_lines(["[I] ajax request for user info",
                                      f"[I] ajax test send user id={TEST_ID}"])
    if ok:
        cases.passed += 1
        print("ok   try.html: log lines of the user-info request")
    else:
        cases.fail("try.html: log lines of the user-info request", "\n".join(msgs))


def check_cors_page(cases, server, result):
    """cors_page.html's requests, each after its preflight: every one read by the page."""
    # (Its requests say "Origin: null"; the page itself names its origin so.)
    if result["origin"] != "file://":
        cases.fail("cors: a page opened from disk", f"origin {result['origin']}")
    seen = [r["name"] for r in result["results"]]
    want = ["GET with a header of its own", "JSON POST", "PUT"]
    if seen != want:
        cases.fail("cors: all requests ran", f"{seen}")
    for r in result["results"]:
        got = {k: r.get(k) for k in ("status", "body", "error")}
        if got == {"status": 200, "body": TEST_ID, "error": None}:
            cases.passed += 1
            print(f"ok   cors: {r['name']} from a file:// page")
        else:
            cases.fail(f"cors: {r['name']} from a file:// page", f"{got}")
    ok, msgs = server.wait_log_lines(["[I] ajax preflight for user info"] * len(want))
    if ok:
        cases.passed += 1
        print("ok   cors: log lines of the preflights")
    else:
        cases.fail("cors: log lines of the preflights", "\n".join(msgs))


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
        with open(TRY_PAGE, encoding="utf-8") as f:
            try_page = f.read()
        if try_page.count("</body>") != 1:
            raise RuntimeError(f"{TRY_PAGE}: no single </body> to add the driver before")
        driver = TRY_DRIVER.replace("/*TRY*/null", json.dumps(
            {"wsPort": server.port, "sends": TRY_SENDS}))
        try_page = try_page.replace("</body>", driver + "</body>")
        page_server = PageServer({"page": page, "try": try_page}, elsewhere=["cors"])
        threading.Thread(target=page_server.serve_forever, daemon=True).start()
        # The preflight page is opened from disk; it posts its result to the page server.
        with open(os.path.join(HERE, "cors_page.html"), encoding="utf-8") as f:
            config = {"httpBase": f"http://127.0.0.1:{server.port}",
                      "resultUrl": f"http://127.0.0.1:{page_server.server_address[1]}/result/cors"}
            cors_page = f.read().replace("/*CONFIG*/null", json.dumps(config))
        cors_file = os.path.join(profile, "cors_page.html")
        with open(cors_file, "w", encoding="utf-8") as f:
            f.write(cors_page)

        checks = {"page": (check_browser_page, None), "try": (check_try_page, None),
                  "cors": (check_cors_page, "file://" + cors_file)}
        for name, (check, url) in checks.items():
            browser = open_page(page_server, name, profile, browser_log, url)
            result = page_result(cases, page_server, name, browser)
            sup.kill_group(browser)
            browser = None
            if result is None:
                continue
            print(f"{name}: page origin {result['origin']} (service on 127.0.0.1:{server.port})")
            if result["origin"] == f"http://127.0.0.1:{server.port}":
                cases.fail(f"{name}: cross-origin page", "page came from the service's own origin")
            check(cases, server, result)
        sup.stop_and_check(cases, server)
    except Exception as e:
        cases.fail("run", repr(e))
    finally:
        if browser is not None:
            sup.kill_group(browser)
        if page_server is not None:
            page_server.shutdown()
            page_server.server_close()
        server.kill()  # when the run failed before stop_and_check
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
