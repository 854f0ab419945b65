'use strict';
// The agent WebSocket "/agent/v1": the Bearer check at the handshake, hello then
// hello.ok, the per-computer record of printers and job states, and the frames
// and connection tricks the control API asks for (kick, drop, stall, ...).

const http = require('http');
const { WebSocketServer } = require('ws');
const { MiB, conflict, bearer } = require('./http');
const jobs = require('./jobs');

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const REPORTED_STATES = new Set(['printing', 'done', 'error']);

function install(svc, server) {
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: MiB, // frames are at most 1 MiB each way
    perMessageDeflate: false,
    autoPong: false, // pongs are answered here, so that a connection can be stalled
    handleProtocols: () => false, // never select a subprotocol
  });
  server.on('upgrade', (req, socket, head) => upgrade(svc, wss, req, socket, head));
  return {
    close() {
      for (const ws of wss.clients) ws.terminate();
      wss.close();
    },
  };
}

// Answers a handshake with a plain HTTP error; the connection is never upgraded.
function refuse(socket, status, body) {
  const text = JSON.stringify(body) + '\n';
  socket.end(
    `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\n` +
      'Connection: close\r\nContent-Type: application/json\r\n' +
      `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
  );
}

function upgrade(svc, wss, req, socket, head) {
  socket.on('error', (err) => svc.trace('handshake socket error:', err.message));
  const path = new URL(req.url, 'http://devservice').pathname;
  if (path !== '/agent/v1') {
    return refuse(socket, 404, { error: { code: 'not_found', message: `no WebSocket at ${path}` } });
  }
  const grant = svc.tokens.get(bearer(req));
  const attempt = svc.recordAttempt({
    computerId: grant ? grant.computerId : null,
    tokenId: grant ? grant.tokenId : null,
    status: 0,
    conn: null,
  });
  const scripted = svc.takeFailure(path);
  let refusal = null;
  if (scripted) {
    refusal = scripted;
  } else if (!grant || grant.revokedAt) {
    refusal = {
      status: 401,
      body: { error: { code: 'unauthorized', message: grant ? 'agent token revoked' : 'unknown agent token' } },
    };
  }
  if (refusal) {
    attempt.status = refusal.status;
    svc.trace(`handshake refused with ${refusal.status}`, grant ? `(computer ${grant.computerId})` : '');
    svc.notify();
    return refuse(socket, refusal.status, refusal.body);
  }
  wss.handleUpgrade(req, socket, head, (ws) => open(svc, ws, grant, attempt));
}

function open(svc, ws, grant, attempt) {
  const computer = svc.computers.get(grant.computerId);
  const conn = { n: ++svc.connSeq, computerId: computer.computerId, ws, helloDone: false, stalled: false, closing: null };
  Object.assign(attempt, { status: 101, conn: conn.n, closedAt: null, closeCode: null, closeReason: null, closedBy: null });
  computer.connections++;
  const old = computer.conn;
  computer.conn = conn;
  svc.trace(`conn ${conn.n} open for computer ${computer.computerId} (token ${grant.tokenId})`);
  if (old) kick(svc, old, { reason: 'replaced by a new connection' });

  ws.on('ping', (data) => {
    if (!conn.stalled) ws.pong(data);
  });
  ws.on('message', (data, isBinary) => {
    try {
      receive(svc, computer, conn, data.toString('utf8'), isBinary);
    } catch (err) {
      // A fault here must not take the service down in the middle of a test.
      process.stderr.write(`devservice: conn ${conn.n}: ${err.stack || err}\n`);
    }
  });
  ws.on('error', (err) => {
    conn.closing = conn.closing || `error: ${err.message}`;
    svc.trace(`conn ${conn.n} error: ${err.message}`);
  });
  ws.on('close', (code, reason) => {
    Object.assign(attempt, {
      closedAt: new Date().toISOString(),
      closeCode: code,
      closeReason: reason.toString(),
      closedBy: conn.closing || 'agent',
    });
    if (computer.conn === conn) computer.conn = null;
    svc.trace(`conn ${conn.n} closed (${code}, ${attempt.closedBy})`);
    svc.notify();
  });
  svc.notify();
}

function receive(svc, computer, conn, text, isBinary) {
  const base = { computerId: computer.computerId, conn: conn.n, dir: 'in', ...(isBinary ? { binary: true } : {}) };
  let frame = null;
  let error = 'not a frame (an object with a non-empty "t")';
  try {
    frame = JSON.parse(text);
  } catch (err) {
    error = `not JSON: ${err.message}`;
  }
  if (!isObject(frame) || typeof frame.t !== 'string' || frame.t === '') {
    svc.recordFrame({ ...base, t: null, error, raw: text.slice(0, 4096) });
    return;
  }
  const rec = svc.recordFrame({ ...base, t: frame.t, id: frame.id ?? null, d: frame.d });
  // Anything this service finds wrong with a frame is noted on its record for tests.
  const problem = (text) => {
    rec.problems = (rec.problems || []).concat(text);
    svc.trace(`conn ${conn.n} problem: ${text}`);
  };
  if (!conn.helloDone && frame.t !== 'hello') {
    problem('the first frame must be hello');
    kick(svc, conn, { reason: 'hello expected first' });
    return;
  }
  const handler = HANDLERS[frame.t];
  if (!handler) return; // "ping" and unknown types are only recorded
  let d = frame.d;
  if (!isObject(d)) {
    problem('"d" is not an object');
    d = {};
  }
  handler(svc, computer, conn, d, problem);
}

function listOf(d, key, problem) {
  if (Array.isArray(d[key])) return d[key];
  problem(`"${key}" is not a list`);
  return [];
}

function stringOf(d, key, problem) {
  if (typeof d[key] === 'string' && d[key] !== '') return d[key];
  problem(`"${key}" is missing or not a non-empty string`);
  return null;
}

const HANDLERS = {
  hello(svc, computer, conn, d, problem) {
    if (conn.helloDone) return problem('hello repeated on the same connection');
    if (d.protocol !== 1) problem(`protocol ${JSON.stringify(d.protocol)}, expected 1`);
    computer.printers = new Map();
    for (const p of listOf(d, 'printers', problem)) {
      if (isObject(p) && typeof p.osName === 'string') computer.printers.set(p.osName, p);
      else problem('a printer without "osName"');
    }
    for (const key of ['agentVersion', 'os', 'osVersion', 'arch', 'hostname', 'hardwareId']) {
      if (key in d) computer.facts[key] = d[key];
    }
    for (const j of listOf(d, 'jobs', problem)) {
      if (isObject(j) && typeof j.jobId === 'string' && typeof j.state === 'string') {
        svc.learnState(computer, conn, 'hello', j.jobId, j.state, j.message);
      } else {
        problem('a replayed job without "jobId" or "state"');
      }
    }
    conn.helloDone = true;
    computer.organizationId = svc.config.organizationId;
    computer.organizationName = svc.config.organizationName;
    svc.send(conn, 'hello.ok', {
      computerId: computer.computerId,
      organizationName: computer.organizationName,
      serverTime: new Date().toISOString(),
      heartbeatSeconds: svc.config.heartbeatSeconds,
    });
    // After a restart the agent knows no settings until the service sends them.
    if (computer.settings) svc.send(conn, 'printer.config', { printers: computer.settings });
    jobs.dispatchPending(svc, computer);
    svc.notify();
  },

  printers(svc, computer, conn, d, problem) {
    for (const p of listOf(d, 'upsert', problem)) {
      if (isObject(p) && typeof p.osName === 'string') computer.printers.set(p.osName, p);
      else problem('an upserted printer without "osName"');
    }
    for (const name of listOf(d, 'removed', problem)) computer.printers.delete(name);
    svc.notify();
  },

  'printer.update'(svc, computer, conn, d, problem) {
    const osName = stringOf(d, 'osName', problem);
    if (osName === null) return;
    const settings = computer.settings || [];
    let setting = settings.findLast((s) => s.osName === osName);
    if (!setting) {
      setting = { osName, enabled: true, displayName: null, defaultOptions: {}, customPapers: null, remarks: null };
      settings.push(setting);
    }
    for (const key of ['displayName', 'enabled', 'remarks', 'defaultOptions', 'customPapers']) {
      if (key in d) setting[key] = d[key];
    }
    computer.settings = settings;
    if (svc.config.answerPrinterUpdate) svc.send(conn, 'printer.config', { printers: settings });
    svc.notify();
  },

  'job.ack'(svc, computer, conn, d, problem) {
    const jobId = stringOf(d, 'jobId', problem);
    if (jobId !== null) svc.learnState(computer, conn, 'job.ack', jobId, 'received', '');
  },

  'job.state'(svc, computer, conn, d, problem) {
    const jobId = stringOf(d, 'jobId', problem);
    const state = stringOf(d, 'state', problem);
    if (jobId === null || state === null) return;
    if (!REPORTED_STATES.has(state)) problem(`state ${JSON.stringify(state)} is not printing, done or error`);
    svc.learnState(computer, conn, 'job.state', jobId, state, d.message, d.osJobId);
  },

  'token.rotated'(svc, computer, conn, d, problem) {
    const tokenId = stringOf(d, 'tokenId', problem);
    const rotation = computer.rotation;
    if (!rotation || rotation.tokenId !== tokenId) {
      return problem(`token.rotated for ${JSON.stringify(tokenId)}, which is not the pending rotation`);
    }
    svc.revokeTokens(rotation.oldTokens);
    computer.rotation = null;
    svc.trace(`computer ${computer.computerId} confirmed token ${tokenId}; older tokens revoked`);
    svc.notify();
  },
};

// --- commands for the control API

// The computer's open connection, by default only once hello is done.
function live(computer, { helloDone = true } = {}) {
  const conn = computer.conn;
  if (!conn || (helloDone && !conn.helloDone)) {
    throw conflict('not_connected', `computer ${computer.computerId} has no connection${helloDone ? ' past hello' : ''}`);
  }
  return conn;
}

// Sends kick and closes; without a reason key the payload is {} and with
// noPayload the frame has no "d" at all.
function kick(svc, conn, { reason, noPayload = false } = {}) {
  const d = noPayload ? undefined : reason === undefined ? {} : { reason };
  const rec = svc.send(conn, 'kick', d);
  conn.closing = 'kick';
  conn.ws.close(1000, 'kicked');
  return rec;
}

function drop(svc, conn) {
  conn.closing = 'drop';
  conn.ws.terminate(); // destroys the TCP connection: no close frame
}

// Issues a new token and sends token.rotate. The older tokens stay valid until
// the agent answers token.rotated, or are revoked now when immediate is set.
function rotateToken(svc, computer, { immediate = false } = {}) {
  const conn = live(computer);
  const oldTokens = svc.tokensOf(computer.computerId).filter(([, r]) => !r.revokedAt).map(([t]) => t);
  const issued = svc.issueToken(computer);
  computer.rotation = { tokenId: issued.tokenId, oldTokens };
  if (immediate) svc.revokeTokens(oldTokens);
  const frame = svc.send(conn, 'token.rotate', { tokenId: issued.tokenId, token: issued.token });
  return { tokenId: issued.tokenId, token: issued.token, frame };
}

module.exports = { install, live, kick, drop, rotateToken };
