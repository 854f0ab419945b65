'use strict';
// The real agent between a private CUPS and the development service: printers
// reported, PDF and raw jobs printed and reported, failures reported, and the
// ledger's promises kept across a dropped connection and a kill -9.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { execFile } = require('child_process');
const run = require('util').promisify(execFile);
const { onePagePDF } = require('../../tools/devservice/lib/pdf');
const { skipReason, startStack, AgentProcess, until, reconnect, rawDocument } = require('./stack');
const { JOB_COMPLETED, JOB_ENDED, spoolFiles, ippPrintsOf, cupsJobStates } = require('./printed');

const FINAL = ['done', 'error'];
const KILL_JOBS = Number(process.env.LARKSPIRE_E2E_KILL_JOBS) || 10;

const reason = skipReason();
// In CI (LARKSPIRE_CI=1) a missing prerequisite fails the suite instead of skipping it.
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}

describe('larkspire-agent end to end', { skip: reason || false, timeout: 15 * 60 * 1000 }, () => {
  let stack;
  const afterKill = []; // the kill -9 batch: {jobId, qty, final job, copies CUPS completed}
  // Another program holds the local page's port for the whole suite: the agent must
  // print all the same and keep retrying the page.
  let portHolder;

  before(async () => {
    portHolder = net.createServer();
    await new Promise((resolve, reject) => portHolder.once('error', reject).listen(0, '127.0.0.1', resolve));
    stack = await startStack({ config: { local_ui_port: portHolder.address().port } });
  });

  after(async () => {
    if (stack) await stack.stop();
    if (portHolder) portHolder.close();
  });

  async function submit(body) {
    return (await stack.call('POST', '/v1/jobs', { computerId: stack.computerId, ...body })).jobId;
  }

  // The job once it has a final state (the service caps one wait at 60 s).
  async function finished(jobId, ms = 180000) {
    const end = Date.now() + ms;
    for (;;) {
      const job = await stack.call('GET', `/v1/jobs/${jobId}?until=done,error&wait=60000`);
      if (FINAL.includes(job.state)) return job;
      if (Date.now() > end) assert.fail(`job ${jobId} has no final state after ${ms} ms: ${JSON.stringify(job.states)}\n${stack.diagnostics()}`);
    }
  }

  async function printRaw(label) {
    const doc = rawDocument(label);
    const jobId = await submit({ printer: 'Raw', document: doc.toString('base64'), contentType: 'raw', title: label });
    return { jobId, doc };
  }

  // Get-Jobs through ipptool at `uri`, with the operation attributes `attrs` (ipptool's
  // ATTR lines after the printer's URI); answers what ipptool prints.
  async function ippGetJobs(uri, attrs) {
    const test = path.join(stack.work, 'get-jobs.test');
    const lines = attrs.map((a) => `  ATTR ${a}\n`).join('');
    fs.writeFileSync(test, `{
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
${lines}}
`);
    const env = { ...process.env, ...stack.agentEnv };
    return (await run('ipptool', ['-tv', uri, test], { timeout: 30000, env })).stdout;
  }

  // The jobs the IPP printer (ippeveprinter) holds, as ipptool prints their attributes.
  function ippPrinterJobs() {
    return ippGetJobs(stack.cupsEnv.LARKSPIRE_CUPS_IPP_URI, ['keyword which-jobs all', 'keyword requested-attributes all']);
  }

  function rawSpoolCopies(doc) {
    return spoolFiles(stack.rawSpool).filter((p) => fs.readFileSync(p).equals(doc)).length;
  }

  it('reports the CUPS printers with their capabilities', async () => {
    const computer = await stack.call('GET', `/control/computers/${stack.computerId}`);
    const byName = Object.fromEntries(computer.printers.map((p) => [p.osName, p]));
    assert.ok(byName.IPP && byName.Raw, `printers reported: ${Object.keys(byName)}`);
    assert.equal(byName.IPP.isDefault, true);
    assert.equal(byName.Raw.isDefault, false);
    const papers = byName.IPP.capabilities.papers;
    // A4 is 210 x 297 mm, in tenths of a millimetre.
    const a4 = Object.entries(papers).find(([, size]) => size[0] === 2100 && size[1] === 2970);
    assert.ok(a4, `no A4-sized paper among ${JSON.stringify(papers)}`);
    assert.ok(byName.IPP.capabilities.copies >= 1);
    assert.ok(byName.IPP.capabilities.nup.includes(1));
  });

  it('prints a PDF at the IPP printer with its options and reports received, printing, done', async () => {
    const computer = await stack.call('GET', `/control/computers/${stack.computerId}`);
    const ipp = computer.printers.find((p) => p.osName === 'IPP');
    // A5, 148 x 210 mm: not the printer's default, so the option shows at the printer.
    const [a5] = Object.entries(ipp.capabilities.papers).find(([, size]) => size[0] === 1480 && size[1] === 2100) || [];
    assert.ok(a5, `no A5-sized paper among ${JSON.stringify(ipp.capabilities.papers)}`);
    fs.writeFileSync(path.join(stack.documents, 'hello.pdf'), onePagePDF('Printed by the end-to-end suite'));
    const jobId = await submit({ printer: 'IPP', documentPath: 'hello.pdf', options: { copies: 2, paper: a5, duplex: 'long-edge' } });
    const job = await finished(jobId);
    assert.deepEqual(job.states.map((s) => s.state), ['received', 'printing', 'done'], JSON.stringify(job.states));
    assert.ok(job.states[1].osJobId, 'the printing state names the CUPS job');
    await until('the document at the IPP printer', () => ippPrintsOf(stack.ippSpool, jobId) === 1, 20000);

    // The only job the IPP printer has had so far (the kill -9 test comes later).
    const attrs = await ippPrinterJobs();
    assert.match(attrs, /copies \(integer\) = 2\b/);
    assert.match(attrs, /sides \(keyword\) = two-sided-long-edge/);
    assert.match(attrs, /x-dimension=14800 y-dimension=21000/);
  });

  it('prints a raw document byte for byte', async () => {
    const { jobId, doc } = await printRaw('raw byte for byte');
    const job = await finished(jobId);
    assert.equal(job.state, 'done', JSON.stringify(job.states));
    assert.equal(rawSpoolCopies(doc), 1, 'exactly one identical copy in the raw spool');
  });

  it('prints while another program holds the local page\'s port, and says so in its log', async () => {
    const { jobId, doc } = await printRaw('page port taken');
    const job = await finished(jobId);
    assert.equal(job.state, 'done', JSON.stringify(job.states));
    assert.equal(rawSpoolCopies(doc), 1);
    const log = fs.readFileSync(path.join(stack.data, 'agent.log'), 'utf8');
    assert.match(log, /"msg":"local UI unavailable, printing continues, retrying"/);
    assert.doesNotMatch(log, /"msg":"local UI listening"/);
  });

  it('reports an error for a job to a printer that does not exist', async () => {
    const jobId = await submit({ printer: 'No Such Printer', document: rawDocument('missing').toString('base64'), contentType: 'raw' });
    const job = await finished(jobId);
    assert.equal(job.state, 'error', JSON.stringify(job.states));
    assert.ok(job.states.at(-1).message, 'the error says why');
  });

  it('refuses a second agent on the same data directory', async () => {
    const second = new AgentProcess(stack.data, stack.agentEnv);
    const { code } = await second.exit(30000);
    assert.equal(code, 1, second.stderr);
    // An agent that ends without being asked is logged as such (the main log is not set up
    // yet, so the record goes to standard error) and exits with 1 for the service manager.
    const record = JSON.parse(second.stderr.trim().split('\n').at(-1));
    assert.equal(record.level, 'ERROR', second.stderr);
    assert.equal(record.msg, 'agent stopped unexpectedly', second.stderr);
    assert.ok(record.err.startsWith('open ledger (is the agent already running?): '), second.stderr);
    assert.ok(stack.agent.running, 'the first agent keeps running');
  });

  it('reconnects after a dropped connection, replays job states and prints on', async () => {
    const jobs = await stack.call('GET', '/v1/jobs');
    const known = jobs.jobs.filter((j) => FINAL.includes(j.state));
    const hello = await reconnect(stack);
    const replayed = Object.fromEntries(hello.d.jobs.map((j) => [j.jobId, j.state]));
    for (const j of known) assert.equal(replayed[j.jobId], j.state, `hello replays job ${j.jobId}`);

    const { jobId, doc } = await printRaw('after the drop');
    const job = await finished(jobId);
    assert.equal(job.state, 'done', JSON.stringify(job.states));
    assert.equal(rawSpoolCopies(doc), 1);
  });

  it(`recovers from kill -9 in the middle of ${KILL_JOBS} jobs: one final state each, nothing printed twice`, async (t) => {
    const from = await stack.frameCursor();
    const jobs = [];
    for (let i = 0; i < KILL_JOBS; i++) {
      // Every fifth job asks for two copies: two CUPS jobs, so a kill can fall between them.
      const qty = i % 5 === 4 ? 2 : 1;
      const doc = onePagePDF(`kill job ${i}`);
      jobs.push({ qty, jobId: await submit({ printer: 'IPP', document: doc.toString('base64'), qty }) });
    }
    // Kill once the agent is at work: a job has been taken on.
    const started = await stack.framesSince(from, { t: 'job.state', dir: 'in' }, 60000);
    assert.ok(started.length > 0, `no job.state before the kill\n${stack.diagnostics()}`);
    await stack.agent.kill9();
    await stack.startAgent();

    for (const job of jobs) {
      job.final = await finished(job.jobId);
      const finals = job.final.states.filter((s) => FINAL.includes(s.state));
      assert.equal(finals.length, 1, `job ${job.jobId} has one final state: ${JSON.stringify(job.final.states)}`);
    }
    // The restart cancels CUPS jobs the kill cut off before their document was in, and
    // watches the others to their end: once every job is final, CUPS has nothing left.
    const cupsJobs = async () =>
      (await run('lpstat', ['-o'], { env: { ...process.env, ...stack.agentEnv } })).stdout.trim();
    const left = await until('CUPS to finish its jobs', async () => ((await cupsJobs()) === '' ? 'none' : ''), 60000, 500)
      .catch(cupsJobs);
    assert.equal(left, 'none', 'CUPS jobs left unfinished after the restart');
    // CUPS writes a job's control file a moment after the job's state changes.
    const unsettled = () =>
      jobs.filter((job) => Object.keys(cupsJobStates(stack.cupsSpool, job.jobId)).some((s) => !JOB_ENDED.includes(Number(s))));
    const settled = await until('CUPS to record the ends of its jobs', async () => (unsettled().length === 0 ? 'yes' : ''), 60000, 500)
      .catch(() => JSON.stringify(unsettled().map((job) => cupsJobStates(stack.cupsSpool, job.jobId))));
    assert.equal(settled, 'yes', 'CUPS jobs without a recorded end');
    const tally = {};
    for (const job of jobs) {
      job.copies = cupsJobStates(stack.cupsSpool, job.jobId)[JOB_COMPLETED] || 0;
      assert.ok(job.copies <= job.qty, `job ${job.jobId} printed ${job.copies} times for ${job.qty} copies`);
      if (job.final.state === 'done') assert.equal(job.copies, job.qty, `job ${job.jobId} is done but not at the printer`);
      const key = `${job.final.state}, ${job.copies} of ${job.qty} printed`;
      tally[key] = (tally[key] || 0) + 1;
      afterKill.push(job);
    }
    t.diagnostic(`after the kill: ${JSON.stringify(tally)}`);
  });

  // A job handed to CUPS just before the kill, whose "printing" state was not yet in
  // the ledger, must not be failed with "submit the job again": it prints, and a
  // customer who follows that advice would get it twice. An error may only say that
  // some copies did not print.
  it('after kill -9, an error is reported only for copies that did not print', () => {
    assert.ok(afterKill.length > 0, 'the kill -9 test ran');
    for (const job of afterKill.filter((j) => j.final.state === 'error')) {
      const message = job.final.states.at(-1).message;
      assert.ok(job.copies < job.qty, `job ${job.jobId} printed in full but ended "error": ${message}`);
      if (job.copies === 0) assert.equal(message, 'agent restarted before printing; submit the job again');
      else assert.match(message, new RegExp(`^agent restarted after ${job.copies} of ${job.qty} copies reached the spooler`));
    }
  });

  // CUPS lists a finished job it has put aside (within a second or so of its end) from a
  // summary that lacks the job's name, unless the list asks for an attribute outside
  // that summary. The copies a killed agent handed over before it died must still be
  // found by name after the restart, or the job is reported as never printed.
  it('after a restart, finds the copies that finished before it', async () => {
    await stack.agent.stop();
    const jobId = crypto.randomUUID();
    const name = `larkspire:${jobId}`;
    const env = { ...process.env, ...stack.agentEnv };
    const doc = path.join(stack.work, 'finished-copy.prn');
    fs.writeFileSync(doc, rawDocument('finished copy'));
    for (let i = 0; i < 2; i++) await run('lp', ['-d', 'Raw', '-t', name, '-o', 'raw', doc], { env });
    // How the restarted agent asks CUPS for its jobs.
    const listed = () => ippGetJobs(`ipp://${encodeURIComponent(stack.cupsEnv.CUPS_SERVER)}/printers/Raw`, [
      'name requesting-user-name root', 'boolean my-jobs true', 'keyword which-jobs all',
      'keyword requested-attributes job-id,job-name,job-state,number-of-documents',
    ]);
    await until('CUPS to finish both copies and list them without their name', async () => {
      if ((cupsJobStates(stack.cupsSpool, jobId)[JOB_COMPLETED] || 0) < 2) return false;
      return !(await listed()).includes(name);
    }, 60000, 500);
    // The ledger as a kill between the second and the third copy leaves it.
    const row = { jobId, printerOsName: 'Raw', osJobId: 0, state: 'received', message: '', updatedAt: new Date().toISOString(), copies: 3 };
    await run('sqlite3', [path.join(stack.data, 'agent.db'), `INSERT OR REPLACE INTO jobs(key, value) VALUES (CAST('${jobId}' AS BLOB), '${JSON.stringify(row)}')`]);
    const from = await stack.frameCursor();
    await stack.startAgent();
    const [state] = await stack.framesSince(from, { t: 'job.state', dir: 'in' }, 30000);
    assert.ok(state && state.d.jobId === jobId, `no job.state for ${jobId}\n${stack.diagnostics()}`);
    assert.equal(state.d.message, 'agent restarted after 2 of 3 copies reached the spooler; the other copies were not printed');
  });
});

if (reason) console.log(`# end-to-end suite skipped: ${reason}`);
