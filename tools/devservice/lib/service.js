'use strict';
// The devservice's state and HTTP server: one loopback listener serving the
// sign-in endpoints, the agent WebSocket, the customer API, job documents and the
// control API. Everything lives in memory for the life of the process.

const crypto = require('crypto');
const http = require('http');
const https = require('https');
const { HttpError, randomHex, sendError, notFound } = require('./http');

const DEFAULT_CONFIG = {
  organizationId: 'org-dev',
  organizationName: 'Larkspire Dev',
  heartbeatSeconds: 15,
  // Device codes take these when they are issued; /control/device/set changes one code.
  deviceInterval: 5,
  deviceExpiresIn: 900,
  // On each hello, dispatch again the jobs the agent has never reported a state for
  // (an agent killed mid-download forgets them).
  redispatch: true,
  // Answer printer.update with the complete printer.config, which the agent
  // waits for before its local page shows the change.
  answerPrinterUpdate: true,
};

const MAX_WAIT_MS = 60000;

class Service {
  constructor({ log = false } = {}) {
    this.config = { ...DEFAULT_CONFIG };
    this.logEnabled = log;
    this.origin = ''; // "http://127.0.0.1:PORT", known once listening
    this.documentsDir = null;
    this.deviceCodes = new Map(); // device_code -> code record
    this.accessTokens = new Map(); // access token -> {userCode, expiresAt, used}
    this.computers = new Map(); // computerId -> computer record
    this.tokens = new Map(); // agent token -> {tokenId, computerId, issuedAt, revokedAt}
    this.jobs = new Map(); // jobId -> job record
    this.documents = new Map(); // 32-hex document key -> jobId
    this.frames = []; // every frame in and out, in order; seq is the index
    this.connections = []; // every WebSocket handshake attempt; seq is the index
    this.failures = new Map(); // path -> scripted answers still to give
    this.connSeq = 0;
    this.waiters = new Set();
    this.routes = [];
  }

  trace(...parts) {
    if (!this.logEnabled) return;
    const time = new Date().toISOString().slice(11, 23);
    process.stderr.write(`${time} ${parts.join(' ')}\n`);
  }

  // Wakes every long-poll whose condition may now hold.
  notify() {
    for (const w of this.waiters) {
      if (w.pred()) {
        this.waiters.delete(w);
        clearTimeout(w.timer);
        w.resolve(true);
      }
    }
  }

  // Resolves true once pred() holds, false after ms (capped at a minute).
  waitFor(pred, ms) {
    if (pred()) return Promise.resolve(true);
    if (!(ms > 0)) return Promise.resolve(false);
    return new Promise((resolve) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        resolve(false);
      }, Math.min(ms, MAX_WAIT_MS));
      this.waiters.add(w);
    });
  }

  // --- computers and agent tokens

  createComputer(facts) {
    const computer = {
      computerId: crypto.randomUUID(),
      organizationId: this.config.organizationId,
      organizationName: this.config.organizationName,
      registeredAt: new Date().toISOString(),
      facts, // from the registration, then from each hello
      printers: new Map(), // osName -> PrinterInfo as last reported
      settings: null, // osName -> PrinterSetting, null until the service has some
      jobStates: new Map(), // jobId -> [{state, message, osJobId, time, via, conn, count}]
      conn: null, // the live connection, if any
      connections: 0,
      rotation: null, // {tokenId, oldTokens} while a token.rotate awaits token.rotated
    };
    this.computers.set(computer.computerId, computer);
    return computer;
  }

  issueToken(computer) {
    const token = randomHex(24);
    const record = {
      tokenId: `tok-${randomHex(8)}`,
      computerId: computer.computerId,
      issuedAt: new Date().toISOString(),
      revokedAt: null,
    };
    this.tokens.set(token, record);
    return { token, ...record };
  }

  tokensOf(computerId) {
    return [...this.tokens].filter(([, r]) => r.computerId === computerId);
  }

  revokeTokens(tokens) {
    const now = new Date().toISOString();
    for (const token of tokens) {
      const r = this.tokens.get(token);
      if (r && !r.revokedAt) r.revokedAt = now;
    }
  }

  computer(id) {
    const c = this.computers.get(id);
    if (!c) throw notFound(`no computer ${JSON.stringify(id)}`);
    return c;
  }

  // The computer's connection once its hello is done, else null.
  ready(computer) {
    const conn = computer.conn;
    return conn && conn.helloDone ? conn : null;
  }

  // Records a job state the agent reported; a repeat of a (job, state) pair is
  // counted, not recorded again.
  learnState(computer, conn, via, jobId, state, message, osJobId) {
    let list = computer.jobStates.get(jobId);
    if (!list) computer.jobStates.set(jobId, (list = []));
    const seen = list.find((s) => s.state === state);
    if (seen) {
      seen.count++;
    } else {
      list.push({
        state,
        message: message || '',
        osJobId: osJobId || 0,
        time: new Date().toISOString(),
        via,
        conn: conn.n,
        count: 1,
      });
    }
    this.notify();
  }

  // --- frames and connection attempts

  recordFrame(entry) {
    const rec = { seq: this.frames.length, time: new Date().toISOString(), ...entry };
    this.frames.push(rec);
    const arrow = rec.dir === 'in' ? '<-' : '->';
    let shown = `${rec.t} ${JSON.stringify(rec.d ?? null)}`;
    if (rec.t === null) shown = `${rec.error ? `unreadable (${rec.error})` : 'raw'} ${JSON.stringify(rec.raw)}`;
    this.trace(`conn ${rec.conn} ${arrow}`, shown.length > 400 ? shown.slice(0, 400) + '...' : shown);
    this.notify();
    return rec;
  }

  recordAttempt(entry) {
    const rec = { seq: this.connections.length, time: new Date().toISOString(), ...entry };
    this.connections.push(rec);
    this.notify();
    return rec;
  }

  // Writes one frame to a connection and records it.
  send(conn, t, d, { raw, binary = false } = {}) {
    const frame = { t, id: crypto.randomUUID() };
    if (d !== undefined) frame.d = d;
    const text = raw !== undefined ? raw : JSON.stringify(frame);
    const rec = this.recordFrame({
      computerId: conn.computerId,
      conn: conn.n,
      dir: 'out',
      ...(raw !== undefined ? { t: null, raw } : frame),
    });
    conn.ws.send(binary ? Buffer.from(text) : text);
    return rec;
  }

  takeFailure(path) {
    const queue = this.failures.get(path);
    if (!queue || queue.length === 0) return null;
    const f = queue.shift();
    if (queue.length === 0) this.failures.delete(path);
    return f;
  }

  // --- HTTP

  route(method, pattern, handler) {
    this.routes.push({ method, pattern, handler });
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://devservice');
    const started = Date.now();
    res.on('finish', () => this.trace(req.method, url.pathname, res.statusCode, `${Date.now() - started}ms`));
    try {
      const failure = this.takeFailure(url.pathname);
      if (failure) {
        this.trace('scripted failure for', url.pathname);
        res.writeHead(failure.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(failure.body) + '\n');
        return;
      }
      if (url.pathname.startsWith('/control/') && !isLoopback(req.socket.remoteAddress)) {
        throw new HttpError(403, 'forbidden', 'the control API answers loopback clients only');
      }
      let pathMatched = false;
      for (const r of this.routes) {
        const m = r.pattern.exec(url.pathname);
        if (!m) continue;
        pathMatched = true;
        if (r.method !== req.method) continue;
        await r.handler(req, res, m.slice(1).map(decodeURIComponent), url);
        return;
      }
      if (pathMatched) throw new HttpError(405, 'method_not_allowed', `${req.method} is not allowed here`);
      throw notFound(`no route for ${url.pathname}`);
    } catch (err) {
      sendError(res, err);
    }
  }
}

function isLoopback(addr) {
  return addr === '::1' || /^(::ffff:)?127\./.test(addr || '');
}

// Creates and starts the service on 127.0.0.1:port (0 for a free port).
// tls: {cert, key} (PEM) to serve https and wss instead of http and ws;
// documentsDir: the only folder job documents may be read from by path;
// config: overrides of DEFAULT_CONFIG.
// updates: {dir, tls} to serve the update layout of dir on a listener of its own (see
// updates.js), which CONNECT requests to this one are tunnelled to.
async function startService({ port = 0, log = false, tls = null, documentsDir = null, config = {}, updates = null } = {}) {
  const svc = new Service({ log });
  svc.documentsDir = documentsDir;
  Object.assign(svc.config, config);
  require('./signin').install(svc);
  require('./jobs').install(svc);
  require('./control').install(svc);
  const sockets = require('./agentsocket');

  const onRequest = (req, res) => {
    // A service whose clock is off, for the agent's clock check.
    if (svc.config.dateOffsetSeconds) {
      res.setHeader('Date', new Date(Date.now() + svc.config.dateOffsetSeconds * 1000).toUTCString());
    }
    svc.handle(req, res);
  };
  const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
  const upgrades = sockets.install(svc, server);

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actual = server.address().port;
  svc.origin = `${tls ? 'https' : 'http'}://127.0.0.1:${actual}`;
  svc.port = actual;
  let updateServer = null;
  if (updates) {
    const { startUpdates, tunnelTo } = require('./updates');
    updateServer = await startUpdates({ ...updates, log });
    tunnelTo(server, updateServer.port);
    svc.updatesOrigin = updateServer.origin;
  }
  svc.close = async () => {
    for (const w of svc.waiters) {
      clearTimeout(w.timer);
      w.resolve(false);
    }
    svc.waiters.clear();
    upgrades.close();
    if (updateServer) await updateServer.close();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  };
  return svc;
}

module.exports = { startService };
