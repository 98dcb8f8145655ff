// Node.js peer of ws_server for the comparison bench: the same routes, replies and log lines, so
// that the bench compares equal work. Started by bench/run.sh; by hand, after `npm ci` here:
//
//   node server.js -addr 127.0.0.1:PORT -testId ID
//
// In its working directory it appends to log/websocket.log (one synchronous write per line) and
// reads ./websocket-test.xml anew for each echo request.
'use strict';

const fs = require('fs');
const http = require('http');
const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const opts = { addr: '127.0.0.1:30318', testId: 'testUserId' };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--?(addr|testId)(?:=(.*))?$/.exec(argv[i]);
    if (!m) {
      console.error(`usage: node server.js -addr HOST:PORT -testId ID (unknown argument ${argv[i]})`);
      process.exit(2);
    }
    const value = m[2] !== undefined ? m[2] : argv[++i];
    if (value === undefined) {
      console.error(`missing value for -${m[1]}`);
      process.exit(2);
    }
    opts[m[1]] = value;
  }
  const colon = opts.addr.lastIndexOf(':');
  opts.host = opts.addr.slice(0, colon).replace(/^\[|\]$/g, '') || '0.0.0.0';
  opts.port = Number(opts.addr.slice(colon + 1) || 80);
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const testId = Buffer.from(opts.testId);

fs.mkdirSync('log', { recursive: true });
const logFd = fs.openSync('log/websocket.log', 'a', 0o660);

const pad = (n) => String(n).padStart(2, '0');
function stamp() {
  const d = new Date();
  return `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} `;
}

// One write per line, so that lines of concurrent requests never interleave.
function log(...parts) {
  fs.writeSync(logFd, Buffer.concat([Buffer.from(stamp()), ...parts.map((p) => Buffer.from(p)),
    Buffer.from('\n')]));
}

const xmlError = '<?xml version="1.0" encoding="UTF-8"?>\n' +
  '<getsignandtokenresp version="1"> \n' +
  '<result>1</result> \n' +
  '<errorinfo>read test data file websocket-test.xml error</errorinfo> \n' +
  '<tokeninfo></tokeninfo> \n' +
  '</getsignandtokenresp>';

function pathOf(req) {
  const q = req.url.indexOf('?');
  return q < 0 ? req.url : req.url.slice(0, q);
}

function getUserInfo(res) {
  log('[I] ajax request for user info');
  log(`[I] ajax test send user id=${opts.testId}`);
  res.writeHead(200, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': testId.length,
  });
  res.end(testId);
}

const server = http.createServer((req, res) => {
  if (pathOf(req) === '/GetUserInfo') return getUserInfo(res);
  res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': 12 });
  res.end('Bad Request\n');
});

// Any origin, no subprotocol, no compression.
const wss = new WebSocketServer({
  noServer: true,
  perMessageDeflate: false,
  handleProtocols: () => false,
});

// Reads one message, logs it, sends the reply of the same type, then ends the TCP connection
// without a close frame.
function serveOne(ws, reply, afterSend) {
  ws.once('message', (data, isBinary) => {
    log('[I] recv: ', data, `, message type ${isBinary ? 2 : 1}`);
    ws.send(reply(), { binary: isBinary }, () => {
      if (afterSend) afterSend();
      ws.terminate();
    });
  });
  ws.on('error', () => ws.terminate());
}

function echoData() {
  try {
    return fs.readFileSync('./websocket-test.xml');
  } catch (err) {
    log(`[E] read test data error:${err.message}`);
    return Buffer.from(xmlError);
  }
}

server.on('upgrade', (req, socket, head) => {
  const path = pathOf(req);
  if (path === '/GetUserInfo') {
    // A plain route, whatever headers come with it.
    log('[I] ajax request for user info');
    log(`[I] ajax test send user id=${opts.testId}`);
    socket.end('HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${testId.length}\r\n\r\n${opts.testId}`);
    return;
  }
  if (path === '/WSGetUserInfo') {
    log('[I] websocket request for user info');
    wss.handleUpgrade(req, socket, head, (ws) => serveOne(ws, () => testId,
      () => log(`[I] websocket send message finished: userId=${opts.testId}`)));
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serveOne(ws, echoData));
});

server.on('error', (err) => {
  log(`[E] listen: ${err.message}`);
  console.error(`listen: ${err.message}`);
  process.exit(1);
});

server.listen(opts.port, opts.host, () => {
  console.log(`listening on ${opts.host}:${opts.port}`);
});
