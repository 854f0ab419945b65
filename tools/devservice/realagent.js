'use strict';
// Runs the real larkspire-agent binary against this service: a process wrapper, and a
// sign-in shortcut that puts credentials the service issued into the agent's ledger,
// as a finished device flow would leave them. Used by the end-to-end suite and, from
// the command line, by scripts/demo:
//
//   node tools/devservice/realagent.js sign-in <agent binary> <data dir> <origin> <hostname>
//
// prints the service's answer ({computerId, agentToken, organizationName}) as one JSON line.

const { spawn, execFile } = require('child_process');
const fs = require('fs');
const path = require('path');
const { promisify } = require('util');
const { call } = require('./harness');

const run = promisify(execFile);

// One `larkspire-agent run` process. Its standard error is kept for assertions
// and failure messages.
class AgentProcess {
  constructor(binary, dataDir, env) {
    this.stderr = '';
    this.child = spawn(binary, ['run', '--data-dir', dataDir], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (b) => { this.stderr += b.toString(); });
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  get running() { return this.child.exitCode === null && this.child.signalCode === null; }

  // Resolves the exit, or rejects after ms.
  async exit(ms) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`agent did not exit within ${ms} ms; stderr: ${this.stderr}`)), ms);
    });
    try {
      return await Promise.race([this.exited, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  // SIGINT (the agent's orderly stop), then SIGKILL if it takes too long.
  async stop(ms = 15000) {
    if (!this.running) return this.exited;
    this.child.kill('SIGINT');
    try {
      return await this.exit(ms);
    } catch {
      this.child.kill('SIGKILL');
      return this.exited;
    }
  }

  async kill9() {
    if (this.running) this.child.kill('SIGKILL');
    return this.exited;
  }
}

// Waits until fn() answers something truthy, checking every `every` ms. Only
// for what nothing can be long-polled for (a file the agent creates).
async function until(what, fn, ms = 30000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// Signs the agent on dataDir (whose config.json already points at the service) in:
// starts it once so that it creates its ledger, stops it (the running agent holds the
// ledger locked), and writes the credentials the service issues for hostname.
// started(process) sees the first agent, for callers that must be able to kill it.
// Answers the service's answer.
async function signIn({ binary, dataDir, origin, hostname, env = {}, started = () => {} }) {
  const db = path.join(dataDir, 'agent.db');
  const first = new AgentProcess(binary, dataDir, env);
  started(first);
  try {
    await until('the agent to create its ledger', () => {
      if (!first.running) throw new Error(`the agent exited at its first start; stderr: ${first.stderr}`);
      return fs.existsSync(db);
    });
  } finally {
    await first.stop();
  }
  await run('sqlite3', [db, 'SELECT count(*) FROM meta']).catch((err) => {
    throw new Error(`the agent's first start left no usable ledger: ${err.stderr}`);
  });
  const res = await call(`${origin}/control/computers`, 'POST', { hostname });
  if (res.status >= 300) throw new Error(`POST /control/computers: ${res.status} ${JSON.stringify(res.body)}`);
  const { computerId, agentToken, organizationName } = res.body;
  const value = JSON.stringify({ computerId, agentToken, organizationName });
  await run('sqlite3', [db, `INSERT OR REPLACE INTO meta(key, value) VALUES (CAST('credentials' AS BLOB), '${value.replace(/'/g, "''")}')`]);
  return res.body;
}

module.exports = { AgentProcess, until, signIn };

if (require.main === module) {
  const [command, binary, dataDir, origin, hostname] = process.argv.slice(2);
  if (command !== 'sign-in' || !hostname) {
    console.error('usage: realagent.js sign-in <agent binary> <data dir> <origin> <hostname>');
    process.exit(2);
  }
  signIn({ binary, dataDir, origin, hostname }).then(
    (creds) => console.log(JSON.stringify(creds)),
    (err) => {
      console.error(`sign-in failed: ${err.message}`);
      process.exit(1);
    },
  );
}
