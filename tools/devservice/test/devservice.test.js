'use strict';
// The devservice as the agent and the tests see it: device flow to a registered
// computer, hello, jobs and their states, refused handshakes, token rotation and
// the download knobs.

const assert = require('assert/strict');
const crypto = require('crypto');
const http = require('http');
const { test } = require('node:test');
const { startDevservice, connect } = require('../harness');

const CLIENT = 'larkspire-agent';
const GRANT = 'urn:ietf:params:oauth:grant-type:device_code';
const b64 = (s) => Buffer.from(s).toString('base64');

const printer = (osName) => ({
  osName, description: '', isDefault: false, state: 'online', stateDetail: '',
  capabilities: { papers: {}, bins: [], dpis: [], duplex: false, color: false, collate: false, copies: 1, extent: null, medias: [], nup: [1], printrate: null, supports_custom_paper_size: false },
});

async function withService(t, args) {
  const ds = await startDevservice(args);
  t.after(() => ds.stop());
  return ds;
}

async function newComputer(ds) {
  const { status, body } = await ds.call('POST', '/control/computers', { hostname: 'h' });
  assert.equal(status, 200);
  return body;
}

async function connectedAgent(ds, token, hello) {
  const { status, agent } = await connect(ds.origin, token);
  assert.equal(status, 101);
  const ok = await agent.hello(hello);
  return { agent, ok };
}

test('device flow, registration, hello, a job and its states', { timeout: 15000 }, async (t) => {
  const ds = await withService(t);
  await ds.call('POST', '/control/config', { deviceInterval: 0, organizationName: 'Acme Print' });

  const code = await ds.call('POST', '/auth/device/code', { client_id: CLIENT });
  assert.equal(code.status, 200);
  assert.match(code.body.user_code, /^[A-Z]{4}-[A-Z]{4}$/);
  assert.equal(code.body.verification_uri, `${ds.origin}/device`);
  assert.equal(code.body.interval, 0);
  const poll = () => ds.call('POST', '/auth/device/token', { client_id: CLIENT, device_code: code.body.device_code, grant_type: GRANT });
  assert.equal((await poll()).body.error, 'authorization_pending');

  // People type codes in lower case and without the hyphen.
  const approved = await ds.call('POST', '/control/device/approve', { userCode: code.body.user_code.toLowerCase().replace('-', '') });
  assert.equal(approved.body.status, 'approved');
  const granted = await poll();
  assert.equal(granted.status, 200);
  const access = granted.body.access_token;
  assert.equal((await poll()).body.error, 'invalid_grant', 'a device code gives one access token');

  const info = { userCode: code.body.user_code, hostname: 'PC-1', os: 'windows', osVersion: '10.0.19045', arch: 'amd64', hardwareId: null, agentVersion: '0.3.3' };
  const register = (token, body = info) => ds.call('POST', '/agent/v1/register', body, token ? { Authorization: `Bearer ${token}` } : {});
  assert.deepEqual((await register('')).body.error.code, 'unauthorized');
  assert.equal((await register(access, { ...info, userCode: 'ZZZZ-ZZZZ' })).status, 400);
  const reg = await register(access);
  assert.equal(reg.status, 201);
  assert.deepEqual(Object.keys(reg.body), ['computerId', 'agentToken', 'organizationId', 'organizationName']);
  assert.equal(reg.body.organizationName, 'Acme Print');
  assert.match(reg.body.agentToken, /^[0-9a-f]{48}$/);
  assert.equal((await register(access)).status, 401, 'an access token registers once');

  const { agent, ok } = await connectedAgent(ds, reg.body.agentToken, {
    printers: [printer('Office')],
    jobs: [{ jobId: 'earlier', state: 'done' }],
  });
  assert.deepEqual(Object.keys(ok.d), ['computerId', 'organizationName', 'serverTime', 'heartbeatSeconds']);
  assert.equal(ok.d.computerId, reg.body.computerId);
  assert.equal(ok.d.organizationName, 'Acme Print');
  assert.equal(ok.d.heartbeatSeconds, 15);

  const doc = 'raw printer bytes\n';
  const job = await ds.call('POST', '/v1/jobs', { printer: 'Office', document: b64(doc), contentType: 'raw', options: { copies: 2 }, qty: 2 });
  assert.equal(job.status, 201, JSON.stringify(job.body));
  const dispatch = await agent.next('job.dispatch');
  assert.deepEqual(Object.keys(dispatch.d), ['jobId', 'printerOsName', 'title', 'contentType', 'url', 'sha256', 'size', 'options', 'qty']);
  assert.deepEqual(dispatch.d, {
    jobId: job.body.jobId, printerOsName: 'Office', title: 'document', contentType: 'raw', url: job.body.url,
    sha256: crypto.createHash('sha256').update(doc).digest('hex'), size: doc.length, options: { copies: 2 }, qty: 2,
  });
  assert.match(dispatch.d.url, new RegExp(`^${ds.origin}/documents/[0-9a-f]{32}$`));
  const download = await fetch(dispatch.d.url);
  assert.equal(download.status, 200);
  assert.equal(download.headers.get('content-length'), String(doc.length));
  assert.equal(await download.text(), doc);

  const jobId = dispatch.d.jobId;
  agent.send('job.ack', { jobId });
  agent.send('job.state', { jobId, state: 'printing', osJobId: 7 });
  agent.send('job.state', { jobId, state: 'done' });
  agent.send('job.state', { jobId, state: 'done' }); // a repeat is counted, not recorded again
  const seen = await ds.call('GET', `/v1/jobs/${jobId}?until=done&wait=5000`);
  const done = await ds.call('GET', `/control/frames?computerId=${reg.body.computerId}&dir=in&from=0&count=5&wait=5000`);
  assert.deepEqual(seen.body.states.map((s) => [s.state, s.osJobId, s.count]), [['received', 0, 1], ['printing', 7, 1], ['done', 0, 2]]);
  assert.equal(seen.body.downloads, 1);
  assert.deepEqual(done.body.frames.map((f) => [f.conn, f.t]), [[1, 'hello'], [1, 'job.ack'], [1, 'job.state'], [1, 'job.state'], [1, 'job.state']]);

  const computer = await ds.call('GET', `/control/computers/${reg.body.computerId}`);
  assert.equal(computer.body.connected, true);
  assert.deepEqual(computer.body.printers.map((p) => p.osName), ['Office']);
  assert.deepEqual(computer.body.jobs.earlier.map((s) => [s.state, s.via]), [['done', 'hello']]);
  agent.ws.close();
});

test('device flow refusals', { timeout: 15000 }, async (t) => {
  const ds = await withService(t);
  assert.equal((await ds.call('POST', '/auth/device/code', { client_id: 'other' })).body.error, 'invalid_client');

  const start = async (interval) => {
    await ds.call('POST', '/control/config', { deviceInterval: interval });
    const { body } = await ds.call('POST', '/auth/device/code', { client_id: CLIENT });
    return {
      ...body,
      poll: async () => (await ds.call('POST', '/auth/device/token', { client_id: CLIENT, device_code: body.device_code, grant_type: GRANT })).body,
    };
  };
  const cases = [
    // Polled before one interval has passed: slow_down, and the interval grows by 5 s.
    { name: 'too fast', interval: 1, act: async () => {}, error: 'slow_down', after: { interval: 6 } },
    { name: 'denied', interval: 0, act: (c) => ds.call('POST', '/control/device/deny', { userCode: c.user_code }), error: 'access_denied' },
    { name: 'expired', interval: 0, act: (c) => ds.call('POST', '/control/device/set', { userCode: c.user_code, expiresIn: 0 }), error: 'expired_token' },
  ];
  for (const c of cases) {
    const code = await start(c.interval);
    await c.act(code);
    assert.equal((await code.poll()).error, c.error, c.name);
    if (c.after) {
      const listed = (await ds.call('GET', '/control/device')).body.codes.find((x) => x.userCode === code.user_code);
      assert.equal(listed.interval, c.after.interval, c.name);
    }
  }

  // The approval page: a person types the code and presses Approve.
  const code = await start(0);
  const pageHTML = await (await fetch(`${ds.origin}/device?user_code=${code.user_code}`)).text();
  assert.match(pageHTML, new RegExp(`value="${code.user_code}"`));
  const form = await fetch(`${ds.origin}/device`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ user_code: code.user_code, action: 'approve' }),
  });
  assert.equal(form.status, 200);
  assert.match(await form.text(), /Approved/);
  assert.ok((await code.poll()).access_token);
});

test('handshakes: 401 for unknown and revoked tokens, scripted failures, token rotation', { timeout: 15000 }, async (t) => {
  const ds = await withService(t);
  const a = await newComputer(ds);

  assert.equal((await connect(ds.origin, 'f'.repeat(48))).status, 401);
  await ds.call('POST', '/control/fail', { path: '/agent/v1', status: 503, count: 1 });
  assert.equal((await connect(ds.origin, a.agentToken)).status, 503);

  const { agent } = await connectedAgent(ds, a.agentToken);
  const rotated = await ds.call('POST', `/control/computers/${a.computerId}/token-rotate`, {});
  const rotate = await agent.next('token.rotate');
  assert.deepEqual(rotate.d, { tokenId: rotated.body.tokenId, token: rotated.body.token });

  // Until token.rotated the old token still connects; the new connection
  // replaces the old one, which is kicked.
  const second = await connectedAgent(ds, a.agentToken);
  assert.deepEqual((await agent.next('kick')).d, { reason: 'replaced by a new connection' });
  second.agent.send('token.rotated', { tokenId: rotated.body.tokenId });
  await ds.call('GET', `/control/frames?t=token.rotated&wait=5000`);
  assert.equal((await connect(ds.origin, a.agentToken)).status, 401);
  const third = await connectedAgent(ds, rotated.body.token);

  await ds.call('POST', `/control/computers/${a.computerId}/revoke`, {});
  assert.equal((await connect(ds.origin, rotated.body.token)).status, 401);
  await ds.call('POST', `/control/computers/${a.computerId}/drop`, {});
  await third.agent.closed;

  const attempts = (await ds.call('GET', `/control/connections?computerId=${a.computerId}`)).body.connections;
  assert.deepEqual(attempts.map((c) => [c.status, c.closedBy ?? null]), [[503, null], [101, 'kick'], [101, 'kick'], [401, null], [101, 'drop'], [401, null]]);
});

test('jobs wait for hello, are dispatched again while unreported, and documents misbehave on request', { timeout: 15000 }, async (t) => {
  const ds = await withService(t);
  const a = await newComputer(ds);
  const submit = async (serve, extra = {}) => {
    const { status, body } = await ds.call('POST', '/v1/jobs', { printer: 'P', document: b64('%PDF-1.4 body'), serve, ...extra });
    assert.equal(status, 201, JSON.stringify(body));
    return body;
  };
  const queued = await submit({});
  assert.equal(queued.status, 'queued');
  assert.equal(queued.contentType, 'pdf');

  const first = await connectedAgent(ds, a.agentToken);
  assert.equal((await first.agent.next('job.dispatch')).d.jobId, queued.jobId);
  await ds.call('POST', `/control/computers/${a.computerId}/drop`, {});
  await first.agent.closed;
  const { agent } = await connectedAgent(ds, a.agentToken);
  const again = await agent.next('job.dispatch');
  assert.equal(again.d.jobId, queued.jobId, 'no state reported yet, so dispatched again');

  // A repeat on request is the same dispatch, even for a job that has its state.
  agent.send('job.state', { jobId: queued.jobId, state: 'done' });
  await ds.call('GET', `/v1/jobs/${queued.jobId}?until=done&wait=5000`);
  const repeat = (command, body) => ds.call('POST', `/control/computers/${a.computerId}/${command}`, body);
  assert.equal((await repeat('job-dispatch', { jobId: queued.jobId })).body.job.dispatches, 3);
  assert.deepEqual((await agent.next('job.dispatch')).d, again.d);
  assert.equal((await repeat('job-dispatch', { jobId: 'no-such-job' })).status, 404);

  const knobs = [
    { serve: { wrongDigest: true }, check: async (job, d) => assert.notEqual(d.sha256, job.sha256) },
    { serve: { size: 5 }, check: async (job, d) => assert.equal(d.size, 5) },
    { serve: { status: 404 }, check: async (job) => assert.equal((await fetch(job.url)).status, 404) },
    {
      serve: { noContentLength: true },
      check: async (job) => {
        const res = await fetch(job.url);
        assert.equal(res.headers.get('content-length'), null);
        assert.equal(res.headers.get('transfer-encoding'), 'chunked');
        assert.equal(await res.text(), '%PDF-1.4 body');
      },
    },
    { serve: { dropAfter: 4 }, check: async (job) => assert.deepEqual(await rawGet(job.url), { length: '13', got: 4, error: true }) },
    { serve: { contentLength: 100 }, check: async (job) => assert.deepEqual(await rawGet(job.url), { length: '100', got: 13, error: true }) },
  ];
  for (const k of knobs) {
    const job = await submit(k.serve);
    const d = (await agent.next('job.dispatch')).d;
    assert.equal(d.jobId, job.jobId);
    await k.check(job, d);
  }
  assert.equal((await fetch(queued.url, { method: 'POST' })).status, 405);
  assert.equal((await ds.call('POST', '/v1/jobs', { printer: 'P', document: b64('x'), options: { fitToPage: true } })).status, 400);
  assert.equal((await ds.call('POST', '/v1/jobs', { printer: 'P', documentPath: '/etc/passwd' })).status, 400);
});

// GET with Node's http client, which reports what arrived before a broken body.
function rawGet(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      let got = 0;
      const done = (error) => resolve({ length: res.headers['content-length'], got, error });
      res.on('data', (chunk) => (got += chunk.length));
      res.on('end', () => done(false));
      res.on('error', () => done(true));
      res.on('aborted', () => done(true));
    });
  });
}

test('commands to a connected agent', { timeout: 15000 }, async (t) => {
  const ds = await withService(t);
  const a = await newComputer(ds);
  const settings = [{ osName: 'P', enabled: true, displayName: 'Front desk', defaultOptions: {}, customPapers: null, remarks: null }];
  // Stored while disconnected, then sent after every hello.ok.
  assert.deepEqual((await ds.call('POST', `/control/computers/${a.computerId}/printer-config`, { printers: settings })).body, { sent: false });
  const { agent } = await connectedAgent(ds, a.agentToken);
  assert.deepEqual((await agent.next('printer.config')).d, { printers: settings });

  const command = (name, body) => ds.call('POST', `/control/computers/${a.computerId}/${name}`, body);
  const sent = [
    ['agent-update', { version: '1.2.3', manifestUrl: 'http://127.0.0.1:1/m.json' }, 'agent.update', { version: '1.2.3', manifestUrl: 'http://127.0.0.1:1/m.json', force: false }],
    ['job-cancel', { jobId: 'j-1' }, 'job.cancel', { jobId: 'j-1' }],
    ['send', { t: 'something.new', d: { x: 1 } }, 'something.new', { x: 1 }],
  ];
  for (const [name, body, t, d] of sent) {
    assert.equal((await command(name, body)).status, 200, name);
    assert.deepEqual((await agent.next(t)).d, d, name);
  }

  // A local change comes back as the complete set.
  agent.send('printer.update', { osName: 'P', remarks: 'by the door' });
  assert.deepEqual((await agent.next('printer.config')).d.printers, [{ ...settings[0], remarks: 'by the door' }]);

  // Stalled: a protocol ping gets no pong; frames are still answered.
  const pongs = [];
  agent.ws.on('pong', (data) => pongs.push(data.toString()));
  await command('stall', { stalled: true });
  agent.ws.ping('one');
  agent.send('printer.update', { osName: 'P', enabled: false });
  await agent.next('printer.config');
  await command('stall', { stalled: false });
  agent.ws.ping('two');
  agent.send('printer.update', { osName: 'P', enabled: true });
  await agent.next('printer.config');
  assert.deepEqual(pongs, ['two']);

  for (const [body, d] of [[{ reason: 'maintenance' }, { reason: 'maintenance' }], [{}, {}], [{ noPayload: true }, undefined]]) {
    const conn = await connectedAgent(ds, a.agentToken);
    await command('kick', body);
    const kick = await conn.agent.next('kick');
    assert.deepEqual(kick.d, d);
    await conn.agent.closed;
  }
  // The service records the close a moment after the client has seen it.
  const connected = async () => (await ds.call('GET', `/control/computers/${a.computerId}`)).body.connected;
  for (let i = 0; i < 250 && (await connected()); i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal((await command('kick', {})).body.error.code, 'not_connected');
});

test('the update layout: files of a folder under /agent/, also through a CONNECT tunnel', { timeout: 15000 }, async (t) => {
  const fs = require('fs');
  const os = require('os');
  const path = require('path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-updates-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, '1.2.3'));
  fs.writeFileSync(path.join(dir, 'latest.json'), '{"version":"1.2.3"}');
  fs.writeFileSync(path.join(dir, '1.2.3', 'agent'), 'binary');
  fs.writeFileSync(path.join(os.tmpdir(), 'outside-updates'), 'secret');
  const ds = await withService(t, ['--updates', dir]);
  assert.match(ds.updatesOrigin, /^http:\/\/127\.0\.0\.1:\d+$/);

  const get = async (p) => {
    const res = await fetch(ds.updatesOrigin + p);
    return [res.status, await res.text()];
  };
  assert.deepEqual(await get('/agent/latest.json'), [200, '{"version":"1.2.3"}']);
  assert.deepEqual(await get('/agent/1.2.3/agent'), [200, 'binary']);
  assert.equal((await get('/agent/1.2.3/missing'))[0], 404);
  assert.equal((await get('/agent/1.2.3/%2e%2e/%2e%2e/outside-updates'))[0], 404);
  assert.equal((await get('/latest.json'))[0], 404);
  // A file with a ".redirect" beside it is a redirect to the location written there.
  fs.writeFileSync(path.join(dir, 'latest.json.redirect'), 'http://elsewhere.test/agent/latest.json\n');
  const moved = await fetch(`${ds.updatesOrigin}/agent/latest.json`, { redirect: 'manual' });
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.get('location'), 'http://elsewhere.test/agent/latest.json');
  fs.rmSync(path.join(dir, 'latest.json.redirect'));

  // Whatever host a CONNECT names, it reaches the update listener.
  const port = new URL(ds.origin).port;
  const socket = await new Promise((resolve, reject) => {
    http.request({ host: '127.0.0.1', port, method: 'CONNECT', path: 'updates.larkspire.test:443' })
      .on('connect', (res, sock) => (res.statusCode === 200 ? resolve(sock) : reject(new Error(res.statusCode))))
      .on('error', reject)
      .end();
  });
  const body = await new Promise((resolve, reject) => {
    http.get({ createConnection: () => socket, path: '/agent/latest.json', headers: { Host: 'updates.larkspire.test' } }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
  assert.equal(body, '{"version":"1.2.3"}');
});
