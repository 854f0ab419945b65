'use strict';
// A full disk: the data directory on a small tmpfs of its own, filled while the agent
// works. Jobs that find no room fail with an error that says so; the agent keeps serving,
// survives a kill -9 on the full disk, and prints again once there is room; the ledger
// passes SQLite's integrity check throughout.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { skipReason, startStack } = require('../e2e/stack');
const c = require('./campaign');

const DATA_SIZE = '32m';
// What a job that found no room may say: the file system's error or SQLite's.
const NO_ROOM = /No space left on device|database or disk is full/;
const ROUNDS = c.size(1, 5);

const reason = skipReason();
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}

// Fills the folder's file system with the file `name` until `leave` bytes are free.
function fill(dir, name, leave) {
  const fd = fs.openSync(path.join(dir, name), 'a');
  const chunk = Buffer.alloc(64 * 1024, 0xa5);
  try {
    for (;;) {
      const { bavail, bsize } = fs.statfsSync(dir);
      const room = bavail * bsize - leave;
      if (room <= 0) return;
      fs.writeSync(fd, chunk, 0, Math.min(chunk.length, room));
    }
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  } finally {
    fs.closeSync(fd);
  }
}

it(`a full disk, ${ROUNDS} time(s): clear errors, the ledger intact, printing again once there is room`, { skip: reason || false, timeout: 30 * 60 * 1000 }, async (t) => {
  const rnd = c.randomSource(t);
  const started = Date.now();
  const stack = await startStack({ dataSize: DATA_SIZE });
  t.after(() => stack.stop());
  const jobs = new c.Jobs(stack, rnd);
  const submit = (phase, kind, padding) => jobs.submit({ kind, padding, extra: { phase, large: padding >= 1024 * 1024 } });
  const restarts = [];

  for (let round = 1; round <= ROUNDS; round++) {
    await submit('room', 'raw');
    await submit('room', 'pdf');
    await jobs.settle(60000);

    // Nearly full: small documents fit, large ones do not.
    fill(stack.data, 'filler-1', 256 * 1024);
    for (let i = 0; i < 3; i++) await submit('nearly full', 'raw', 1024 * 1024);
    await submit('nearly full', 'raw', 0);
    await jobs.settle(60000);

    // Full, and killed there: the next agent starts on the full disk.
    fill(stack.data, 'filler-2', 0);
    for (let i = 0; i < 3; i++) await submit('full', rnd.chance(0.5) ? 'pdf' : 'raw', 0);
    await c.sleep(rnd.int(0, 2000));
    await stack.agent.kill9();
    const from = await stack.frameCursor();
    c.spawnAgent(stack);
    const exit = await Promise.race([stack.agent.exited, c.connected(stack, from).then(() => null)]);
    restarts.push(exit ? `exited (${exit.code ?? exit.signal}) on the full disk: ${stack.agent.stderr.trim()}` : 'connected on the full disk');
    if (!exit) await jobs.settle(60000);

    // Room again: whatever happened above, the agent prints.
    fs.rmSync(path.join(stack.data, 'filler-1'));
    fs.rmSync(path.join(stack.data, 'filler-2'));
    if (exit) {
      const again = await stack.frameCursor();
      c.spawnAgent(stack);
      await c.connected(stack, again);
    }
    await submit('room again', 'raw');
    await submit('room again', 'pdf');
    await jobs.settle(120000);
  }
  assert.ok(stack.agent.running, `the agent exited by itself\n${stack.diagnostics()}`);
  const { code } = await stack.agent.stop();
  assert.equal(code, 0, `the agent's orderly stop\n${stack.diagnostics()}`);

  // A state the full disk kept from the ledger was still sent, so the ledger may lag.
  const result = await c.audit(stack, jobs, {
    ledgerMayLag: true,
    expectError(job, final) {
      if (job.phase === 'room' || job.phase === 'room again') return `failed with room on the disk: ${final.message}`;
      return NO_ROOM.test(final.message) ? null : `failed without saying the disk is full: ${final.message}`;
    },
  });
  const states = await jobs.states();
  const byPhase = {};
  for (const job of jobs.list) {
    const final = c.finalOf(states[job.jobId]);
    // The same error for every job, without its job id and file name.
    const message = final && final.message.replace(/\S*job-[0-9a-f-]{36}-\d+/g, '<document file>').replace(/[0-9a-f-]{36}/g, '<job>');
    const key = `${job.phase}: ${final ? `${final.state}${message ? ` (${message})` : ''}` : 'none'}`;
    byPhase[key] = (byPhase[key] || 0) + 1;
    // A document larger than the room left cannot have been taken in.
    if (job.large && !(final && final.state === 'error')) result.problems.push(`${job.jobId}: a 1 MiB document printed from a nearly full disk`);
  }
  c.report(t, 'fulldisk', {
    seed: rnd.seed,
    ...result.figures,
    dataSize: DATA_SIZE,
    restarts,
    finalStates: byPhase,
    seconds: Math.round((Date.now() - started) / 1000),
  });
  c.assertClean(assert, result.problems);
});

if (reason) console.log(`# full disk campaign skipped: ${reason}`);
