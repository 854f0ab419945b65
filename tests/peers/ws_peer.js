#!/usr/bin/env node
// A scriptable WebSocket server for the socket client's tests, built on the `ws` package.
//
// It listens on a loopback port of its choosing for ws://, and on a second one for wss://
// with a test CA it makes at start with openssl (server name "localhost"). When tinyproxy
// and microsocks are on PATH it also runs one of each, allowed to reach only these ports,
// so tests can go through a real HTTP CONNECT proxy and a real SOCKS5 proxy. No port is
// fixed: the start line says which ones each of them got.
//
// Start:  node ws_peer.js [--serve]
// It prints one JSON line: {"port", "tlsPort", "httpProxy", "socksProxy"} (ports or null)
// and runs until its standard input closes (or, with --serve, until it is killed).
//
// Tests talk to it over plain HTTP on "port":
//   POST /ctl/new            {handshake: [401, 101, ...], autoPong: bool, silent: bool}
//                            -> {id}. Connections to /<id>/... belong to this session;
//                            handshake lists the answer to each attempt (101 after it runs
//                            out), silent accepts TCP but never answers the handshake.
//   GET  /ctl/<id>/events?from=N&wait=MS  -> the session's events from index N, waiting up
//                            to MS milliseconds for at least one
//   POST /ctl/<id>/do        an action on the session's newest connection:
//                            {op: "send", data, binary}      one message
//                            {op: "fragments", parts, binary, pingBetween}
//                            {op: "big", size, binary}       a message of size bytes
//                            {op: "ping", data}              a protocol ping
//                            {op: "raw", hex, end}           raw bytes; end then ends the TCP
//                            {op: "close", code, reason}     closing handshake
//                            {op: "terminate"}               drop the TCP connection
//                            {op: "pause"}                   stop reading from the client
//   GET  /ctl/info           the start line, plus "ca" (PEM) and "proxyLog"
// Events: {ev: "handshake", n, status, auth, path}, {ev: "open", n},
//         {ev: "message", n, binary, size, data} (data cut to 200 bytes above 4 KiB), {ev: "ping", n, data}, {ev: "pong", n, data},
//         {ev: "close", n, code, reason}.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');
const { WebSocketServer } = require('ws');

const sessions = new Map();
let nextSession = 1;
let proxyLog = '';

function newSession(opts) {
  const id = `s${nextSession++}`;
  const s = {
    id,
    handshake: Array.isArray(opts.handshake) ? opts.handshake.slice() : [],
    autoPong: opts.autoPong !== false,
    silent: !!opts.silent,
    attempts: 0,
    events: [],
    waiters: [],
    conn: null,
    held: [],
  };
  sessions.set(id, s);
  return s;
}

function record(s, ev) {
  s.events.push(ev);
  const waiters = s.waiters;
  s.waiters = [];
  for (const w of waiters) w();
}

const servers = {
  true: new WebSocketServer({ noServer: true, autoPong: true, perMessageDeflate: false }),
  false: new WebSocketServer({ noServer: true, autoPong: false, perMessageDeflate: false }),
};

function onUpgrade(req, socket, head) {
  const m = /^\/(s\d+)(\/.*)?$/.exec(req.url.split('?')[0]);
  const s = m && sessions.get(m[1]);
  if (!s) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  socket.on('error', () => {});
  const n = ++s.attempts;
  if (s.silent) {
    s.held.push(socket);
    record(s, { ev: 'handshake', n, status: 0, auth: req.headers.authorization || '', path: req.url });
    return;
  }
  const status = s.handshake.length ? s.handshake.shift() : 101;
  record(s, {
    ev: 'handshake', n, status,
    auth: req.headers.authorization || '',
    path: req.url,
    protocol: req.headers['sec-websocket-protocol'] || '',
    extensions: req.headers['sec-websocket-extensions'] || '',
  });
  if (status !== 101) {
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Status'}\r\n` +
      'Content-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  servers[s.autoPong].handleUpgrade(req, socket, head, (ws) => {
    s.conn = ws;
    record(s, { ev: 'open', n });
    ws.on('message', (data, isBinary) => {
      // Big messages are recorded by size and start only, to keep event lists small.
      const size = data.length;
      const text = (size > 4096 ? data.subarray(0, 200) : data).toString('utf8');
      record(s, { ev: 'message', n, binary: isBinary, size, data: text });
    });
    ws.on('ping', (data) => record(s, { ev: 'ping', n, data: data.toString('utf8') }));
    ws.on('pong', (data) => record(s, { ev: 'pong', n, data: data.toString('utf8') }));
    ws.on('close', (code, reason) => record(s, { ev: 'close', n, code, reason: reason.toString('utf8') }));
    ws.on('error', () => {});
  });
}

function act(s, a) {
  const ws = s.conn;
  if (!ws) throw new Error('no connection');
  switch (a.op) {
    case 'send':
      ws.send(a.binary ? Buffer.from(a.data, 'utf8') : a.data, { binary: !!a.binary });
      break;
    case 'fragments':
      a.parts.forEach((part, i) => {
        const fin = i === a.parts.length - 1;
        ws.send(a.binary ? Buffer.from(part, 'utf8') : part, { binary: !!a.binary, fin });
        if (!fin && a.pingBetween) ws.ping('between');
      });
      break;
    case 'big':
      ws.send(Buffer.alloc(a.size, 0x61), { binary: !!a.binary });
      break;
    case 'ping':
      ws.ping(a.data || '');
      break;
    case 'raw':
      // end sends FIN after the bytes; destroying could reset the connection instead.
      if (a.end) ws._socket.end(Buffer.from(a.hex, 'hex'));
      else ws._socket.write(Buffer.from(a.hex, 'hex'));
      break;
    case 'close':
      ws.close(a.code || 1000, a.reason || '');
      break;
    case 'terminate':
      ws.terminate();
      break;
    case 'pause':
      ws._socket.pause();
      break;
    default:
      throw new Error(`unknown op ${a.op}`);
  }
}

function body(req) {
  return new Promise((resolve) => {
    let text = '';
    req.on('data', (c) => { text += c; });
    req.on('end', () => resolve(text ? JSON.parse(text) : {}));
  });
}

function reply(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

let info = {};
let caPem = '';

async function onRequest(req, res) {
  try {
    const url = new URL(req.url, 'http://peer');
    const parts = url.pathname.split('/').filter(Boolean);
    if (parts[0] !== 'ctl') return reply(res, 404, { error: 'not found' });
    if (parts[1] === 'info') return reply(res, 200, { ...info, ca: caPem, proxyLog });
    if (parts[1] === 'new' && req.method === 'POST') return reply(res, 200, { id: newSession(await body(req)).id });
    const s = sessions.get(parts[1]);
    if (!s) return reply(res, 404, { error: 'no such session' });
    if (parts[2] === 'events') {
      const from = Number(url.searchParams.get('from') || 0);
      const wait = Math.min(Number(url.searchParams.get('wait') || 0), 30000);
      if (s.events.length <= from && wait > 0) {
        await new Promise((resolve) => {
          const t = setTimeout(resolve, wait);
          s.waiters.push(() => { clearTimeout(t); resolve(); });
        });
      }
      return reply(res, 200, s.events.slice(from));
    }
    if (parts[2] === 'do' && req.method === 'POST') {
      act(s, await body(req));
      return reply(res, 200, {});
    }
    return reply(res, 404, { error: 'not found' });
  } catch (e) {
    return reply(res, 500, { error: String(e && e.message) });
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// A port that is free on loopback a moment ago: only a candidate for a program that
// cannot listen on port 0, since another process may take it first.
function candidatePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The inodes of the sockets that process pid ('self' for this one) holds open.
function socketInodes(pid) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch (e) { /* gone */ }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch (e) { /* closed meanwhile */ }
  }
  return inodes;
}

// The TCP port on which process pid itself listens, read from /proc (a port some other
// process holds never counts); 0 while it listens on none. Sockets this process holds too
// do not count: a child inherits those its parent did not mark close-on-exec.
function listeningPort(pid) {
  const inodes = socketInodes(pid);
  for (const mine of socketInodes('self')) inodes.delete(mine);
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch (e) { /* gone */ }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === '0A' && inodes.has(f[9])) return parseInt(f[1].split(':')[1], 16); // 0A: listening
    }
  }
  return 0;
}

// The port the child listens on, once it does; 0 when it exits or 10 s pass first.
async function childPort(child) {
  const deadline = Date.now() + 10000;
  while (child.exitCode === null && child.signalCode === null && Date.now() < deadline) {
    const port = listeningPort(child.pid);
    if (port) return port;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return 0;
}

function onPath(tool) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir, tool);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) { /* next */ }
  }
  return null;
}

const children = [];

function spawnLogged(cmd, args) {
  const child = childProcess.spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const keep = (c) => { proxyLog += c.toString('utf8'); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.on('error', () => {});
  children.push(child);
  return child;
}

function makeCertificates(dir) {
  const run = (args) => childProcess.execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-days', '2', '-subj', '/CN=Larkspire Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=localhost']);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext']);
  return {
    ca: fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ws-peer-'));
  const cleanup = () => {
    for (const c of children) c.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.on('exit', cleanup);
  process.on('SIGTERM', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));

  const plain = http.createServer(onRequest);
  plain.on('upgrade', onUpgrade);
  info.port = await listen(plain);

  info.tlsPort = null;
  if (onPath('openssl')) {
    const tls = makeCertificates(dir);
    caPem = tls.ca;
    const secure = https.createServer({ key: tls.key, cert: tls.cert }, onRequest);
    secure.on('upgrade', onUpgrade);
    secure.on('tlsClientError', () => {});
    info.tlsPort = await listen(secure);
  }

  info.httpProxy = null;
  const tinyproxy = onPath('tinyproxy');
  // tinyproxy refuses "Port 0": it gets a port that was free, and another one when that
  // was taken before it could bind it (it then exits).
  for (let attempt = 0; tinyproxy && attempt < 5 && !info.httpProxy; attempt++) {
    const port = await candidatePort();
    const conf = path.join(dir, 'tinyproxy.conf');
    fs.writeFileSync(conf, [
      `Port ${port}`, 'Listen 127.0.0.1', 'Timeout 60', 'Allow 127.0.0.1', 'MaxClients 50',
      'LogLevel Connect', `ConnectPort ${info.port}`,
      ...(info.tlsPort ? [`ConnectPort ${info.tlsPort}`] : []), '',
    ].join('\n'));
    const child = spawnLogged(tinyproxy, ['-d', '-c', conf]);
    if (await childPort(child) === port) info.httpProxy = port;
    else child.kill('SIGKILL');
  }

  info.socksProxy = null;
  const microsocks = onPath('microsocks');
  if (microsocks) {
    info.socksProxy = await childPort(spawnLogged(microsocks, ['-i', '127.0.0.1', '-p', '0'])) || null;
  }

  process.stdout.write(`${JSON.stringify(info)}\n`);
  if (!process.argv.includes('--serve')) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
}

main().catch((e) => {
  process.stderr.write(`ws_peer: ${e && e.stack}\n`);
  process.exit(1);
});
