'use strict';
// The local page against another user of the machine: the real agent, signed in and
// printing, while a local program sends what a browser never would. Through every attack
// a job still prints, the agent's resident memory stays within 8 MiB of its idle figure,
// and once the attack ends the page answers the administrator within a second.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const net = require('net');
const { execFile } = require('child_process');
const { promisify } = require('util');

const run = promisify(execFile);
const { skipReason, startStack, rawDocument, freePort, until } = require('./stack');

const MiB = 1024 * 1024;
const MEMORY_SLACK = 8 * MiB;
const ANSWER_AGAIN_MS = 1000;

const reason = skipReason();
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}


const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

// One request on a connection of its own; answers { status, headers, body }.
function request(port, { method = 'GET', path = '/api/status', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false, timeout: 10000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer in 10 s')));
    req.on('error', reject);
    req.end(body);
  });
}

// A connection that sends `bytes` and collects the answer until the server closes it.
function raw(port, bytes, { limitMs = 15000 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    const sock = net.connect(port, '127.0.0.1');
    const done = (how) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ how, text: Buffer.concat(chunks).toString('latin1') });
    };
    const timer = setTimeout(() => done('timeout'), limitMs);
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => done('reset'));
    sock.on('close', () => done('closed'));
    sock.on('connect', () => sock.write(bytes));
  });
}

const answers = (text) => (text.match(/HTTP\/1\.1 \d{3}/g) || []);

describe('the local page under attack from another local user', { skip: reason || false, timeout: 5 * 60 * 1000 }, () => {
  let stack;
  let port;
  let host;
  let admin; // { cookie, key }
  let idleRss;

  const adminHeaders = () => ({ Host: host, Cookie: admin.cookie, 'X-Larkspire-Session': admin.key });

  before(async () => {
    port = await freePort();
    host = `127.0.0.1:${port}`;
    // Freed memory goes straight back to the allocator, as in a build without
    // AddressSanitizer, whose quarantine would otherwise hold every freed buffer.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=1'].filter(Boolean).join(':');
    stack = await startStack({ config: { local_ui_port: port }, env: { ASAN_OPTIONS: asan } });

    // The administrator's session, as `open` and the browser make it.
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const { stdout } = await run(stack.binary, ['open', '--data-dir', stack.data], { env, timeout: 30000 });
    const link = new URL(stdout.trim().split('\n').at(-1));
    const opened = await request(port, { path: link.pathname + link.search, headers: { Host: host } });
    assert.equal(opened.status, 302);
    admin = {
      cookie: opened.headers['set-cookie'][0].split(';')[0],
      key: /^\/#s=([0-9a-f]{48})$/.exec(opened.headers.location)[1],
    };
    for (let i = 0; i < 20; ++i) assert.equal((await request(port, { headers: adminHeaders() })).status, 200);
    idleRss = rssOf(stack.agent.child.pid);
  });

  after(async () => {
    if (stack) await stack.stop();
  });

  async function printed(jobId) {
    const job = await stack.call('GET', `/v1/jobs/${jobId}?until=done,error&wait=60000`);
    assert.equal(job.state, 'done', JSON.stringify(job.states));
  }

  // Runs `attack` while a job prints and the agent's memory is sampled; then the
  // administrator must get an answer within a second.
  async function underAttack(t, label, attack) {
    const doc = rawDocument(label);
    const { jobId } = await stack.call('POST', '/v1/jobs', {
      computerId: stack.computerId, printer: 'Raw', document: doc.toString('base64'), contentType: 'raw', title: label,
    });
    const pid = stack.agent.child.pid;
    let peak = rssOf(pid);
    const sampler = setInterval(() => { peak = Math.max(peak, rssOf(pid)); }, 20);
    try {
      await attack();
    } finally {
      clearInterval(sampler);
    }
    peak = Math.max(peak, rssOf(pid));
    const start = Date.now();
    const res = await request(port, { headers: adminHeaders() });
    const took = Date.now() - start;
    assert.equal(res.status, 200, res.body);
    t.diagnostic(`${label}: resident memory peak ${((peak - idleRss) / MiB).toFixed(2)} MiB over idle ` +
      `(${(idleRss / MiB).toFixed(1)} MiB); the admin answered ${took} ms after`);
    assert.ok(took < ANSWER_AGAIN_MS, `the page answered the admin ${took} ms after the attack`);
    assert.ok(peak - idleRss <= MEMORY_SLACK,
      `resident memory rose by ${((peak - idleRss) / MiB).toFixed(1)} MiB (idle ${(idleRss / MiB).toFixed(1)} MiB)`);
    await printed(jobId);
  }

  it('refuses a request line and a header line that never end', async (t) => {
    await underAttack(t, 'endless lines', async () => {
      const tenMiB = Buffer.alloc(10 * MiB, 'a');
      const [line, header] = await Promise.all([
        raw(port, Buffer.concat([Buffer.from('GET /'), tenMiB])),
        raw(port, Buffer.concat([Buffer.from(`GET / HTTP/1.1\r\nHost: ${host}\r\nX-Long: `), tenMiB])),
      ]);
      // The agent answers and ends the connection; the answer itself may be lost to
      // the reset that ends a client still sending megabytes.
      assert.match(line.text, /^(HTTP\/1\.1 414 |$)/);
      assert.match(header.text, /^(HTTP\/1\.1 431 |$)/);
      assert.notEqual(line.how, 'timeout');
      assert.notEqual(header.how, 'timeout');
    });
  });

  it('refuses 10,000 headers', async (t) => {
    await underAttack(t, 'many headers', async () => {
      let head = `GET /api/status HTTP/1.1\r\nHost: ${host}\r\n`;
      for (let i = 0; i < 10000; ++i) head += `X-${i}: v\r\n`;
      const res = await raw(port, head + '\r\n');
      assert.match(res.text, /^HTTP\/1\.1 431 /);
    });
  });

  it('answers the admin while 1,000 connections are held open', async (t) => {
    await underAttack(t, 'a thousand connections', async () => {
      const held = await Promise.all(Array.from({ length: 1000 }, () => new Promise((resolve) => {
        const sock = net.connect(port, '127.0.0.1');
        sock.on('error', () => {});
        sock.once('connect', () => resolve(sock));
        sock.once('close', () => resolve(sock));
      })));
      try {
        const res = await request(port, { headers: adminHeaders() });
        assert.equal(res.status, 200, 'the admin is served while they are held');
      } finally {
        for (const sock of held) sock.destroy();
      }
    });
  });

  it('answers the admin while 50 slow clients send a byte every 4 s, and ends them', async (t) => {
    await underAttack(t, 'slow clients', async () => {
      const line = `GET / HTTP/1.1\r\nHost: ${host}\r\n`;
      const ended = [];
      const clients = Array.from({ length: 50 }, () => {
        const sock = net.connect(port, '127.0.0.1');
        let sent = 0;
        const started = Date.now();
        sock.on('error', () => {});
        const tick = () => { if (!sock.destroyed && sent < line.length) sock.write(line[sent++]); };
        sock.once('connect', tick);
        const timer = setInterval(tick, 4000);
        ended.push(new Promise((resolve) => sock.once('close', () => {
          clearInterval(timer);
          resolve(Date.now() - started);
        })));
        return { sock, timer };
      });
      try {
        await sleep(1500);
        const res = await request(port, { headers: adminHeaders() });
        assert.equal(res.status, 200);
        // The head's deadline ends each of them, however steadily it trickles.
        const lives = await Promise.race([Promise.all(ended), sleep(15000).then(() => null)]);
        assert.ok(lives, 'the slow clients were still connected after 15 s');
        assert.ok(Math.max(...lives) < 10000, `a slow client lived ${Math.max(...lives)} ms`);
      } finally {
        for (const { sock, timer } of clients) {
          clearInterval(timer);
          sock.destroy();
        }
      }
    });
  });

  it('never takes a body, read or not, for the next request', async (t) => {
    await underAttack(t, 'smuggling', async () => {
      const smuggled = `GET /smuggled HTTP/1.1\r\nHost: ${host}\r\n\r\n`;
      // Refused before anyone looks at the body.
      const refused = await raw(port,
        `POST /api/signin HTTP/1.1\r\nHost: ${host}\r\nContent-Length: ${smuggled.length}\r\nConnection: close\r\n\r\n${smuggled}`);
      assert.deepEqual(answers(refused.text), ['HTTP/1.1 401'], refused.text);
      // Announced longer than is ever read: answered, then the connection ends.
      const long = await raw(port, `POST /api/signin HTTP/1.1\r\nHost: ${host}\r\nContent-Length: ${10 * MiB}\r\n\r\n` +
        'x'.repeat(70000) + smuggled);
      assert.deepEqual(answers(long.text), ['HTTP/1.1 401'], long.text.slice(0, 300));
      assert.equal(long.how, 'closed');
    });
  });

  it('refuses the session cookie without the page\'s key, whatever Origin it claims', async (t) => {
    await underAttack(t, 'stolen cookie', async () => {
      const res = await request(port, {
        method: 'POST', path: '/api/signout',
        headers: { Host: host, Cookie: admin.cookie, Origin: `http://${host}` },
      });
      assert.equal(res.status, 401);
      const status = await request(port, { headers: adminHeaders() });
      assert.equal(JSON.parse(status.body).signedIn, true, 'still signed in');
    });
  });

  // A test page is paper out of the printer: another user's page must not be able to
  // start one, nor the admin's page start a second while one is on its way.
  it('prints a test page for the admin only, one at a time per printer', async (t) => {
    await underAttack(t, 'test page', async () => {
      const route = '/api/printers/IPP/test-page';
      const refused = [
        [{ Host: host, Cookie: admin.cookie, Origin: `http://${host}` }, 401],
        [{ ...adminHeaders() }, 403],
        [{ ...adminHeaders(), Origin: 'http://127.0.0.1:1' }, 403],
        [{ ...adminHeaders(), Origin: 'null' }, 403],
      ];
      for (const [headers, status] of refused) {
        const res = await request(port, { method: 'POST', path: route, headers });
        assert.equal(res.status, status, `${JSON.stringify(headers)}: ${res.body}`);
      }
      const outcome = async () => JSON.parse((await request(port, { path: route, headers: adminHeaders() })).body);
      assert.equal((await outcome()).state, 'none', 'no refused press started a page');

      const own = { ...adminHeaders(), Origin: `http://${host}` };
      const presses = await Promise.all([1, 2, 3].map(() => request(port, { method: 'POST', path: route, headers: own })));
      // The first is taken; the others are refused unless it was sent before they came.
      const statuses = presses.map((r) => r.status);
      assert.ok(statuses.includes(202), JSON.stringify(statuses));
      for (const r of presses.filter((p) => p.status !== 202)) {
        assert.equal(r.status, 409);
        assert.match(r.body, /a test page is still being sent to this printer/);
      }
      await until('the test page to be sent', async () => (await outcome()).state !== 'printing');
      assert.deepEqual(await outcome(), { state: 'sent' });
      const pages = () => fs.readdirSync(stack.ippSpool).filter((f) => /^\d+-larkspire_test_page\.(?!prn$)/.test(f));
      await until('the test pages to reach the IPP printer', () =>
        pages().length === statuses.filter((s) => s === 202).length);
      const unknown = await request(port, { method: 'POST', path: '/api/printers/Nowhere/test-page', headers: own });
      assert.equal(unknown.status, 404);
    });
  });

  it('lets no planted cookie of the same name shadow the admin\'s', async (t) => {
    await underAttack(t, 'shadowing cookie', async () => {
      const res = await request(port, {
        headers: { ...adminHeaders(), Cookie: `ls_ui=planted-by-another-port; ${admin.cookie}` },
      });
      assert.equal(res.status, 200);
    });
  });
});
