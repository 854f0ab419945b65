'use strict';
// The Windows build of the agent under Wine, whose spooler shows the queues of the
// private CUPS: printers reported with state and capabilities, a raw job printed byte
// for byte and followed with the spooler's job id, a failure reported with the backend's
// message, and the states replayed after a dropped connection. Wine cannot list a print
// queue (its EnumJobsW is a stub), so a job is followed to "printing" and no further; and
// its spooler does not pass on a CUPS queue's state (a queue stopped with cupsdisable
// stays "online"), so printer changes are not looked for here. A PDF job finds a stand-in
// for SumatraPDF beside a copy of the agent, outside Program Files and owned by the Wine
// user: the agent refuses to run it (it would run as LocalSystem), and the stand-in never
// starts. The runner's command line with the stand-in is tested in tests/winspool.
// `diagnose` from a copy of the agent without SumatraPDF beside it fails that check.
// LARKSPIRE_WINDOWS_AGENT names the agent's .exe, LARKSPIRE_WINDOWS_SUMATRA the stand-in;
// without the agent the suite skips.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const os = require('os');
const { execFile } = require('child_process');
const { skipReason, startStack, until, reconnect, rawDocument } = require('./stack');
const { onePagePDF } = require('../../tools/devservice/lib/pdf');

const ROOT = path.resolve(__dirname, '..', '..');
const WINE_AGENT = path.join(ROOT, 'scripts', 'lib', 'wine_agent.sh');

function windowsSkipReason() {
  const exe = process.env.LARKSPIRE_WINDOWS_AGENT;
  if (!exe) return 'LARKSPIRE_WINDOWS_AGENT does not name the Windows agent';
  if (!fs.existsSync(exe)) return `no Windows agent at ${exe}`;
  if (!fs.existsSync('/usr/lib/wine/wine64')) return 'wine64 is not installed';
  return skipReason(WINE_AGENT);
}

const reason = windowsSkipReason();

describe('the Windows agent under Wine', { skip: reason || false, timeout: 10 * 60 * 1000 }, () => {
  let stack;
  let bin;
  let standInArgs;

  before(async () => {
    // The agent looks for SumatraPDF.exe beside itself: a copy of both in a folder of their own.
    bin = fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-wine-bin-'));
    standInArgs = path.join(bin, 'sumatra-args.txt');
    const exe = path.join(bin, 'larkspire-agent.exe');
    fs.copyFileSync(path.resolve(process.env.LARKSPIRE_WINDOWS_AGENT || ''), exe);
    const standIn = process.env.LARKSPIRE_WINDOWS_SUMATRA;
    if (standIn) fs.copyFileSync(path.resolve(standIn), path.join(bin, 'SumatraPDF.exe'));
    stack = await startStack({
      binary: WINE_AGENT,
      env: {
        LARKSPIRE_WINE_EXE: exe,
        // The stand-in writes its arguments (to a path of the Wine host's drive Z:) and
        // exits 0, as SumatraPDF does once it has handed the document to the spooler.
        LARKSPIRE_HELPER_STEPS: 'out\nspooled',
        LARKSPIRE_HELPER_ARGS: `Z:${standInArgs.replace(/\//g, '\\')}`,
      },
    });
  });

  after(async () => {
    if (stack) await stack.stop();
    if (bin) fs.rmSync(bin, { recursive: true, force: true });
  });

  async function submit(body) {
    return (await stack.call('POST', '/v1/jobs', { computerId: stack.computerId, ...body })).jobId;
  }

  async function reached(jobId, states) {
    const job = await stack.call('GET', `/v1/jobs/${jobId}?until=${states}&wait=60000`);
    assert.ok(states.split(',').includes(job.state), `job ${jobId}: ${JSON.stringify(job.states)}\n${stack.diagnostics()}`);
    return job;
  }

  it('reports the CUPS queues with state and capabilities', async () => {
    const computer = await stack.call('GET', `/control/computers/${stack.computerId}`);
    const byName = Object.fromEntries(computer.printers.map((p) => [p.osName, p]));
    assert.ok(byName.IPP && byName.Raw, `printers reported: ${Object.keys(byName)}`);
    assert.equal(byName.IPP.isDefault, true);
    assert.equal(byName.Raw.isDefault, false);
    for (const p of [byName.IPP, byName.Raw]) assert.equal(p.state, 'online', `${p.osName}: ${p.stateDetail}`);
    assert.ok(Object.keys(byName.IPP.capabilities.papers).length > 0, JSON.stringify(byName.IPP.capabilities));
    assert.ok(byName.IPP.capabilities.copies >= 1);
    assert.ok(byName.IPP.capabilities.nup.includes(1));
  });

  it('prints a raw document byte for byte and reports received, then printing with the spooler job', async () => {
    const doc = rawDocument('windows raw');
    const jobId = await submit({ printer: 'Raw', document: doc.toString('base64'), contentType: 'raw' });
    const job = await reached(jobId, 'printing,done,error');
    assert.deepEqual(job.states.map((s) => s.state).slice(0, 2), ['received', 'printing'], JSON.stringify(job.states));
    assert.ok(Number(job.states[1].osJobId) > 0, `the printing state names the spooler job: ${JSON.stringify(job.states)}`);
    await until('the document in the raw spool', () =>
      fs.readdirSync(stack.rawSpool).some((f) => fs.readFileSync(path.join(stack.rawSpool, f)).equals(doc)), 30000);
  });

  it('reports an error with the backend message for a printer that does not exist', async () => {
    const jobId = await submit({ printer: 'No Such Printer', document: rawDocument('missing').toString('base64'), contentType: 'raw' });
    const job = await reached(jobId, 'done,error');
    assert.equal(job.state, 'error', JSON.stringify(job.states));
    assert.match(job.states.at(-1).message, /"No Such Printer" is not a printer on this computer: printer "No Such Printer" not found/);
  });

  it('re-creates the SumatraPDF settings folder at start and refuses a SumatraPDF that others could change', { skip: !process.env.LARKSPIRE_WINDOWS_SUMATRA && 'LARKSPIRE_WINDOWS_SUMATRA does not name the stand-in' }, async () => {
    // What an earlier run left in the settings folder is gone after a restart.
    const settings = path.join(stack.data, 'sumatra');
    await stack.agent.stop();
    fs.writeFileSync(path.join(settings, 'left-over.txt'), 'stale');
    await stack.startAgent();
    assert.deepEqual(fs.readdirSync(settings), []);

    fs.writeFileSync(path.join(stack.documents, 'wine.pdf'), onePagePDF('Printed under Wine'));
    const jobId = await submit({ printer: 'Raw', documentPath: 'wine.pdf', options: { color: false } });
    const job = await reached(jobId, 'done,error');
    assert.equal(job.state, 'error', JSON.stringify(job.states));
    assert.match(job.states.at(-1).message,
      /^print failed: SumatraPDF\.exe is not trusted: [A-Z]:\\.*\\SumatraPDF\.exe is not under [A-Z]:\\Program Files$/);
    assert.equal(fs.existsSync(standInArgs), false, 'the stand-in was not started');
  });

  it('diagnose without SumatraPDF beside the agent: its line fails and says what to do, and the exit status is 1', async () => {
    // A copy of the agent alone in its folder, run beside the running agent (diagnose
    // only reads).
    const lone = fs.mkdtempSync(path.join(os.tmpdir(), 'larkspire-wine-lone-'));
    try {
      const exe = path.join(lone, 'larkspire-agent.exe');
      fs.copyFileSync(path.resolve(process.env.LARKSPIRE_WINDOWS_AGENT), exe);
      const { code, stdout } = await new Promise((resolve, reject) => {
        execFile(WINE_AGENT, ['diagnose', '--data-dir', stack.data],
          { env: { ...process.env, ...stack.agentEnv, LARKSPIRE_WINE_EXE: exe }, timeout: 120000 },
          (err, out, stderr) => {
            if (err && typeof err.code !== 'number') reject(new Error(`${err.message}\n${stderr}`));
            else resolve({ code: err ? err.code : 0, stdout: out });
          });
      });
      const line = stdout.split('\n').find((l) => /^\w+ +sumatrapdf: /.test(l));
      assert.ok(line, `no sumatrapdf line in:\n${stdout}`);
      assert.match(line, /^fail  sumatrapdf: [A-Z]:\\.*\\SumatraPDF\.exe is missing: PDF jobs cannot print \(what to do: install the agent again with its installer\)$/);
      assert.equal(code, 1, stdout);
    } finally {
      fs.rmSync(lone, { recursive: true, force: true });
    }
  });

  it('replays the job states in hello after a dropped connection', async () => {
    const jobs = (await stack.call('GET', '/v1/jobs')).jobs;
    const hello = await reconnect(stack);
    const replayed = Object.fromEntries(hello.d.jobs.map((j) => [j.jobId, j.state]));
    assert.ok(jobs.length >= 2, JSON.stringify(jobs));
    for (const j of jobs) assert.equal(replayed[j.jobId], j.state, `hello replays job ${j.jobId}`);
    assert.ok(hello.d.printers.some((p) => p.osName === 'Raw'), 'hello carries the printers');
  });
});
