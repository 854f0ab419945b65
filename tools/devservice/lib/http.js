'use strict';
// HTTP plumbing shared by the devservice's routes: request bodies, JSON answers,
// the {"error":{"code","message"}} error shape, random identifiers.

const crypto = require('crypto');

const MiB = 1024 * 1024;

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const badRequest = (message) => new HttpError(400, 'bad_request', message);
const notFound = (message) => new HttpError(404, 'not_found', message);
const conflict = (code, message) => new HttpError(409, code, message);

function randomHex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

function sha256Hex(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

// Reads the whole body, refusing more than `limit` bytes without buffering them.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        reject(new HttpError(413, 'too_large', `request body is larger than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => failed || resolve(Buffer.concat(chunks)));
    req.on('error', (err) => failed || reject(err));
  });
}

// A JSON object from the body, whatever the declared type (curl -d says "form").
// With forms set, a form body (application/x-www-form-urlencoded) is read as a
// form: for the approval page and OAuth clients that post forms.
async function readObject(req, { limit = MiB, forms = false } = {}) {
  const body = await readBody(req, limit);
  const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (forms && type === 'application/x-www-form-urlencoded') {
    return Object.fromEntries(new URLSearchParams(body.toString('utf8')));
  }
  if (body.length === 0) return {};
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch (err) {
    throw badRequest(`body is not JSON: ${err.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw badRequest('body must be a JSON object');
  }
  return value;
}

function sendJSON(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value) + '\n');
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(body);
}

function sendError(res, err) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  if (err instanceof HttpError) {
    sendJSON(res, err.status, { error: { code: err.code, message: err.message } });
  } else {
    sendJSON(res, 500, { error: { code: 'internal', message: String((err && err.message) || err) } });
  }
}

function bearer(req) {
  const m = /^Bearer +(\S+)\s*$/i.exec(req.headers.authorization || '');
  return m ? m[1] : '';
}

// Field checks for request bodies: each returns the value (or the default when
// absent) and throws a 400 naming the field otherwise.
const check = {
  string(obj, key, { required = false, dflt, nonEmpty = required } = {}) {
    const v = obj[key];
    if (v === undefined || v === null) {
      if (required) throw badRequest(`"${key}" is required`);
      return dflt;
    }
    if (typeof v !== 'string') throw badRequest(`"${key}" must be a string`);
    if (nonEmpty && v === '') throw badRequest(`"${key}" must not be empty`);
    return v;
  },
  int(obj, key, { dflt, min = -Infinity, max = Infinity } = {}) {
    const v = obj[key];
    if (v === undefined || v === null) return dflt;
    if (!Number.isSafeInteger(v) || v < min || v > max) {
      const range = max === Infinity ? (min === -Infinity ? '' : ` of at least ${min}`) : ` from ${min} to ${max}`;
      throw badRequest(`"${key}" must be an integer${range}`);
    }
    return v;
  },
  bool(obj, key, { dflt } = {}) {
    const v = obj[key];
    if (v === undefined || v === null) return dflt;
    if (typeof v !== 'boolean') throw badRequest(`"${key}" must be true or false`);
    return v;
  },
  object(obj, key, { dflt } = {}) {
    const v = obj[key];
    if (v === undefined || v === null) return dflt;
    if (typeof v !== 'object' || Array.isArray(v)) throw badRequest(`"${key}" must be an object`);
    return v;
  },
};

module.exports = {
  MiB,
  HttpError,
  badRequest,
  notFound,
  conflict,
  randomHex,
  sha256Hex,
  readBody,
  readObject,
  sendJSON,
  sendError,
  bearer,
  check,
};
