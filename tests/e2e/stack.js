'use strict';
// The pieces an end-to-end run is made of: a private CUPS, the development
// service and the real agent binary on a throw-away data directory, each with a
// way to stop it that is safe to call twice and after a failure.

const { execFile, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { promisify } = require('util');
const { startDevservice } = require('../../tools/devservice/harness');
const realagent = require('../../tools/devservice/realagent');

const { until } = realagent;

const run = promisify(execFile);
const ROOT = path.resolve(__dirname, '..', '..');
const CUPS_SH = path.join(ROOT, 'scripts', 'lib', 'cups.sh');

function agentBinary() {
  const p = process.env.LARKSPIRE_AGENT || 'build/linux/src/main/larkspire-agent';
  return path.resolve(ROOT, p);
}

// Why the suite cannot run here with the agent `bin`, or null when it can.
function skipReason(bin = agentBinary()) {
  if (!fs.existsSync(bin)) return `no agent binary at ${bin} (build it, or set LARKSPIRE_AGENT)`;
  if (process.getuid && process.getuid() !== 0) return 'needs root: it starts a private cupsd';
  // The private CUPS needs the first seven; the suite itself the last two.
  const dirs = [...(process.env.PATH || '').split(':'), '/usr/sbin'];
  for (const tool of ['cupsd', 'lpadmin', 'lpstat', 'ippeveprinter', 'ipptool', 'python3', 'cc', 'sqlite3', 'bash']) {
    if (!dirs.some((d) => d && fs.existsSync(path.join(d, tool)))) return `${tool} is not installed`;
  }
  return null;
}

// Private to root: it holds the agent's ledger with its credentials. What cupsd's
// unprivileged helpers must reach, cups.sh keeps in a folder of its own.
function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-e2e-'));
}

// Starts cupsd with the printers "IPP" and "Raw"; answers the variables of its env file.
async function startCups(dir) {
  try {
    await run('bash', [CUPS_SH, 'start', dir], { timeout: 60000 });
  } catch (err) {
    await run('bash', [CUPS_SH, 'stop', dir]).catch(() => {});
    throw new Error(`private CUPS did not start: ${err.stderr || err.message}`);
  }
  const env = {};
  for (const line of fs.readFileSync(path.join(dir, 'env'), 'utf8').split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  return { env, stop: () => run('bash', [CUPS_SH, 'stop', dir]).catch(() => {}) };
}

// One `larkspire-agent run` process of the binary under test.
class AgentProcess extends realagent.AgentProcess {
  constructor(dataDir, env, binary = agentBinary()) {
    super(binary, dataDir, env);
  }
}

// The whole stack, signed in: CUPS, the service, and a running agent whose ledger
// holds credentials the service issued (standing in for the device flow). `binary` runs
// the agent (the binary under test by default) with `env` added to its environment (or
// what `env(service)` answers); `serviceArgs` go to the development service; `config`
// is added to the agent's config.json. With `signedIn: false` the agent starts without
// credentials and the stack is ready once its local page serves. `dataSize` (a tmpfs size
// such as "16m") puts the data directory on a tmpfs of its own that the agent can fill.
async function startStack({ binary = agentBinary(), env = {}, serviceArgs = [], config = {}, signedIn = true, dataSize = null } = {}) {
  const work = tempDir();
  const stack = { work, binary, data: path.join(work, 'data'), documents: path.join(work, 'documents'), agent: null };
  fs.mkdirSync(stack.data);
  fs.mkdirSync(stack.documents);
  const cleanups = [];
  const unmount = () => execFileSync('umount', ['-l', stack.data], { stdio: 'ignore' });
  if (dataSize) {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${dataSize},mode=0700`, 'larkspire-data', stack.data]);
    cleanups.push(async () => unmount());
  }
  stack.startAgent = () => startAgent(stack);
  stack.frameCursor = () => frameCursor(stack);
  stack.framesSince = (...args) => framesSince(stack, ...args);
  stack.diagnostics = () => diagnostics(stack);
  // cupsd and its printers run in sessions of their own, so an interrupted run
  // (Ctrl+C, a timeout's SIGTERM) would leave them behind: stop them here, at once.
  const interrupted = (signal) => {
    if (stack.agent) stack.agent.child.kill('SIGKILL');
    try {
      execFileSync('bash', [CUPS_SH, 'stop', path.join(work, 'cups')], { stdio: 'ignore', timeout: 20000 });
    } catch {}
    try {
      if (dataSize) unmount();
    } catch {}
    fs.rmSync(work, { recursive: true, force: true });
    process.kill(process.pid, signal);
  };
  process.once('SIGINT', interrupted);
  process.once('SIGTERM', interrupted);
  stack.stop = async () => {
    process.off('SIGINT', interrupted);
    process.off('SIGTERM', interrupted);
    for (const fn of cleanups.reverse()) await fn().catch(() => {});
    cleanups.length = 0;
    if (process.env.LARKSPIRE_E2E_KEEP === '1') console.error(`kept ${work}`);
    else fs.rmSync(work, { recursive: true, force: true });
  };
  try {
    const cups = await startCups(path.join(work, 'cups'));
    cleanups.push(cups.stop);
    stack.cupsEnv = cups.env;
    stack.rawSpool = cups.env.LARKSPIRE_CUPS_RAW_SPOOL;
    stack.ippSpool = cups.env.LARKSPIRE_CUPS_IPP_SPOOL;
    // cupsd's own spool: the control file of every job, kept after it ends.
    stack.cupsSpool = path.join(work, 'cups', 'server', 'spool');

    const service = await startDevservice(['--documents', stack.documents, ...serviceArgs]);
    cleanups.push(() => service.stop());
    stack.service = service;
    stack.call = async (method, p, body) => {
      const res = await service.call(method, p, body);
      if (res.status >= 300) throw new Error(`${method} ${p}: ${res.status} ${JSON.stringify(res.body)}`);
      return res.body;
    };

    fs.writeFileSync(path.join(stack.data, 'config.json'), JSON.stringify({ api_origin: service.origin, ...config }) + '\n');
    // cupsd tells its bus of printer changes: the agent listens there, not on the system bus.
    stack.agentEnv = { CUPS_SERVER: cups.env.CUPS_SERVER, DBUS_SYSTEM_BUS_ADDRESS: cups.env.DBUS_SYSTEM_BUS_ADDRESS, ...(typeof env === 'function' ? env(service) : env) };
    cleanups.push(async () => { if (stack.agent) await stack.agent.stop(); });

    if (!signedIn) {
      await startSignedOut(stack);
      return stack;
    }
    // Credentials the service issued stand in for the device flow.
    const creds = await realagent.signIn({
      binary, dataDir: stack.data, origin: service.origin, hostname: 'e2e', env: stack.agentEnv,
      started: (first) => { stack.agent = first; },
    }).catch((err) => {
      throw new Error(`${err.message}\n${stack.diagnostics()}`);
    });
    stack.computerId = creds.computerId;

    await stack.startAgent();
    return stack;
  } catch (err) {
    await stack.stop();
    throw err;
  }
}

// The service's frame list from now on: its next seq.
async function frameCursor(stack) {
  return (await stack.call('GET', '/control/frames?from=1000000000')).next;
}

// Frames from seq `from` matching `filter` (t, dir, conn), waiting up to ms for `count` of them.
async function framesSince(stack, from, filter, ms = 60000, count = 1) {
  const q = new URLSearchParams({ ...filter, from: String(from), wait: String(ms), count: String(count) });
  return (await stack.call('GET', `/control/frames?${q}`)).frames;
}

// Starts the agent on the stack's data directory and waits until the service has
// accepted its hello; answers that hello frame.
async function startAgent(stack) {
  const from = await frameCursor(stack);
  const agent = new AgentProcess(stack.data, stack.agentEnv, stack.binary);
  stack.agent = agent;
  const died = agent.exited.then(({ code, signal }) => {
    throw new Error(`the agent exited (${code ?? signal}); ${stack.diagnostics()}`);
  });
  died.catch(() => {}); // a later, orderly exit is no failure
  const ok = await Promise.race([framesSince(stack, from, { t: 'hello.ok', dir: 'out' }), died]);
  if (ok.length === 0) throw new Error(`the agent did not connect; ${stack.diagnostics()}`);
  const [hello] = await framesSince(stack, from, { t: 'hello', dir: 'in', conn: String(ok[0].conn) }, 0);
  return hello;
}

// Starts an agent without credentials and waits until its local page has written an
// open code (so it listens).
async function startSignedOut(stack) {
  const agent = new AgentProcess(stack.data, stack.agentEnv, stack.binary);
  stack.agent = agent;
  const code = path.join(stack.data, 'ui-token');
  await until('the open code file', () => !agent.running || fs.existsSync(code), 60000);
  if (!agent.running) throw new Error(`the agent exited; ${stack.diagnostics()}`);
}

// Has the service drop the agent's connection and waits for the agent to connect again;
// answers the hello of the new connection.
async function reconnect(stack) {
  const from = await frameCursor(stack);
  await stack.call('POST', `/control/computers/${stack.computerId}/drop`);
  const [ok] = await framesSince(stack, from, { t: 'hello.ok', dir: 'out' }, 60000);
  if (!ok) throw new Error(`no new hello.ok after the drop\n${diagnostics(stack)}`);
  const [hello] = await framesSince(stack, from, { t: 'hello', dir: 'in', conn: String(ok.conn) }, 0);
  return hello;
}

// Raw bytes unique to one job, with every byte value in them, so that a changed or
// repeated document shows in the spool.
function rawDocument(label) {
  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  return Buffer.concat([Buffer.from(`${label} ${crypto.randomUUID()}\r\n`), all, Buffer.from('\f')]);
}

function diagnostics(stack) {
  const log = path.join(stack.data, 'agent.log');
  const tail = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').slice(-30).join('\n') : '(no agent.log)';
  return `agent stderr:\n${stack.agent ? stack.agent.stderr : ''}\nagent.log tail:\n${tail}`;
}

// A loopback port nobody listens on now (a test then checks the agent took it).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

module.exports = { skipReason, freePort, startStack, AgentProcess, until, reconnect, rawDocument, diagnostics };
