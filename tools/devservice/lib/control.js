'use strict';
// The control API under /control/: what tests and the demo use to steer the
// service (settings, scripted failures, approvals, commands to a connected agent)
// and to read what it saw (computers, every frame, every handshake).

const { badRequest, readObject, sendJSON, check } = require('./http');
const signin = require('./signin');
const sockets = require('./agentsocket');
const jobs = require('./jobs');

const CONFIG_TYPES = {
  organizationId: 'string',
  organizationName: 'string',
  heartbeatSeconds: 'int',
  deviceInterval: 'int',
  deviceExpiresIn: 'int',
  redispatch: 'bool',
  answerPrinterUpdate: 'bool',
};

function computerView(svc, c, full) {
  const conn = c.conn;
  const view = {
    computerId: c.computerId,
    organizationId: c.organizationId,
    organizationName: c.organizationName,
    hostname: c.facts.hostname ?? '',
    registeredAt: c.registeredAt,
    connected: !!conn,
    helloDone: !!(conn && conn.helloDone),
    conn: conn ? conn.n : null,
    stalled: !!(conn && conn.stalled),
    connections: c.connections,
    printers: [...c.printers.keys()],
  };
  if (!full) return view;
  return {
    ...view,
    facts: c.facts,
    printers: [...c.printers.values()],
    settings: c.settings,
    jobs: Object.fromEntries(c.jobStates),
    tokens: svc.tokensOf(c.computerId).map(([, r]) => ({ tokenId: r.tokenId, issuedAt: r.issuedAt, revokedAt: r.revokedAt })),
    rotation: c.rotation ? { tokenId: c.rotation.tokenId } : null,
  };
}

// GET of a recorded list: items from seq "from" that match the other query
// parameters; with "wait" (ms) it waits until "count" (default 1) of them exist.
async function listSince(svc, list, url, filterKeys) {
  const q = url.searchParams;
  const from = Math.max(0, Number(q.get('from')) || 0);
  const count = Math.max(1, Number(q.get('count')) || 1);
  const filters = filterKeys.filter((k) => q.has(k)).map((k) => [k, q.get(k)]);
  const pick = () => list.slice(from).filter((item) => filters.every(([k, v]) => String(item[k]) === v));
  await svc.waitFor(() => pick().length >= count, Number(q.get('wait')) || 0);
  return { items: pick(), next: list.length };
}

const commands = {
  // {printers: [PrinterSetting...]}: stored as the computer's settings and sent
  // as is (also on every later hello); without a connection it is only stored.
  'printer-config'(svc, c, body) {
    if (!Array.isArray(body.printers)) throw badRequest('"printers" must be a list of printer settings');
    c.settings = body.printers;
    const conn = svc.ready(c);
    return conn ? { sent: true, frame: svc.send(conn, 'printer.config', { printers: c.settings }) } : { sent: false };
  },
  'token-rotate'(svc, c, body) {
    return sockets.rotateToken(svc, c, { immediate: check.bool(body, 'immediate', { dflt: false }) });
  },
  'job-dispatch'(svc, c, body) {
    return jobs.repeatDispatch(svc, c, check.string(body, 'jobId', { required: true }));
  },
  'job-cancel'(svc, c, body) {
    return jobs.cancelJob(svc, c, check.string(body, 'jobId', { required: true }));
  },
  'agent-update'(svc, c, body) {
    const d = {
      version: check.string(body, 'version', { required: true }),
      manifestUrl: check.string(body, 'manifestUrl', { required: true }),
      force: check.bool(body, 'force', { dflt: false }),
    };
    return { frame: svc.send(sockets.live(c), 'agent.update', d) };
  },
  kick(svc, c, body) {
    const reason = check.string(body, 'reason');
    return { frame: sockets.kick(svc, sockets.live(c), { reason, noPayload: check.bool(body, 'noPayload', { dflt: false }) }) };
  },
  drop(svc, c) {
    sockets.drop(svc, sockets.live(c));
    return { dropped: true };
  },
  // {stalled: true|false}: stop or resume answering the agent's protocol pings.
  stall(svc, c, body) {
    const conn = sockets.live(c);
    conn.stalled = check.bool(body, 'stalled', { dflt: true });
    return { stalled: conn.stalled };
  },
  // Revokes every token of the computer: the next handshake gets 401. The open
  // connection stays unless {drop: true}.
  revoke(svc, c, body) {
    svc.revokeTokens(svc.tokensOf(c.computerId).map(([t]) => t));
    c.rotation = null;
    if (check.bool(body, 'drop', { dflt: false }) && c.conn) sockets.drop(svc, c.conn);
    return computerView(svc, c, true);
  },
  // Any frame {t, d} (d omitted when absent), or {raw: "text"} sent verbatim;
  // {binary: true} sends it as a binary message. Works before hello too.
  send(svc, c, body) {
    const conn = sockets.live(c, { helloDone: false });
    const binary = check.bool(body, 'binary', { dflt: false });
    const raw = check.string(body, 'raw');
    if (raw !== undefined) return { frame: svc.send(conn, null, undefined, { raw, binary }) };
    return { frame: svc.send(conn, check.string(body, 't', { required: true }), body.d, { binary }) };
  },
};

function install(svc) {
  const post = (pattern, fn) =>
    svc.route('POST', pattern, async (req, res, params) => sendJSON(res, 200, await fn(await readObject(req), ...params)));

  svc.route('GET', /^\/control\/config$/, (req, res) => sendJSON(res, 200, svc.config));
  post(/^\/control\/config$/, (body) => {
    for (const [key, type] of Object.entries(CONFIG_TYPES)) {
      const value = check[type](body, key, type === 'int' ? { min: 0 } : { nonEmpty: false });
      if (value !== undefined) svc.config[key] = value;
    }
    const unknown = Object.keys(body).filter((k) => !(k in CONFIG_TYPES));
    if (unknown.length) throw badRequest(`unknown config keys: ${unknown.join(', ')}`);
    return svc.config;
  });

  // {path, status, count, body}: the next count requests to path (or handshakes
  // when path is "/agent/v1") are answered with status and body.
  post(/^\/control\/fail$/, (body) => {
    const path = check.string(body, 'path', { required: true });
    const status = check.int(body, 'status', { min: 100, max: 599 });
    if (status === undefined) throw badRequest('"status" is required');
    const count = check.int(body, 'count', { dflt: 1, min: 1, max: 1000 });
    const answer = { status, body: body.body ?? { error: { code: 'scripted', message: `scripted failure ${status}` } } };
    const queue = svc.failures.get(path) || [];
    for (let i = 0; i < count; i++) queue.push(answer);
    svc.failures.set(path, queue);
    return { path, pending: queue.length };
  });

  svc.route('GET', /^\/control\/device$/, (req, res) =>
    sendJSON(res, 200, { codes: [...svc.deviceCodes.values()].map(signin.codeView) }),
  );
  post(/^\/control\/device\/approve$/, (body) => signin.decide(svc, check.string(body, 'userCode', { required: true }), true));
  post(/^\/control\/device\/deny$/, (body) => signin.decide(svc, check.string(body, 'userCode', { required: true }), false));
  post(/^\/control\/device\/set$/, (body) =>
    signin.adjust(svc, check.string(body, 'userCode', { required: true }), {
      interval: check.int(body, 'interval', { min: 0 }),
      expiresIn: check.int(body, 'expiresIn', { min: 0 }),
    }),
  );

  svc.route('GET', /^\/control\/computers$/, (req, res) =>
    sendJSON(res, 200, { computers: [...svc.computers.values()].map((c) => computerView(svc, c, false)) }),
  );
  // Credentials without the device flow, for tests that start signed in.
  post(/^\/control\/computers$/, (body) => {
    const facts = { hostname: check.string(body, 'hostname', { dflt: 'test-host' }) };
    const computer = svc.createComputer(facts);
    const issued = svc.issueToken(computer);
    svc.notify();
    return {
      computerId: computer.computerId,
      agentToken: issued.token,
      tokenId: issued.tokenId,
      organizationId: computer.organizationId,
      organizationName: computer.organizationName,
    };
  });
  svc.route('GET', /^\/control\/computers\/([^/]+)$/, (req, res, [id]) => sendJSON(res, 200, computerView(svc, svc.computer(id), true)));
  post(/^\/control\/computers\/([^/]+)\/([a-z-]+)$/, (body, id, name) => {
    const command = Object.hasOwn(commands, name) ? commands[name] : null;
    if (!command) throw badRequest(`unknown command ${JSON.stringify(name)} (known: ${Object.keys(commands).join(', ')})`);
    return command(svc, svc.computer(id), body);
  });

  svc.route('GET', /^\/control\/frames$/, async (req, res, _, url) => {
    const { items, next } = await listSince(svc, svc.frames, url, ['computerId', 'conn', 'dir', 't']);
    sendJSON(res, 200, { frames: items, next });
  });
  svc.route('GET', /^\/control\/connections$/, async (req, res, _, url) => {
    const { items, next } = await listSince(svc, svc.connections, url, ['computerId', 'conn', 'status']);
    sendJSON(res, 200, { connections: items, next });
  });
}

module.exports = { install };
