'use strict';
// `larkspire-agent diagnose --json` against the real agent's data directory and the
// development service: up, down, behind a proxy that refuses its credentials, with a
// service whose Date is two hours off, and with a damaged ledger.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn, execFile } = require('child_process');
const { startDevservice } = require('../../tools/devservice/harness');
const { signIn } = require('../../tools/devservice/realagent');
const { freePort } = require('./stack');

const ROOT = path.resolve(__dirname, '../..');
const BIN = path.resolve(ROOT, process.env.LARKSPIRE_AGENT || 'build/linux/src/main/larkspire-agent');

function onPath(tool) {
  return (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, tool)));
}
const reason = !fs.existsSync(BIN) ? `no agent binary at ${BIN}`
  : !onPath('sqlite3') ? 'sqlite3 is not installed' : null;
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}

// Runs diagnose and answers {code, doc, byName, ms}.
function diagnose(dataDir, env = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    execFile(BIN, ['diagnose', '--json', '--data-dir', dataDir], { env: { ...process.env, ...env }, timeout: 60000 },
      (err, stdout, stderr) => {
        if (err && typeof err.code !== 'number') return reject(err);
        let doc;
        try { doc = JSON.parse(stdout); } catch (e) { return reject(new Error(`not JSON: ${stdout}\n${stderr}`)); }
        const byName = Object.fromEntries(doc.checks.map((c) => [c.name, c]));
        resolve({ code: err ? err.code : 0, doc, byName, ms: Date.now() - started });
      });
  });
}

function dataDirFor(origin, extra = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-diag-'));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ api_origin: origin, ...extra }));
  return dir;
}


describe('larkspire-agent diagnose', { skip: reason || false, timeout: 5 * 60 * 1000 }, () => {
  let service;
  let dataDir;
  const dirs = [];

  before(async () => {
    service = await startDevservice();
    dataDir = dataDirFor(service.origin);
    dirs.push(dataDir);
    await signIn({ binary: BIN, dataDir, origin: service.origin, hostname: 'diag-host' });
  });

  after(async () => {
    if (service) await service.stop();
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  });

  it('with the service up: every check of the way there passes, nothing secret shown', async () => {
    const r = await diagnose(dataDir);
    for (const name of ['data directory', 'config', 'ledger', 'clock', 'proxy', 'connection', 'websocket', 'credentials']) {
      assert.equal(r.byName[name].status, 'ok', `${name}: ${JSON.stringify(r.byName[name])}`);
    }
    assert.match(r.byName.ledger.detail, /is sound; no jobs; signed in/);
    assert.match(r.byName.credentials.detail, /^accepted for computer /);
    const token = JSON.parse((await run('sqlite3', [path.join(dataDir, 'agent.db'),
      "SELECT value FROM meta WHERE key = CAST('credentials' AS BLOB)"])).trim()).agentToken;
    assert.ok(!JSON.stringify(r.doc).includes(token), 'the agent token is printed');
    assert.equal(r.code, r.doc.ok ? 0 : 1);
  });

  it('with the service down: the way there fails within the time limit', async () => {
    const dir = dataDirFor(`http://127.0.0.1:${await freePort()}`);
    dirs.push(dir);
    fs.copyFileSync(path.join(dataDir, 'agent.db'), path.join(dir, 'agent.db'));
    const r = await diagnose(dir);
    assert.equal(r.code, 1);
    assert.equal(r.doc.ok, false);
    for (const name of ['connection', 'websocket', 'credentials']) assert.equal(r.byName[name].status, 'fail', name);
    assert.equal(r.byName.clock.status, 'warn');
    assert.match(r.byName.connection.action, /firewall or proxy/);
    assert.ok(r.ms < 30000, `took ${r.ms} ms`);
  });

  it('behind a proxy that refuses its credentials: says so without its password',
    { skip: onPath('tinyproxy') ? false : 'tinyproxy is not installed' }, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-tp-'));
      dirs.push(dir);
      const port = await freePort();
      const conf = path.join(dir, 'tp.conf');
      fs.writeFileSync(conf, `Port ${port}\nListen 127.0.0.1\nLogFile "${dir}/tp.log"\nLogLevel Connect\n` +
        'Allow 127.0.0.1\nBasicAuth user password\n');
      const proxy = spawn('tinyproxy', ['-d', '-c', conf], { stdio: 'ignore' });
      try {
        await waitForPort(port);
        // A service name that is not loopback: loopback always goes direct.
        const data = dataDirFor(service.origin.replace('127.0.0.1', 'localhost.localdomain'),
          { proxy_url: `http://user:wrong-secret@127.0.0.1:${port}` });
        dirs.push(data);
        const r = await diagnose(data);
        assert.equal(r.byName.proxy.status, 'ok');
        assert.match(r.byName.proxy.detail, /user:xxxxx@127\.0\.0\.1/);
        assert.equal(r.byName.connection.status, 'fail', JSON.stringify(r.byName.connection));
        assert.match(r.byName.connection.action, /proxy refused its user name or password/);
        assert.ok(!JSON.stringify(r.doc).includes('wrong-secret'), 'the proxy password is printed');
      } finally {
        proxy.kill();
      }
    });

  it('with the service two hours ahead: the clock fails', async () => {
    const skewed = await startDevservice(['--date-offset', '7200']);
    try {
      const dir = dataDirFor(skewed.origin);
      dirs.push(dir);
      const r = await diagnose(dir);
      assert.equal(r.byName.clock.status, 'fail');
      assert.match(r.byName.clock.detail, /clock is 1h59m5\ds behind|clock is 2h0m\d+s behind/);
    } finally {
      await skewed.stop();
    }
  });

  it('with a damaged ledger: the ledger fails and stays as it was', async () => {
    const dir = dataDirFor(service.origin);
    dirs.push(dir);
    const db = path.join(dir, 'agent.db');
    fs.copyFileSync(path.join(dataDir, 'agent.db'), db);
    const fd = fs.openSync(db, 'r+');
    fs.writeSync(fd, Buffer.alloc(4096, 0x5a), 0, 4096, 4096); // the second page
    fs.closeSync(fd);
    const before = fs.readFileSync(db);
    const r = await diagnose(dir);
    assert.equal(r.byName.ledger.status, 'fail', JSON.stringify(r.byName.ledger));
    assert.match(r.byName.ledger.action, /move .*agent\.db aside/);
    assert.equal(r.code, 1);
    assert.ok(fs.readFileSync(db).equals(before), 'diagnose changed the ledger');
  });
});

function run(cmd, args) {
  return new Promise((resolve, reject) => execFile(cmd, args, (err, out) => (err ? reject(err) : resolve(out))));
}

async function waitForPort(port, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
