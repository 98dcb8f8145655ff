"""ws_server against Debian's python3-websockets, a WebSocket client this project did not write,
and Python's own HTTP client. Run with /usr/bin/python3 (Debian's packages live there)."""

import asyncio
import os
import sys
import urllib.request
import xml.etree.ElementTree as ET

import interop_support as sup

try:
    import websockets
    from websockets.exceptions import ConnectionClosed
except ImportError:
    sup.missing_component(f"python3-websockets is not importable by {sys.executable}")

TEST_ID = "interop-user-\u00fc\u2713"
TEST_XML = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<testdata><user id="1">J\u00f6rg \u2603</user><token>abc</token></testdata>\n')
TIMEOUT = 30


def connect(server, path, **kw):
    kw.setdefault("max_size", None)
    kw.setdefault("ping_interval", None)
    kw.setdefault("open_timeout", TIMEOUT)
    return websockets.connect(f"ws://127.0.0.1:{server.port}{path}", **kw)


async def ended_without_close_frame(ws):
    """After the reply the server drops TCP without a close frame: the client sees 1006."""
    try:
        extra = await asyncio.wait_for(ws.recv(), TIMEOUT)
        raise AssertionError(f"a second message arrived: {extra!r}")
    except ConnectionClosed:
        pass
    await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
    assert ws.close_code == 1006, f"close code {ws.close_code}, want 1006 (no close frame)"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 4 * TIMEOUT))


async def exchange(server, path, message, **kw):
    """One request message, its reply, and the end of the connection (checked). Leaving the
    connection only after the server ended it keeps the client from writing a close frame into a
    connection the server has dropped, which may be reset under it."""
    async with connect(server, path, **kw) as ws:
        await ws.send(message)
        reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
        await ended_without_close_frame(ws)
        return reply


def test_user_info_text(server):
    async def go():
        # Any origin is accepted; subprotocols are accepted with none chosen; the
        # permessage-deflate offer (websockets makes one by default) is declined.
        async with connect(server, "/WSGetUserInfo", origin="http://client.example:8080",
                           subprotocols=["chat", "superchat"], compression="deflate") as ws:
            assert ws.subprotocol is None, ws.subprotocol
            assert ws.extensions == [], ws.extensions
            headers = ws.response_headers
            for h in ("Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Server"):
                assert h not in headers, f"101 reply has {h}: {headers[h]}"
            await ws.send("hello")
            reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
            assert isinstance(reply, str) and reply == TEST_ID, repr(reply)
            await ended_without_close_frame(ws)
    run(go())
    ok, msgs = server.wait_log_lines([
        "[I] websocket request for user info",
        "[I] recv: hello, message type 1",
        f"[I] websocket send message finished: userId={TEST_ID}"])
    assert ok, f"log lines missing or out of order:\n" + "\n".join(msgs)


def test_user_info_binary(server):
    reply = run(exchange(server, "/WSGetUserInfo", b"\x00\xffbinary\x80"))
    assert isinstance(reply, bytes) and reply == TEST_ID.encode(), repr(reply)
    assert server.wait_log(", message type 2"), server.log_text()


def test_fragments_and_ping(server):
    async def go():
        async with connect(server, "/WSGetUserInfo", compression=None) as ws:
            pong = await ws.ping(b"are you there")
            await ws.send(["frag", "mented ", "message"])  # one message in three frames
            await asyncio.wait_for(pong, TIMEOUT)  # answered with the same data, or it stays open
            reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
            assert reply == TEST_ID, repr(reply)
            await ended_without_close_frame(ws)
    run(go())
    assert server.wait_log("[I] recv: fragmented message, message type 1"), server.log_text()


def test_client_close_is_echoed(server):
    async def go():
        async with connect(server, "/WSGetUserInfo") as ws:
            await asyncio.wait_for(ws.close(code=4001, reason="bye"), TIMEOUT)
            assert ws.close_code == 4001, f"server answered close with {ws.close_code}"
    run(go())
    assert server.wait_log("[I] read websocket request data error: "), server.log_text()
    line = next(m for m in server.messages() if "read websocket request data error" in m)
    assert "4001" in line, line


def test_echo_paths(server):
    server.write_file("websocket-test.xml", TEST_XML)

    for path in ("/echo", "/", "/anything", "/echo/", "/getuserinfo"):
        reply = run(exchange(server, path, "ignored"))
        assert reply == TEST_XML, f"{path}: {reply!r}"
        reply = run(exchange(server, path, b"ignored"))
        assert reply == TEST_XML.encode(), f"{path}: {reply!r}"


def test_echo_large_binary_file_read_anew(server):
    # Several MiB of arbitrary bytes (not UTF-8): goes out whole, as one message.
    data = os.urandom(3 * 1024 * 1024 + 17)
    server.write_file("websocket-test.xml", data)

    reply = run(exchange(server, "/echo", b"x"))
    assert reply == data, f"{len(reply)} bytes back, want {len(data)}"
    server.write_file("websocket-test.xml", b"second")
    reply = run(exchange(server, "/echo", b"x"))
    assert reply == b"second", repr(reply)


def test_echo_without_file(server):
    server.remove_file("websocket-test.xml")

    reply = run(exchange(server, "/echo", "hi"))
    assert isinstance(reply, str) and len(reply.encode()) == 210, repr(reply)
    root = ET.fromstring(reply.encode())  # an independent XML parser accepts it
    assert root.tag == "getsignandtokenresp" and root.get("version") == "1", reply
    assert [c.tag for c in root] == ["result", "errorinfo", "tokeninfo"], reply
    assert server.wait_log("read test data error:"), server.log_text()


def test_many_clients_and_an_idle_one(server):
    server.write_file("websocket-test.xml", TEST_XML)

    async def one(i):
        path, want = ("/echo", TEST_XML) if i % 2 else ("/WSGetUserInfo", TEST_ID)
        reply = await exchange(server, path, f"client {i}")
        assert reply == want, f"client {i}: {reply!r}"

    async def go():
        # A client that never sends holds only its own connection.
        async with connect(server, "/WSGetUserInfo") as idle:
            await asyncio.gather(*(one(i) for i in range(40)))
            assert idle.open, "the idle connection was closed"
    run(go())


def test_plain_http_user_info(server):
    url = f"http://127.0.0.1:{server.port}/GetUserInfo?x=1"
    with urllib.request.urlopen(url, timeout=TIMEOUT) as r:
        body = r.read()
        assert r.status == 200, r.status
        assert body == TEST_ID.encode(), body
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8", r.headers["Content-Type"]


def main():
    args = sup.parse_args()
    cases = sup.Cases()
    print(f"python {sys.version.split()[0]}, websockets {websockets.__version__}")
    server = sup.Server(args.server, TEST_ID, {"websocket-test.xml": TEST_XML})
    try:
        server.start()
        for name, fn in [
            ("GetUserInfo over plain HTTP (urllib)", test_plain_http_user_info),
            ("WSGetUserInfo text, any origin, subprotocol and deflate offers", test_user_info_text),
            ("WSGetUserInfo binary", test_user_info_binary),
            ("WSGetUserInfo fragmented message after a ping", test_fragments_and_ping),
            ("WSGetUserInfo client close code echoed", test_client_close_is_echoed),
            ("echo on /echo, / and unrouted paths, text and binary", test_echo_paths),
            ("echo of a large binary file, read anew per request", test_echo_large_binary_file_read_anew),
            ("echo without test data: innerXMLError", test_echo_without_file),
            ("40 clients at once beside an idle one", test_many_clients_and_an_idle_one),
        ]:
            cases.run(name, fn, server)
        sup.stop_and_check(cases, server)
    except Exception as e:  # the server could not be started
        cases.fail("start ws_server", repr(e))
    finally:
        server.kill()  # when the run failed before stop_and_check
        if cases.failed:
            print(f"server stderr:\n{server.stderr()[-4000:]}\nlog:\n{server.log_text()[-4000:]}")
        server.cleanup()
    sys.exit(cases.finish())


if __name__ == "__main__":
    main()
