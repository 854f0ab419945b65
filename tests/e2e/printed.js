'use strict';
// What reached the private CUPS's printers (scripts/lib/cups.sh), read from their output
// and from CUPS's own records: how often each agent job was printed.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

// CUPS job states in its control files.
const JOB_CANCELED = 7;
const JOB_ABORTED = 8;
const JOB_COMPLETED = 9;
const JOB_ENDED = [JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED];

function spoolFiles(dir) {
  return fs.readdirSync(dir).map((name) => path.join(dir, name)).filter((p) => fs.statSync(p).isFile());
}

// The documents the IPP printer (ippeveprinter) received for a job. It keeps each as
// "<its job id>-<job name>.<format>", the name lower-cased with every character but
// letters, digits and '-' made '_'; the ".prn" files beside them are its own output.
function ippPrintsOf(dir, jobId, names = fs.readdirSync(dir)) {
  const name = `larkspire:${jobId}`.replace(/[^A-Za-z0-9-]/g, '_').toLowerCase();
  const document = new RegExp(`^\\d+-${name}\\.(?!prn$)`);
  return names.filter((f) => document.test(f)).length;
}

// The raw printer keeps each connection's bytes as one file: {sha256 hex: files}.
function rawPrints(dir) {
  const counts = new Map();
  for (const p of spoolFiles(dir)) {
    const digest = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    counts.set(digest, (counts.get(digest) || 0) + 1);
  }
  return counts;
}

// One IPP attribute's header as CUPS writes it: tag, name length, name, value length.
function attributeHead(tag, name) {
  const head = Buffer.alloc(3 + name.length + 2);
  head.writeUInt8(tag, 0);
  head.writeUInt16BE(name.length, 1);
  head.write(name, 3, 'latin1');
  return head.subarray(0, -2);
}

const NAME_AT = attributeHead(0x42, 'job-name');
const STATE_AT = attributeHead(0x23, 'job-state');

const DOCUMENT_AT = attributeHead(0x49, 'document-format-supplied');

// Each job's control file ("c" and its number, kept after the job ends) is an IPP
// message holding its name and its state; fn(name, state, data) for each.
function eachControlFile(spool, fn) {
  for (const file of fs.readdirSync(spool).filter((f) => /^c\d+$/.test(f))) {
    const data = fs.readFileSync(path.join(spool, file));
    const nameAt = data.indexOf(NAME_AT);
    const stateAt = data.indexOf(STATE_AT);
    if (nameAt < 0 || stateAt < 0) continue;
    const nameLength = data.readUInt16BE(nameAt + NAME_AT.length);
    const nameStart = nameAt + NAME_AT.length + 2;
    const name = data.subarray(nameStart, nameStart + nameLength).toString('utf8');
    fn(name, data.readInt32BE(stateAt + STATE_AT.length + 2), data);
  }
}

// CUPS's own record of every job it has had, by job name: {name: {state: count}}. A
// document that reached the spool or the printer proves nothing: a cancelled job's may
// stay there.
function cupsJobsByName(spool) {
  const byName = new Map();
  eachControlFile(spool, (name, state) => {
    const states = byName.get(name) || {};
    states[state] = (states[state] || 0) + 1;
    byName.set(name, states);
  });
  return byName;
}

// By job name, how many of its CUPS jobs received their document whole, whatever became
// of them after: CUPS records a document's format in the job once it has taken it in.
function cupsJobsWithDocument(spool) {
  const byName = new Map();
  eachControlFile(spool, (name, state, data) => {
    if (data.indexOf(DOCUMENT_AT) >= 0) byName.set(name, (byName.get(name) || 0) + 1);
  });
  return byName;
}

// The CUPS jobs of one agent job, {state: count}.
function cupsJobStates(spool, jobId) {
  return cupsJobsByName(spool).get(`larkspire:${jobId}`) || {};
}

module.exports = {
  JOB_COMPLETED, JOB_ENDED, spoolFiles, ippPrintsOf, rawPrints, cupsJobsByName, cupsJobsWithDocument,
  cupsJobStates,
};
