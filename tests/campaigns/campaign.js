'use strict';
// What the campaigns share: their size (short form, or the long one with
// LARKSPIRE_CAMPAIGN_LONG=1), a seeded random source, jobs submitted to the development
// service and followed to their end, and the audit each campaign ends with: one final
// state per job, "done" jobs at the printer exactly as often as asked, failed and
// cancelled ones not at all, the ledger intact and in agreement with the service.

const { execFile } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { promisify } = require('util');
const { onePagePDF } = require('../../tools/devservice/lib/pdf');
const { AgentProcess, rawDocument } = require('../e2e/stack');
const { JOB_COMPLETED, ippPrintsOf, rawPrints, cupsJobsByName, cupsJobsWithDocument } = require('../e2e/printed');

const run = promisify(execFile);
const ROOT = path.resolve(__dirname, '..', '..');

const LONG = process.env.LARKSPIRE_CAMPAIGN_LONG === '1';
const FINAL = ['done', 'error'];

// The short form's figure, or the long form's.
const size = (short, long) => (LONG ? long : short);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A small seeded generator (mulberry32), so that a failed run can be repeated with
// LARKSPIRE_CAMPAIGN_SEED; the test `t` shows the seed, also when it fails.
function randomSource(t) {
  const seed = Number(process.env.LARKSPIRE_CAMPAIGN_SEED) || crypto.randomInt(1, 2 ** 31);
  t.diagnostic(`seed ${seed} (LARKSPIRE_CAMPAIGN_SEED=${seed} repeats its choices)`);
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    seed,
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p) => next() < p,
    // One of the weighted choices [[weight, value], ...].
    weighted(choices) {
      let r = next() * choices.reduce((sum, [w]) => sum + w, 0);
      for (const [w, value] of choices) {
        if ((r -= w) < 0) return value;
      }
      return choices[choices.length - 1][1];
    },
  };
}

// Documents the service serves wrongly, each with what the agent must make of it. `bad`
// ones must fail their download; the others print despite the oddity.
function documentFault(rnd, docLength) {
  return rnd.weighted([
    [1, { serve: { wrongDigest: true }, bad: true }],
    [1, { serve: { dropAfter: rnd.int(0, docLength - 1) }, bad: true }],
    [1, { serve: { contentLength: docLength + rnd.int(1, 4096) }, bad: true }],
    [1, { serve: { status: rnd.weighted([[1, 404], [1, 500], [1, 503]]) }, bad: true }],
    [1, { serve: { bytesPerSecond: Math.max(512, Math.ceil(docLength / rnd.int(1, 4))) }, bad: false }],
    [1, { serve: { noContentLength: true }, bad: false }],
    [1, { serve: { size: rnd.int(1, 10 * docLength) }, bad: false }],
  ]);
}

class Jobs {
  constructor(stack, rnd) {
    this.stack = stack;
    this.rnd = rnd;
    this.list = [];
  }

  // Submits one job: raw (unique bytes, padded to `padding` or a random length up to
  // 32 KiB) or a one-page PDF, to the raw or the IPP printer, with `qty` copies;
  // `fault(length)` may answer how the service serves it wrongly. `extra` stays on the
  // job's record for the campaign.
  async submit({ kind, qty = 1, fault = () => null, padding = this.rnd.int(0, 32 * 1024), extra = {} }) {
    const label = `job ${this.list.length}`;
    const doc = kind === 'pdf'
      ? onePagePDF(`${label} ${crypto.randomUUID()}`)
      : Buffer.concat([rawDocument(label), crypto.randomBytes(padding)]);
    const { serve = {}, bad = false } = fault(doc.length) || {};
    const body = await this.stack.call('POST', '/v1/jobs', {
      computerId: this.stack.computerId,
      printer: kind === 'pdf' ? 'IPP' : 'Raw',
      document: doc.toString('base64'),
      contentType: kind,
      title: label,
      qty,
      serve,
    });
    const job = { ...extra, jobId: body.jobId, kind, qty, serve, bad, cancelled: false, digest: sha256(doc) };
    this.list.push(job);
    return job;
  }

  // The states the service learnt, {jobId: [{state, message, ...}]}.
  async states() {
    return (await this.stack.call('GET', `/control/computers/${this.stack.computerId}`)).jobs;
  }

  // The jobs that have no final state yet and may still get one. A cancelled job that
  // the agent recorded as cancelled never will, and neither will one it never had (its
  // dispatch lost with a connection): with `cancelGrace` (ms), a cancelled job counts as
  // ended once that long has passed since its cancel and since `quietSince`.
  async open({ cancelGrace = 0, quietSince = 0 } = {}) {
    const states = await this.states();
    const cancelled = this.list.some((j) => j.cancelled) ? loggedCancellations(this.stack.data) : new Set();
    const over = (j) => cancelGrace > 0 && Date.now() - Math.max(j.cancelledAt, quietSince) > cancelGrace;
    return this.list.filter((j) => !finalOf(states[j.jobId]) && !(j.cancelled && (cancelled.has(j.jobId) || over(j))));
  }

  // Records that the service cancelled the job.
  cancelled(job) {
    job.cancelled = true;
    job.cancelledAt = Date.now();
  }

  // Waits until every job has its final state (`open` takes `options`).
  async settle(ms, options = {}) {
    const end = Date.now() + ms;
    for (;;) {
      const open = await this.open(options);
      if (open.length === 0) return;
      if (Date.now() > end) {
        const states = await this.states();
        const shown = open.slice(0, 5).map((j) => `${j.jobId}: ${statesText(states[j.jobId] || [])}`);
        throw new Error(`${open.length} jobs without a final state after ${ms} ms:\n${shown.join('\n')}\n${this.stack.diagnostics()}`);
      }
      await sleep(1000);
    }
  }
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

function finals(states = []) {
  return states.filter((s) => FINAL.includes(s.state));
}

function finalOf(states) {
  return finals(states)[0] || null;
}

// The jobs the agent logged as cancelled, from agent.log and its rotated copies.
function loggedCancellations(dataDir) {
  const ids = new Set();
  for (const name of fs.readdirSync(dataDir).filter((n) => /^agent.*\.log$/.test(n))) {
    const text = fs.readFileSync(path.join(dataDir, name), 'utf8');
    for (const m of text.matchAll(/"msg":"job cancelled","job":"([^"]+)"/g)) ids.add(m[1]);
  }
  return ids;
}

// --- the agent process

// Starts an agent on the stack's data directory without waiting for it to connect.
function spawnAgent(stack) {
  stack.agent = new AgentProcess(stack.data, stack.agentEnv, stack.binary);
  return stack.agent;
}

// Waits for a hello.ok after frame `from`: the agent has connected again.
async function connected(stack, from, ms = 60000) {
  const [ok] = await stack.framesSince(from, { t: 'hello.ok', dir: 'out' }, ms);
  if (!ok) throw new Error(`the agent did not connect within ${ms} ms\n${stack.diagnostics()}`);
  return ok;
}

// Resident memory of a process, in KiB.
function rssKiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// --- the ledger

// Runs sqlite3 over a ledger; answers its output.
async function sqlite(db, sql, ...flags) {
  return (await run('sqlite3', [...flags, db, sql], { maxBuffer: 64 * 1024 * 1024 })).stdout;
}

// SQLite's integrity check ("ok") and the job rows {jobId: {state, message, ...}} of the
// ledger `db`, which no agent may hold open.
async function readLedger(db) {
  const integrity = (await sqlite(db, 'PRAGMA integrity_check')).trim();
  const text = await sqlite(db, 'SELECT value FROM jobs', '-json');
  const rows = {};
  for (const { value } of text.trim() ? JSON.parse(text) : []) {
    const row = JSON.parse(value);
    rows[row.jobId] = row;
  }
  return { integrity, rows };
}

// The same, on a copy of the ledger as a killed agent left it (with its write-ahead log),
// so that the next agent meets the files exactly as they were.
async function readLedgerCopy(dataDir) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-ledger-'));
  try {
    for (const name of fs.readdirSync(dataDir).filter((n) => n.startsWith('agent.db'))) {
      fs.copyFileSync(path.join(dataDir, name), path.join(dir, name));
    }
    return await readLedger(path.join(dir, 'agent.db'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const RANK = { downloading: 0, received: 1, printing: 2, done: 3, error: 3, cancelled: 3 };

// Where the ledger and what the service learnt disagree. Each state goes to the ledger
// before it is sent, so a state the service has must be in the ledger, except where
// `ledgerMayLag`: with a full disk a write may fail and the state is sent all the same
// (the ledger then keeps an earlier state).
function ledgerDisagreements(jobs, states, rows, { ledgerMayLag = false } = {}) {
  const problems = [];
  for (const job of jobs) {
    const known = states[job.jobId] || [];
    const final = finalOf(known);
    const row = rows[job.jobId];
    const rowState = row ? row.state : 'no row';
    if (final && final.message.startsWith('agent ledger write failed: ')) {
      // Reported because it could not be stored.
      if (row && row.state !== 'downloading') problems.push(`${job.jobId}: ledger write failed but the ledger holds "${rowState}"`);
    } else if (final && rowState !== final.state) {
      const lags = ledgerMayLag && (RANK[rowState] ?? 0) < RANK[final.state];
      if (!lags) problems.push(`${job.jobId}: the service has "${final.state}", the ledger "${rowState}"`);
    } else if (!final && known.length > 0 && (RANK[rowState] ?? 0) < 1 && !ledgerMayLag) {
      problems.push(`${job.jobId}: the service has "${known.at(-1).state}", the ledger "${rowState}"`);
    }
  }
  return problems;
}

// --- what reached the printers

// How many copies an "error" job may have printed: those its message says reached the
// spooler, none otherwise.
function copiesOfError(message) {
  const m = /after (\d+) of \d+ copies reached the spooler|(\d+) of \d+ copies submitted/.exec(message);
  return m ? Number(m[1] ?? m[2]) : 0;
}

async function cupsUnfinished(stack) {
  const { stdout } = await run('lpstat', ['-o'], { env: { ...process.env, ...stack.agentEnv } });
  return stdout.trim();
}

// Copies at the printers, jobs CUPS completed and CUPS jobs that took in their document, per
// job: {jobId: {printed, completed, documents}}.
async function printedCopies(stack, jobs) {
  // Each job's end is in CUPS a moment before the printer has written the whole document.
  const deadline = Date.now() + 60000;
  while ((await cupsUnfinished(stack)) !== '' && Date.now() < deadline) await sleep(500);
  await sleep(1000);
  const ippNames = fs.readdirSync(stack.ippSpool);
  const raw = rawPrints(stack.rawSpool);
  const cups = cupsJobsByName(stack.cupsSpool);
  const documents = cupsJobsWithDocument(stack.cupsSpool);
  const out = {};
  for (const job of jobs) {
    out[job.jobId] = {
      printed: job.kind === 'pdf' ? ippPrintsOf(stack.ippSpool, job.jobId, ippNames) : raw.get(job.digest) || 0,
      completed: (cups.get(`larkspire:${job.jobId}`) || {})[JOB_COMPLETED] || 0,
      documents: documents.get(`larkspire:${job.jobId}`) || 0,
    };
  }
  return out;
}

// --- the audit

function statesText(states) {
  return states.map((s) => (s.message ? `${s.state} (${s.message})` : s.state)).join(', ') || 'none';
}

// Every check of a finished campaign, run once the agent has stopped: answers
// {problems, tally, figures}. `expectError(job, final)` may add a campaign's own
// demand on a job's error message (a text when it is not met).
async function audit(stack, jobs, { ledgerMayLag = false, expectError = () => null } = {}) {
  const problems = [];
  const states = await jobs.states();
  const ledger = await readLedger(path.join(stack.data, 'agent.db'));
  if (ledger.integrity !== 'ok') problems.push(`ledger integrity check: ${ledger.integrity}`);
  problems.push(...ledgerDisagreements(jobs.list, states, ledger.rows, { ledgerMayLag }));
  const leftovers = fs.readdirSync(path.join(stack.data, 'tmp')).filter((n) => n.startsWith('job-'));
  if (leftovers.length) problems.push(`document files left in tmp: ${leftovers.join(', ')}`);

  const copies = await printedCopies(stack, jobs.list);
  const unfinished = await cupsUnfinished(stack);
  if (unfinished) problems.push(`CUPS jobs left unfinished:\n${unfinished}`);
  const tally = {};
  let duplicates = 0;
  // Jobs told to be submitted again although every copy's document was in CUPS: the
  // customer would print them twice had they printed, and could have had them without.
  let resubmitWithDocuments = 0;
  for (const job of jobs.list) {
    const known = states[job.jobId] || [];
    const final = finalOf(known);
    const { printed, completed, documents } = copies[job.jobId];
    const said = (text) => problems.push(`${job.jobId} (${job.kind}, qty ${job.qty}, ${JSON.stringify(job.serve)}): ${text}; states: ${statesText(known)}`);
    if (finals(known).length > 1) said('more than one final state');
    if (printed !== completed) said(`${printed} copies at the printer but ${completed} jobs completed in CUPS`);
    let expected = 0;
    let outcome = final ? final.state : 'none';
    if (final && final.state === 'done') {
      expected = job.qty;
    } else if (final) {
      expected = copiesOfError(final.message);
      if (final.message.includes('submit the job again') && documents >= job.qty) {
        resubmitWithDocuments++;
        said(`told to submit the job again with all ${documents} of its documents in CUPS`);
      }
      const demand = expectError(job, final);
      if (demand) said(demand);
    } else if (job.cancelled) {
      outcome = ledger.rows[job.jobId] ? ledger.rows[job.jobId].state : 'none';
      if (!['cancelled', 'none'].includes(outcome)) said(`cancelled without a final state, but the ledger has "${outcome}"`);
    } else {
      said('no final state');
    }
    const failedDownload = final && final.state === 'error' && final.message.startsWith('download failed: ');
    if (job.bad && !failedDownload && !(job.cancelled && !final)) {
      said('a broken document did not fail its download');
    }
    if (printed !== expected) said(`printed ${printed} times, expected ${expected}`);
    if (printed > expected) duplicates++;
    const key = `${outcome}${job.cancelled ? ' (cancel sent)' : ''}${job.bad ? ' (broken document)' : ''}, ${printed} of ${job.qty} printed`;
    tally[key] = (tally[key] || 0) + 1;
  }
  return { problems, tally, figures: { jobs: jobs.list.length, duplicates, resubmitWithDocuments, ledger: ledger.integrity } };
}

// Writes a campaign's figures beside the other test output and shows them in the test log.
function report(t, name, figures) {
  const dir = process.env.LARKSPIRE_CAMPAIGN_OUT || path.join(ROOT, 'build', 'campaigns');
  fs.mkdirSync(dir, { recursive: true });
  const record = { campaign: name, form: LONG ? 'long' : 'short', date: new Date().toISOString(), ...figures };
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify(record, null, 2) + '\n');
  t.diagnostic(`${name}: ${JSON.stringify(record)}`);
}

// Fails with the first problems of an audit.
function assertClean(assert, problems) {
  assert.equal(problems.length, 0, `${problems.length} problems:\n${problems.slice(0, 25).join('\n')}`);
}

module.exports = {
  LONG, FINAL, size, sleep, randomSource, documentFault, Jobs, finalOf, spawnAgent, connected, rssKiB,
  readLedgerCopy, ledgerDisagreements, audit, report, assertClean,
};
