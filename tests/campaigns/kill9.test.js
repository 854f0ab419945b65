'use strict';
// kill -9 at random moments while the agent works through a stream of jobs (raw and PDF,
// one and several copies), the service dispatching unfinished jobs again after every
// reconnect. After each kill the ledger the dead agent left must pass SQLite's integrity
// check and hold every state the service has heard; at the end every job has one final
// state and is at the printer exactly as often as that state says.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const { skipReason, startStack } = require('../e2e/stack');
const c = require('./campaign');

const JOBS = Number(process.env.LARKSPIRE_CAMPAIGN_JOBS) || c.size(20, 200);
const KILLS = c.size(3, 20);
// A kill falls this long after the agent started (ms): before it has connected, while
// it recovers, and in the middle of its jobs.
const KILL_AFTER = [200, 5000];

const reason = skipReason();
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}

it(`kill -9 ${KILLS} times during ${JOBS} jobs: nothing lost, nothing printed twice`, { skip: reason || false, timeout: 40 * 60 * 1000 }, async (t) => {
  const rnd = c.randomSource(t);
  const started = Date.now();
  const stack = await startStack();
  t.after(() => stack.stop());
  const jobs = new c.Jobs(stack, rnd);

  // Each round hands the agent a share of the jobs, a few at a time, and kills it at a
  // random moment after its start; the last round lets it finish.
  const submitRound = async (count) => {
    for (let i = 0; i < count; i++) {
      await jobs.submit({ kind: rnd.chance(0.5) ? 'pdf' : 'raw', qty: rnd.chance(0.25) ? rnd.int(2, 3) : 1 });
      await c.sleep(rnd.int(0, 300));
    }
  };
  const problems = [];
  const openAtKills = [];
  const submissions = [];
  for (let round = 0; round <= KILLS; round++) {
    const share = (r) => Math.floor((JOBS * r) / (KILLS + 1));
    submissions.push(submitRound(share(round + 1) - share(round)));
    if (round === KILLS) break;
    await c.sleep(rnd.int(...KILL_AFTER));
    const k = round + 1;
    if (!stack.agent.running) assert.fail(`the agent exited by itself before kill ${k}\n${stack.diagnostics()}`);
    openAtKills.push((await jobs.open()).length);
    await stack.agent.kill9();
    const states = await jobs.states();
    const ledger = await c.readLedgerCopy(stack.data);
    if (ledger.integrity !== 'ok') problems.push(`after kill ${k}: ledger integrity check: ${ledger.integrity}`);
    for (const p of c.ledgerDisagreements(jobs.list, states, ledger.rows)) problems.push(`after kill ${k}: ${p}`);
    c.spawnAgent(stack);
  }
  await Promise.all(submissions);
  await jobs.settle(c.size(5, 20) * 60 * 1000);
  assert.ok(stack.agent.running, `the agent exited by itself\n${stack.diagnostics()}`);
  const { code } = await stack.agent.stop();
  assert.equal(code, 0, `the agent's orderly stop\n${stack.diagnostics()}`);

  const result = await c.audit(stack, jobs);
  problems.push(...result.problems);
  c.report(t, 'kill9', {
    seed: rnd.seed,
    ...result.figures,
    kills: openAtKills.length,
    openJobsAtKills: openAtKills,
    finalStates: result.tally,
    seconds: Math.round((Date.now() - started) / 1000),
  });
  c.assertClean(assert, problems);
});

if (reason) console.log(`# kill -9 campaign skipped: ${reason}`);
