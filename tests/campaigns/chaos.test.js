'use strict';
// A misbehaving service during a stream of jobs: it drops the connection, stops answering
// pings, kicks the agent, dispatches jobs again and cancels them, and serves documents
// slowly, cut short or wrong. Every job must end with one final state, printed exactly as
// that state says (documents served wrongly never), the ledger intact and in agreement
// with the service, and the agent's memory flat from the warm-up to the end.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const { skipReason, startStack } = require('../e2e/stack');
const c = require('./campaign');

const JOBS = Number(process.env.LARKSPIRE_CAMPAIGN_JOBS) || c.size(60, 1000);
// Jobs after which the agent's resident memory is taken as its working size.
const WARM_UP = Math.min(50, Math.ceil(JOBS / 4));
// How much the resident memory may grow from the warm-up to the end, in KiB: room for the
// allocator's caches and the sanitizer's bookkeeping, not for a few KiB kept per job.
const RSS_TOLERANCE = 8 * 1024;
// Between two blows to the connection (ms). Some gaps are longer than the 30 seconds
// after which the agent's reconnection back-off starts over.
const CONNECTION_GAP = [2000, c.size(15000, 40000)];
// Between two other chaos actions (ms).
const ACTION_GAP = [50, 600];

// The sanitizer build keeps freed memory aside for a while; a small quarantine keeps that
// from passing for growth.
const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=1'].filter(Boolean).join(':');

const reason = skipReason();
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}

it(`chaos during ${JOBS} jobs: nothing lost, nothing printed twice, memory flat`, { skip: reason || false, timeout: 60 * 60 * 1000 }, async (t) => {
  const rnd = c.randomSource(t);
  const started = Date.now();
  const stack = await startStack({ env: { ASAN_OPTIONS: asan } });
  t.after(() => stack.stop());
  const jobs = new c.Jobs(stack, rnd);
  const computer = `/control/computers/${stack.computerId}`;
  // A command that needs a connection is refused (409) while the agent is away: fine.
  const command = async (name, body = {}) => (await stack.service.call('POST', `${computer}/${name}`, body)).status === 200;

  let submitting = true;
  const submitter = (async () => {
    for (let i = 0; i < JOBS; i++) {
      const faulty = rnd.chance(0.15);
      await jobs.submit({
        kind: rnd.chance(0.25) ? 'pdf' : 'raw',
        qty: rnd.chance(0.2) ? rnd.int(2, 3) : 1,
        fault: faulty ? (length) => c.documentFault(rnd, length) : undefined,
      });
      await c.sleep(rnd.int(0, 1000));
    }
  })().finally(() => {
    submitting = false;
  });

  const actions = {};
  const did = (name) => {
    actions[name] = (actions[name] || 0) + 1;
  };
  const someJob = () => jobs.list[rnd.int(0, jobs.list.length - 1)];
  let nextBlow = Date.now() + rnd.int(...CONNECTION_GAP);
  let blowCursor = 0;
  // Once every job is submitted the connection is left alone, so that what the agent
  // has to say reaches the service; a cancelled job the agent never had counts as ended
  // 20 seconds after its cancel and after the agent is back.
  const ended = { cancelGrace: 20000, quietSince: null };
  let rss = null;
  let peak = 0;
  for (;;) {
    await c.sleep(rnd.int(...ACTION_GAP));
    if (!stack.agent.running) assert.fail(`the agent exited\n${stack.diagnostics()}`);
    peak = Math.max(peak, c.rssKiB(stack.agent.child.pid));
    const open = await jobs.open();
    if (!submitting && ended.quietSince === null) {
      await c.connected(stack, blowCursor, 120000);
      ended.quietSince = Date.now();
    }
    const unsettled = submitting ? open : await jobs.open(ended);
    if (rss === null && jobs.list.length >= WARM_UP && !open.some((j) => jobs.list.indexOf(j) < WARM_UP)) {
      rss = c.rssKiB(stack.agent.child.pid);
    }
    if (!submitting && unsettled.length === 0) break;
    if (!submitting || jobs.list.length === 0) continue;
    if (Date.now() >= nextBlow) {
      const blow = rnd.weighted([[2, 'drop'], [2, 'kick'], [1, 'stall']]);
      const body = blow === 'kick' ? rnd.weighted([[1, { reason: 'chaos' }], [1, {}], [1, { noPayload: true }]]) : {};
      const cursor = await stack.frameCursor();
      if (await command(blow, body)) {
        did(blow);
        blowCursor = cursor;
      }
      nextBlow = Date.now() + rnd.int(...CONNECTION_GAP);
      continue;
    }
    const action = rnd.weighted([[6, 'duplicate'], [1, 'double duplicate'], [2, 'cancel']]);
    const job = someJob();
    if (action === 'cancel') {
      // Only jobs still on their way, often the newest, which is still downloading: a
      // cancel for a finished job proves nothing.
      const target = open.length ? open[rnd.chance(0.5) ? open.length - 1 : rnd.int(0, open.length - 1)] : null;
      if (target && (await command('job-cancel', { jobId: target.jobId }))) {
        jobs.cancelled(target);
        did('cancel');
      }
    } else {
      const times = action === 'duplicate' ? 1 : 2;
      for (let i = 0; i < times; i++) {
        if (await command('job-dispatch', { jobId: job.jobId })) did(action);
      }
    }
  }
  await submitter;
  await jobs.settle(5 * 60 * 1000, ended);
  // Idle again: the memory the agent keeps, not what its last jobs held.
  await c.sleep(3000);
  const rssEnd = c.rssKiB(stack.agent.child.pid);
  const connections = (await stack.call('GET', `/control/connections?computerId=${stack.computerId}&status=101`)).connections.length;
  const { code } = await stack.agent.stop();
  assert.equal(code, 0, `the agent's orderly stop\n${stack.diagnostics()}`);

  const result = await c.audit(stack, jobs);
  c.report(t, 'chaos', {
    seed: rnd.seed,
    ...result.figures,
    actions,
    connections,
    rssKiB: { start: rss, peak, end: rssEnd, tolerance: RSS_TOLERANCE },
    finalStates: result.tally,
    seconds: Math.round((Date.now() - started) / 1000),
  });
  c.assertClean(assert, result.problems);
  assert.ok(rss !== null, 'the warm-up jobs never all ended');
  assert.ok(rssEnd - rss <= RSS_TOLERANCE, `resident memory grew from ${rss} KiB after the warm-up to ${rssEnd} KiB at the end`);
});

if (reason) console.log(`# chaos campaign skipped: ${reason}`);
