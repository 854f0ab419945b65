'use strict';
// For tests written in Node (this folder's own and end-to-end suites): run the
// devservice as a child process, call its APIs, and play a minimal agent on its
// WebSocket.

const { spawn } = require('child_process');
const { once } = require('events');
const path = require('path');
const readline = require('readline');
const WebSocket = require('ws');

async function startDevservice(args = []) {
  const child = spawn(process.execPath, [path.join(__dirname, 'devservice.js'), '--port', '0', '--exit-on-eof', ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`devservice exited with ${code} before it was ready`)));
  });
  const { origin, updatesOrigin } = JSON.parse(line);
  return {
    origin,
    updatesOrigin,
    call: (method, p, body, headers = {}) => call(origin + p, method, body, headers),
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

// A JSON request; answers {status, headers, body} with body parsed when JSON.
// Each request has a connection of its own: a test that blocks its event loop (a
// synchronous child process) for longer than the service's keep-alive time would
// otherwise send its next request on a pooled connection that the service has already
// closed, and fetch fails with "other side closed".
async function call(url, method, body, headers = {}) {
  const res = await fetch(url, {
    method,
    headers: { Connection: 'close', ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed = text;
  if ((res.headers.get('content-type') || '').startsWith('application/json')) parsed = JSON.parse(text);
  return { status: res.status, headers: res.headers, body: parsed };
}

// Opens the agent socket with a token. Resolves {status: 101, agent} on success
// and {status} when the handshake is refused.
function connect(origin, token) {
  const ws = new WebSocket(`${origin.replace(/^http/, 'ws')}/agent/v1`, { headers: { Authorization: `Bearer ${token}` } });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({ status: 101, agent: new Agent(ws) }));
    ws.once('unexpected-response', (req, res) => {
      resolve({ status: res.statusCode });
      req.destroy();
    });
    ws.on('error', reject); // stays: a settled promise ignores later errors
  });
}

class Agent {
  constructor(ws) {
    this.ws = ws;
    this.frames = [];
    this.waiting = [];
    this.closed = once(ws, 'close');
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString());
      } catch {
        frame = { t: null, raw: data.toString() };
      }
      this.frames.push(frame);
      this.waiting = this.waiting.filter((w) => !w());
    });
  }

  send(t, d) {
    this.ws.send(JSON.stringify({ t, id: `test-${Math.random()}`, d }));
  }

  // The first received frame of type t not taken before.
  next(t) {
    return new Promise((resolve) => {
      const take = () => {
        const i = this.frames.findIndex((f) => f.t === t);
        if (i < 0) return false;
        resolve(this.frames.splice(i, 1)[0]);
        return true;
      };
      if (!take()) this.waiting.push(take);
    });
  }

  // Sends hello and returns the hello.ok frame.
  async hello({ printers = [], jobs = [] } = {}) {
    this.send('hello', {
      protocol: 1, agentVersion: '0.0.1-test', os: 'linux', osVersion: '6.1', arch: 'amd64',
      hostname: 'test-host', hardwareId: null, printers, jobs,
    });
    return this.next('hello.ok');
  }
}

module.exports = { startDevservice, call, connect, Agent };
