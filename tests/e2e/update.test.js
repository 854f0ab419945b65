'use strict';
// Self-update end to end: the real agent, installed in a folder of its own, gets
// agent.update for a newer release signed and published by scripts/release, waits while
// a job is in progress, installs it, is restarted by a supervisor that plays the service
// manager, reports the new version in its next hello and marks it healthy after hello.ok.
// Then a signed release that cannot start is offered: after two failed starts the boot
// check puts the previous executable back, the previous version runs again, and the
// broken version is recorded as rolled back and not taken again.
//
// It needs a build with -DLARKSPIRE_UPDATE_TEST_KEY=ON (scripts/test's Linux build): its
// update key and certificate authority (update-test/ in the build folder), the same agent
// one patch version newer (larkspire-agent-next) and a release that cannot start
// (tests/main/larkspire-agent-broken). The update host updates.larkspire.test is reached
// through the development service, which tunnels every CONNECT to its update listener.

const assert = require('assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { describe, it, before, after } = require('node:test');
const { skipReason, startStack, AgentProcess, until, rawDocument } = require('./stack');

const ROOT = path.resolve(__dirname, '..', '..');
const AGENT = path.resolve(ROOT, process.env.LARKSPIRE_AGENT || 'build/linux/src/main/larkspire-agent');
const BUILD = path.resolve(path.dirname(AGENT), '..', '..');
const KEYS = path.join(BUILD, 'update-test');
const NEXT = path.join(path.dirname(AGENT), 'larkspire-agent-next');
const BROKEN = path.join(BUILD, 'tests', 'main', 'larkspire-agent-broken');
const BASE = 'https://updates.larkspire.test/agent/';

function reasonToSkip() {
  const r = skipReason(AGENT);
  if (r) return r;
  for (const f of [path.join(KEYS, 'key.sec'), path.join(KEYS, 'server.pem'), NEXT, BROKEN]) {
    if (!fs.existsSync(f)) return `${f} is missing (a build with -DLARKSPIRE_UPDATE_TEST_KEY=ON makes it)`;
  }
  for (const tool of ['minisign', 'jq']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return null;
}

const versionOf = (bin) => execFileSync(bin, ['version'], { encoding: 'utf8' }).split(' ')[1];

// Plays systemd's Restart=on-failure: a process that ends with a non-zero status is
// started again at once, from the same path (where an update may have put another
// executable). `starts` lists how each process ended.
class Supervisor {
  constructor(stack, exe) {
    this.stack = stack;
    this.exe = exe;
    this.ended = [];
    this.stopping = false;
  }

  adopt(proc) {
    this.current = proc;
    proc.exited.then(({ code, signal }) => {
      this.ended.push(code ?? signal);
      if (this.stopping || code === 0) return;
      const again = new AgentProcess(this.stack.data, this.stack.agentEnv, this.exe);
      this.stack.agent = again;
      this.adopt(again);
    });
  }

  async stop() {
    this.stopping = true;
    if (this.current) await this.current.stop();
  }
}

const reason = reasonToSkip();
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}

describe('self-update end to end', { skip: reason || false, timeout: 10 * 60 * 1000 }, () => {
  let stack;
  let supervisor;
  let work;
  let exe;
  let updates;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-e2e-update-'));
    const folder = path.join(work, 'opt', 'larkspire');
    fs.mkdirSync(folder, { recursive: true });
    exe = path.join(folder, 'larkspire-agent');
    fs.copyFileSync(AGENT, exe);
    fs.chmodSync(exe, 0o755);
    updates = path.join(work, 'updates');
    fs.mkdirSync(updates);
    stack = await startStack({
      binary: exe,
      serviceArgs: ['--updates', updates, '--updates-cert', path.join(KEYS, 'server.pem'),
        '--updates-key', path.join(KEYS, 'server.key')],
      env: (service) => ({ HTTPS_PROXY: service.origin }),
    });
    supervisor = new Supervisor(stack, exe);
    supervisor.adopt(stack.agent);
  });

  after(async () => {
    if (supervisor) await supervisor.stop();
    if (stack) await stack.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  function publish(version, binary, more = []) {
    execFileSync(path.join(ROOT, 'scripts', 'release'), ['--version', version, '--key', path.join(KEYS, 'key.sec'),
      '--out', updates, '--exe', binary, '--base-url', BASE, ...more], { stdio: 'pipe' });
  }

  // Rewrites the published manifest and signs it again with the release key, for what
  // scripts/release refuses to make.
  function resign(change) {
    const file = path.join(updates, 'latest.json');
    const m = JSON.parse(fs.readFileSync(file, 'utf8'));
    change(m);
    fs.writeFileSync(file, JSON.stringify(m));
    fs.rmSync(`${file}.minisig`, { force: true });
    execFileSync('minisign', ['-S', '-s', path.join(KEYS, 'key.sec'), '-m', file], { stdio: 'pipe' });
  }

  // Offers `version` and waits for the check to fail with an error matching `pattern`;
  // nothing may have been installed or recorded.
  async function refused(version, pattern) {
    const before = { exe: fs.readFileSync(exe), state: fs.readFileSync(path.join(stack.data, 'update-state.json')) };
    const seen = logged('update check failed').length;
    await offer(version);
    await until(`a check failing with ${pattern}`, () => logged('update check failed').slice(seen)
      .some((r) => pattern.test(r.err)), 60000);
    assert.ok(fs.readFileSync(exe).equals(before.exe), 'the executable is untouched');
    assert.ok(fs.readFileSync(path.join(stack.data, 'update-state.json')).equals(before.state), 'nothing recorded');
    assert.equal(supervisor.current.running, true);
  }

  async function offer(version) {
    await stack.call('POST', `/control/computers/${stack.computerId}/agent-update`,
      { version, manifestUrl: `${BASE}latest.json` });
  }

  const state = () => JSON.parse(fs.readFileSync(path.join(stack.data, 'update-state.json'), 'utf8'));

  function logged(msg) {
    const text = fs.readFileSync(path.join(stack.data, 'agent.log'), 'utf8');
    return text.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.msg === msg);
  }

  // The first hello from seq `from` on that reports `version`.
  function helloOf(version, from) {
    return until(`a hello of ${version}\n${stack.diagnostics()}`, async () => {
      const hellos = await stack.framesSince(from, { t: 'hello', dir: 'in' }, 1000);
      return hellos.find((f) => f.d.agentVersion === version);
    }, 180000, 500);
  }

  it('installs a newer release once no job is in progress, restarts into it and marks it healthy', async () => {
    const current = versionOf(AGENT);
    const next = versionOf(NEXT);
    assert.notEqual(next, current);
    publish(next, NEXT);

    // A job whose document arrives slowly keeps the printer busy while it downloads.
    const doc = Buffer.concat([rawDocument('update'), Buffer.alloc(3000, 0x20)]);
    const { jobId } = await stack.call('POST', '/v1/jobs', {
      computerId: stack.computerId, printer: 'Raw', document: doc.toString('base64'), contentType: 'raw',
      serve: { bytesPerSecond: 400 },
    });
    await until('the download to start', async () => (await stack.call('GET', `/v1/jobs/${jobId}`)).downloads > 0);
    await offer(next);
    await until('the deferral', () => logged('update deferred until print jobs finish').length > 0, 60000);
    const job = await stack.call('GET', `/v1/jobs/${jobId}?until=done,error&wait=60000`);
    assert.equal(job.state, 'done');
    assert.deepEqual(supervisor.ended, [], 'no restart while the job was in progress');

    const from = await stack.frameCursor();
    await offer(next);
    await helloOf(next, from);
    assert.deepEqual(supervisor.ended, [3]);
    await until('the new version to be marked healthy', () => state().healthy === true, 60000);
    const s = state();
    assert.equal(s.target_version, next);
    assert.equal(s.previous_version, current);
    assert.equal(s.backup_path, `${exe}.previous`);
    assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(NEXT)));
    assert.ok(fs.readFileSync(`${exe}.previous`).equals(fs.readFileSync(AGENT)));
  });

  it('rolls back a release that cannot start and never takes it again', async () => {
    const next = versionOf(NEXT);
    const broken = versionOf(BROKEN);
    publish(broken, BROKEN);
    const from = await stack.frameCursor();
    await offer(broken);
    await helloOf(next, from);
    // Installed (3), two failed starts (1, 1), the rollback (3), then the previous version.
    assert.deepEqual(supervisor.ended, [3, 3, 1, 1, 3]);
    const s = state();
    assert.deepEqual(s.skip_versions, [broken]);
    assert.equal(s.target_version, '');
    assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(NEXT)));
    const [rolled] = logged('this version failed to start twice, previous binary restored, restarting');
    assert.equal(rolled.version, broken);

    await offer(broken);
    await until('the refusal', () => logged('update check').some(
      (r) => r.manifest === broken && r.reason === 'version was rolled back on this computer'), 60000);
    assert.equal(supervisor.current.running, true);
    assert.deepEqual(supervisor.ended, [3, 3, 1, 1, 3]);
  });

  it('refuses a redirect of the manifest to plain http', async () => {
    const target = 'http://updates.larkspire.test/agent/latest.json';
    fs.writeFileSync(path.join(updates, 'latest.json.redirect'), target);
    try {
      await refused(versionOf(NEXT), new RegExp(`^${target.replace(/\./g, '\\.')} refused: only https is allowed$`));
    } finally {
      fs.rmSync(path.join(updates, 'latest.json.redirect'));
    }
  });

  it('refuses a manifest released more than a day ahead of its clock, without recording it', async () => {
    const ahead = new Date(Date.now() + 3 * 24 * 3600 * 1000).toISOString();
    resign((m) => { m.released_at = ahead; delete m.expires_at; });
    await refused(JSON.parse(fs.readFileSync(path.join(updates, 'latest.json'), 'utf8')).version,
      /released_at .* is more than 24 hours ahead of this computer's clock/);
  });

  it('refuses an expired manifest', async () => {
    const next = versionOf(NEXT);
    const longAgo = new Date(Date.now() - 40 * 24 * 3600 * 1000).toISOString();
    publish(next, NEXT, ['--released-at', longAgo]);
    const m = JSON.parse(fs.readFileSync(path.join(updates, 'latest.json'), 'utf8'));
    assert.ok(m.expires_at < new Date().toISOString(), 'scripts/release writes expires_at 30 days after the release');
    await refused(next, new RegExp(`^manifest ${next.replace(/\./g, '\\.')} expired at `));
  });

  it('a second run beside the agent counts no start of an unproven release and restores nothing', async () => {
    // As if the running release had just been installed and had started twice: one more
    // counted start would put the backup back under the running agent.
    const file = path.join(stack.data, 'update-state.json');
    const saved = fs.readFileSync(file);
    const unproven = JSON.stringify({ ...state(), target_version: versionOf(NEXT), healthy: false, boot_attempts: 2 });
    fs.writeFileSync(file, unproven);
    try {
      const second = new AgentProcess(stack.data, stack.agentEnv, exe);
      const { code } = await second.exit(30000);
      assert.equal(code, 1, second.stderr);
      assert.match(second.stderr, /open ledger \(is the agent already running\?\)/);
      assert.equal(fs.readFileSync(file, 'utf8'), unproven, 'no start counted');
      assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(NEXT)), 'nothing restored');
      assert.equal(supervisor.current.running, true);
    } finally {
      fs.writeFileSync(file, saved);
    }
  });
});
