'use strict';
// The update server's side: the files of a folder served read-only under /agent/ (the
// layout of the agent's self-update: latest.json, staging/latest.json, <version>/...),
// on a listener of its own, over HTTPS when given a certificate. A test changes what is
// published by writing into the folder; every request reads it afresh. A file F beside
// which F.redirect lies is answered with 302 Found to the location that file holds.

const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');

const PREFIX = '/agent/';

async function startUpdates({ dir, tls = null, log = false }) {
  const root = fs.realpathSync(dir);
  const server = (tls ? https : http).createServer(tls || {}, (req, res) => {
    const status = serve(root, req, res);
    if (log) process.stderr.write(`updates ${req.method} ${req.url} ${status}\n`);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const port = server.address().port;
  return {
    port,
    origin: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Answers one request; returns its status.
function serve(root, req, res) {
  const url = new URL(req.url, 'http://x');
  const rel = decodeURIComponent(url.pathname.startsWith(PREFIX) ? url.pathname.slice(PREFIX.length) : '');
  const file = path.resolve(root, rel);
  let status = 200;
  if (req.method !== 'GET' && req.method !== 'HEAD') status = 405;
  else if (!rel || rel.split('/').includes('..') || !file.startsWith(root + path.sep)) status = 404;
  else if (!fs.existsSync(file) || !fs.statSync(file).isFile()) status = 404;
  const redirect = `${file}.redirect`;
  if (status === 200 && fs.existsSync(redirect)) {
    res.writeHead(302, { Location: fs.readFileSync(redirect, 'utf8').trim(), 'Content-Length': 0 }).end();
    return 302;
  }
  if (status !== 200) {
    res.writeHead(status, { 'Content-Type': 'text/plain' }).end(`${status}\n`);
    return status;
  }
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
  res.end(req.method === 'HEAD' ? undefined : body);
  return status;
}

// Makes `server` a forward proxy for the update listener: every CONNECT, whatever host it
// names, is tunnelled to it. An agent built for another update host (the tests' builds
// name updates.larkspire.test) reaches this one with its proxy set to the service.
function tunnelTo(server, port) {
  server.on('connect', (req, socket, head) => {
    const upstream = net.connect(port, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const drop = () => { upstream.destroy(); socket.destroy(); };
    upstream.on('error', drop);
    socket.on('error', drop);
  });
}

module.exports = { startUpdates, tunnelTo };
