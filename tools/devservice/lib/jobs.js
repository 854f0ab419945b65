'use strict';
// The customer side: POST /v1/jobs stores a document and dispatches it to the
// computer that has the printer; GET /v1/jobs/:id shows the states the agent
// reported. Documents are served at unguessable URLs, with per-job knobs that make
// the download misbehave for tests.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { MiB, HttpError, badRequest, notFound, conflict, randomHex, sha256Hex, readObject, sendJSON, check } = require('./http');

// JobOptions keys and their JSON types; anything else is refused so that a
// misspelt option fails the test that sent it instead of being ignored.
const JOB_OPTIONS = {
  copies: 'int', paper: 'string', duplex: 'string', color: 'bool', dpi: 'string', bin: 'string',
  media: 'string', collate: 'bool', fit_to_page: 'bool', rotate: 'int', pages: 'string', nup: 'int',
};

// Download knobs, all optional (see README).
const SERVE_KNOBS = {
  status: 'int', wrongDigest: 'bool', noContentLength: 'bool', contentLength: 'int', size: 'int',
  bytesPerSecond: 'int', stallAfter: 'int', dropAfter: 'int',
};

function checkFields(obj, table, what) {
  for (const [key, value] of Object.entries(obj)) {
    const type = table[key];
    if (!type) throw badRequest(`unknown ${what} key ${JSON.stringify(key)} (known: ${Object.keys(table).join(', ')})`);
    check[type](obj, key, type === 'int' ? { min: what === 'serve' ? 0 : -Infinity } : {});
    if (value === null) throw badRequest(`${what} ${JSON.stringify(key)} must not be null`);
  }
  return obj;
}

function loadDocument(svc, body) {
  const hasData = body.document !== undefined;
  const hasPath = body.documentPath !== undefined;
  if (hasData === hasPath) throw badRequest('give exactly one of "document" (base64) and "documentPath"');
  if (hasData) {
    const text = check.string(body, 'document').replace(/\s+/g, '');
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 === 1) throw badRequest('"document" is not base64');
    return Buffer.from(text, 'base64');
  }
  // Files are read only from the folder named at start, so that the API cannot
  // be used to read whatever the service's user can read.
  if (!svc.documentsDir) throw badRequest('"documentPath" needs the service started with --documents DIR');
  const wanted = check.string(body, 'documentPath', { required: true });
  let real;
  try {
    real = fs.realpathSync(path.resolve(svc.documentsDir, wanted));
  } catch (err) {
    throw badRequest(`documentPath: ${err.message}`);
  }
  if (!real.startsWith(svc.documentsDir + path.sep)) throw badRequest(`documentPath is outside ${svc.documentsDir}`);
  const stat = fs.statSync(real);
  if (!stat.isFile()) throw badRequest('documentPath is not a regular file');
  if (stat.size > 64 * MiB) throw badRequest('documentPath is larger than 64 MiB');
  return fs.readFileSync(real);
}

// The computer a job goes to: the named one, the only one, or the only one that
// reported the printer.
function pickComputer(svc, computerId, printer) {
  if (computerId !== undefined) return svc.computer(computerId);
  const all = [...svc.computers.values()];
  if (all.length === 1) return all[0];
  const having = all.filter((c) => c.printers.has(printer));
  if (having.length === 1) return having[0];
  throw badRequest(`"computerId" is required: ${all.length} computers, ${having.length} of them report ${JSON.stringify(printer)}`);
}

function jobView(svc, job) {
  const computer = svc.computers.get(job.computerId);
  const states = (computer && computer.jobStates.get(job.jobId)) || [];
  return {
    jobId: job.jobId,
    computerId: job.computerId,
    printer: job.printer,
    title: job.title,
    contentType: job.contentType,
    size: job.document.length,
    sha256: job.sha256,
    url: job.url,
    options: job.options,
    qty: job.qty,
    serve: job.serve,
    createdAt: job.createdAt,
    status: job.status, // queued, dispatched or cancelled (by the service)
    dispatches: job.dispatches,
    downloads: job.downloads,
    state: states.length ? states[states.length - 1].state : null,
    states,
  };
}

function dispatch(svc, job, conn) {
  job.status = 'dispatched';
  sendDispatch(svc, job, conn);
}

function sendDispatch(svc, job, conn) {
  const s = job.serve;
  job.dispatches++;
  return svc.send(conn, 'job.dispatch', {
    jobId: job.jobId,
    printerOsName: job.printer,
    title: job.title,
    contentType: job.contentType,
    url: job.url,
    sha256: s.wrongDigest ? sha256Hex(`not ${job.sha256}`) : job.sha256,
    size: s.size ?? job.document.length,
    options: job.options,
    qty: job.qty,
  });
}

// Called after hello.ok: jobs waiting for this computer, and, with the redispatch
// setting, dispatched jobs the agent has reported no state for.
function dispatchPending(svc, computer) {
  for (const job of svc.jobs.values()) {
    if (job.computerId !== computer.computerId) continue;
    const silent = !computer.jobStates.has(job.jobId);
    if (job.status === 'queued' || (job.status === 'dispatched' && silent && svc.config.redispatch)) {
      dispatch(svc, job, computer.conn);
    }
  }
}

async function createJob(svc, req, res) {
  const body = await readObject(req, { limit: 64 * MiB });
  const printer = check.string(body, 'printer', { required: true });
  const computer = pickComputer(svc, check.string(body, 'computerId', { nonEmpty: true }), printer);
  const document = loadDocument(svc, body);
  const isPDF = document.subarray(0, 5).toString('latin1') === '%PDF-';
  const documentPath = check.string(body, 'documentPath');
  const job = {
    jobId: check.string(body, 'jobId', { dflt: crypto.randomUUID(), nonEmpty: true }),
    computerId: computer.computerId,
    printer,
    title: check.string(body, 'title', { dflt: documentPath ? path.basename(documentPath) : 'document' }),
    contentType: check.string(body, 'contentType', { dflt: isPDF ? 'pdf' : 'raw' }),
    options: checkFields(check.object(body, 'options', { dflt: {} }), JOB_OPTIONS, 'options'),
    qty: check.int(body, 'qty', { dflt: 1 }),
    serve: checkFields(check.object(body, 'serve', { dflt: {} }), SERVE_KNOBS, 'serve'),
    document,
    sha256: sha256Hex(document),
    url: '',
    createdAt: new Date().toISOString(),
    status: 'queued',
    dispatches: 0,
    downloads: 0,
  };
  if (svc.jobs.has(job.jobId)) throw conflict('job_exists', `job ${JSON.stringify(job.jobId)} exists`);
  const key = randomHex(16);
  job.url = `${svc.origin}/documents/${key}`;
  svc.jobs.set(job.jobId, job);
  svc.documents.set(key, job.jobId);
  svc.trace(`job ${job.jobId} for ${JSON.stringify(printer)} on computer ${computer.computerId}, ${document.length} bytes`);
  const conn = svc.ready(computer);
  if (conn) dispatch(svc, job, conn);
  svc.notify();
  sendJSON(res, 201, jobView(svc, job));
}

// The job's dispatch once more, whatever the job's status: a service that lost track of
// what it sent repeats itself, and the agent must take a repeat in its stride.
function repeatDispatch(svc, computer, jobId) {
  const job = svc.jobs.get(jobId);
  if (!job || job.computerId !== computer.computerId) {
    throw notFound(`no job ${JSON.stringify(jobId)} for computer ${computer.computerId}`);
  }
  const conn = svc.ready(computer);
  if (!conn) throw conflict('not_connected', `computer ${computer.computerId} has no connection past hello`);
  const frame = sendDispatch(svc, job, conn);
  svc.notify();
  return { frame, job: jobView(svc, job) };
}

// job.cancel for any job id; a job still queued here is also withdrawn, which
// needs no connection.
function cancelJob(svc, computer, jobId) {
  const job = svc.jobs.get(jobId);
  const conn = svc.ready(computer);
  if (job && job.status === 'queued') job.status = 'cancelled';
  if (!conn) {
    if (job && job.status === 'cancelled') return { sent: false, job: jobView(svc, job) };
    throw conflict('not_connected', `computer ${computer.computerId} has no connection past hello`);
  }
  if (job) job.status = 'cancelled';
  const frame = svc.send(conn, 'job.cancel', { jobId });
  svc.notify();
  return { sent: true, frame, ...(job ? { job: jobView(svc, job) } : {}) };
}

// --- documents

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once the bytes are handed to the kernel, or the response is gone.
function flushed(res, buf) {
  return new Promise((resolve) => {
    if (buf.length === 0 || res.destroyed) return resolve();
    res.once('close', resolve);
    res.write(buf, () => {
      res.off('close', resolve);
      resolve();
    });
  });
}

async function serveDocument(svc, req, res, key) {
  const job = svc.jobs.get(svc.documents.get(key));
  if (!job) throw notFound('no such document');
  job.downloads++;
  svc.notify();
  const s = job.serve;
  if (s.status !== undefined && s.status !== 200) throw new HttpError(s.status, 'scripted', `scripted status ${s.status}`);
  const doc = job.document;
  const headers = {
    'Content-Type': job.contentType.startsWith('pdf') ? 'application/pdf' : 'application/octet-stream',
    'Cache-Control': 'no-store',
  };
  if (!s.noContentLength) headers['Content-Length'] = s.contentLength ?? doc.length;
  // A body that ends early or does not match its length must not leave a
  // reusable connection behind.
  const misframed = s.contentLength !== undefined || s.dropAfter !== undefined || s.stallAfter !== undefined;
  if (misframed) headers.Connection = 'close';
  res.writeHead(200, headers);
  const body = doc.subarray(0, Math.min(doc.length, s.dropAfter ?? Infinity, s.stallAfter ?? Infinity));
  if (s.bytesPerSecond) {
    const step = Math.max(1, Math.ceil(s.bytesPerSecond / 10));
    for (let off = 0; off < body.length && !res.destroyed; off += step) {
      res.write(body.subarray(off, off + step));
      await sleep(100);
    }
  } else {
    await flushed(res, body);
  }
  if (s.dropAfter !== undefined) {
    await flushed(res, Buffer.alloc(0));
    res.destroy();
  } else if (s.stallAfter === undefined) {
    res.end();
  } // a stalled body stays open until the client gives up or the service stops
}

function install(svc) {
  svc.route('POST', /^\/v1\/jobs$/, (req, res) => createJob(svc, req, res));
  svc.route('GET', /^\/v1\/jobs$/, (req, res) => {
    const list = [...svc.jobs.values()].map((job) => {
      const { states, ...rest } = jobView(svc, job);
      return { ...rest, states: states.map((s) => s.state) };
    });
    sendJSON(res, 200, { jobs: list });
  });
  svc.route('GET', /^\/v1\/jobs\/([^/]+)$/, async (req, res, [jobId], url) => {
    const job = svc.jobs.get(jobId);
    if (!job) throw notFound(`no job ${JSON.stringify(jobId)}`);
    // ?until=done,error&wait=MS waits for one of those states to be reported.
    const until = (url.searchParams.get('until') || '').split(',').filter(Boolean);
    if (until.length) {
      await svc.waitFor(() => jobView(svc, job).states.some((s) => until.includes(s.state)), Number(url.searchParams.get('wait')));
    }
    sendJSON(res, 200, jobView(svc, job));
  });
  svc.route('GET', /^\/documents\/([0-9a-f]{32})$/, (req, res, [key]) => serveDocument(svc, req, res, key));
}

module.exports = { install, dispatchPending, repeatDispatch, cancelJob, jobView };
