'use strict';
// Sign-in as the service gives it: the OAuth 2.0 device authorization grant
// (RFC 8628) for the client "larkspire-agent", the page where a person approves
// or denies a user code, and the registration that turns an approved code's
// access token into a computer with its agent token.

const crypto = require('crypto');
const { HttpError, badRequest, notFound, conflict, randomHex, readObject, sendJSON, bearer, check } = require('./http');

const CLIENT_ID = 'larkspire-agent';
const GRANT_TYPE = 'urn:ietf:params:oauth:grant-type:device_code';
// No vowels and no look-alike characters, as RFC 8628 section 6.1 suggests.
const USER_CODE_ALPHABET = 'BCDFGHJKLMNPQRSTVWXZ';
const ACCESS_TOKEN_SECONDS = 600;

function newUserCode() {
  let s = '';
  for (let i = 0; i < 8; i++) s += USER_CODE_ALPHABET[crypto.randomInt(USER_CODE_ALPHABET.length)];
  return `${s.slice(0, 4)}-${s.slice(4)}`;
}

// People type codes in any case and with or without the hyphen.
const normalizeUserCode = (s) => String(s || '').toUpperCase().replace(/[^A-Z0-9]/g, '');

function statusOf(code, now = Date.now()) {
  if (code.status !== 'issued' && now >= code.expiresAt) return 'expired';
  return code.status;
}

function codeView(code) {
  return {
    userCode: code.userCode,
    deviceCode: code.deviceCode,
    status: statusOf(code),
    interval: code.interval,
    expiresAt: new Date(code.expiresAt).toISOString(),
    polls: code.polls,
  };
}

function findCode(svc, userCode) {
  const want = normalizeUserCode(userCode);
  for (const code of svc.deviceCodes.values()) {
    if (normalizeUserCode(code.userCode) === want) return code;
  }
  throw notFound(`no device code with user code ${JSON.stringify(userCode)}`);
}

// Approves or denies a pending code; used by the page and the control API.
function decide(svc, userCode, approve) {
  const code = findCode(svc, userCode);
  const status = statusOf(code);
  if (status !== 'pending') throw conflict('not_pending', `user code ${code.userCode} is ${status}`);
  code.status = approve ? 'approved' : 'denied';
  svc.trace('device code', code.userCode, code.status);
  svc.notify();
  return codeView(code);
}

// Changes a code's polling interval or remaining lifetime (0 expires it now).
function adjust(svc, userCode, { interval, expiresIn }) {
  const code = findCode(svc, userCode);
  if (interval !== undefined) code.interval = interval;
  if (expiresIn !== undefined) code.expiresAt = Date.now() + expiresIn * 1000;
  return codeView(code);
}

function oauthError(res, status, error, description) {
  sendJSON(res, status, { error, error_description: description });
}

async function deviceCode(svc, req, res) {
  const body = await readObject(req, { forms: true });
  if (body.client_id !== CLIENT_ID) {
    return oauthError(res, 401, 'invalid_client', `unknown client_id ${JSON.stringify(body.client_id)}`);
  }
  const now = Date.now();
  const code = {
    deviceCode: randomHex(32),
    userCode: newUserCode(),
    status: 'pending', // approved, denied, issued (the access token was handed out)
    interval: svc.config.deviceInterval,
    expiresAt: now + svc.config.deviceExpiresIn * 1000,
    lastPoll: now, // the client must wait one interval before its first poll too
    polls: 0,
  };
  svc.deviceCodes.set(code.deviceCode, code);
  svc.trace('device code issued, user code', code.userCode);
  svc.notify();
  const page = `${svc.origin}/device`;
  sendJSON(res, 200, {
    device_code: code.deviceCode,
    user_code: code.userCode,
    verification_uri: page,
    verification_uri_complete: `${page}?user_code=${encodeURIComponent(code.userCode)}`,
    expires_in: svc.config.deviceExpiresIn,
    interval: code.interval,
  });
}

async function deviceToken(svc, req, res) {
  const body = await readObject(req, { forms: true });
  if (body.client_id !== CLIENT_ID) {
    return oauthError(res, 401, 'invalid_client', `unknown client_id ${JSON.stringify(body.client_id)}`);
  }
  if (body.grant_type !== GRANT_TYPE) {
    return oauthError(res, 400, 'unsupported_grant_type', `grant_type must be ${GRANT_TYPE}`);
  }
  const code = svc.deviceCodes.get(body.device_code);
  if (!code) return oauthError(res, 400, 'invalid_grant', 'unknown device_code');
  const now = Date.now();
  code.polls++;
  const status = statusOf(code, now);
  if (status === 'issued') return oauthError(res, 400, 'invalid_grant', 'device_code already used');
  if (status === 'expired') return oauthError(res, 400, 'expired_token', 'device_code expired');
  if (status === 'denied') return oauthError(res, 400, 'access_denied', 'the user denied the request');
  const early = now - code.lastPoll < code.interval * 1000;
  code.lastPoll = now;
  if (early) {
    // RFC 8628 3.5: the client adds 5 seconds for this and every later request.
    code.interval += 5;
    return oauthError(res, 400, 'slow_down', `polled faster than every ${code.interval - 5} s`);
  }
  if (status === 'pending') return oauthError(res, 400, 'authorization_pending', 'waiting for the user');
  const accessToken = randomHex(24);
  code.status = 'issued';
  svc.accessTokens.set(accessToken, {
    userCode: code.userCode,
    expiresAt: now + ACCESS_TOKEN_SECONDS * 1000,
    used: false,
  });
  svc.notify();
  sendJSON(res, 200, { access_token: accessToken, token_type: 'Bearer', expires_in: ACCESS_TOKEN_SECONDS });
}

async function register(svc, req, res) {
  const token = bearer(req);
  const grant = svc.accessTokens.get(token);
  if (!token) throw new HttpError(401, 'unauthorized', 'an access token is required (Authorization: Bearer ...)');
  if (!grant || grant.used || Date.now() >= grant.expiresAt) {
    throw new HttpError(401, 'invalid_token', 'the access token is unknown, used or expired');
  }
  const body = await readObject(req);
  const userCode = check.string(body, 'userCode', { required: true });
  if (normalizeUserCode(userCode) !== normalizeUserCode(grant.userCode)) {
    throw badRequest(`userCode ${JSON.stringify(userCode)} is not the code this access token was approved for`);
  }
  const facts = {};
  for (const key of ['hostname', 'os', 'osVersion', 'arch', 'agentVersion']) facts[key] = check.string(body, key, { dflt: '' });
  facts.hardwareId = check.string(body, 'hardwareId', { dflt: null });
  grant.used = true;
  const computer = svc.createComputer(facts);
  const issued = svc.issueToken(computer);
  svc.trace('registered computer', computer.computerId, JSON.stringify(facts.hostname));
  svc.notify();
  sendJSON(res, 201, {
    computerId: computer.computerId,
    agentToken: issued.token,
    organizationId: computer.organizationId,
    organizationName: computer.organizationName,
  });
}

// --- the approval page

const escapeHTML = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function page(svc, res, status, { userCode = '', message = '' }) {
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Larkspire sign-in (development)</title>
<style>body{font-family:sans-serif;max-width:32em;margin:3em auto}input{font-size:1.4em;letter-spacing:.1em;width:9em}
button{font-size:1.1em;margin:.8em .5em 0 0}.msg{padding:.6em;background:#eef}</style></head>
<body><h1>Connect a computer</h1>
${message ? `<p class="msg">${escapeHTML(message)}</p>` : ''}
<form method="post" action="/device">
<p><label>Code shown by the agent<br><input name="user_code" value="${escapeHTML(userCode)}" autocomplete="off" autofocus></label></p>
<button name="action" value="approve">Approve</button><button name="action" value="deny">Deny</button>
</form>
<p><small>The computer joins ${escapeHTML(svc.config.organizationName)}.</small></p></body></html>
`;
  const body = Buffer.from(html);
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length });
  res.end(body);
}

async function pagePost(svc, req, res) {
  const body = await readObject(req, { forms: true });
  const userCode = String(body.user_code || '');
  if (body.action !== 'approve' && body.action !== 'deny') {
    return page(svc, res, 400, { userCode, message: 'Press Approve or Deny.' });
  }
  try {
    const view = decide(svc, userCode, body.action === 'approve');
    const message =
      view.status === 'approved'
        ? `Approved ${view.userCode}. The computer finishes signing in by itself.`
        : `Denied ${view.userCode}. The computer will not be signed in.`;
    page(svc, res, 200, { message });
  } catch (err) {
    if (!(err instanceof HttpError)) throw err;
    page(svc, res, err.status, { userCode, message: err.status === 404 ? 'No such code. Check the code shown by the agent.' : err.message });
  }
}

function install(svc) {
  svc.route('POST', /^\/auth\/device\/code$/, (req, res) => deviceCode(svc, req, res));
  svc.route('POST', /^\/auth\/device\/token$/, (req, res) => deviceToken(svc, req, res));
  svc.route('POST', /^\/agent\/v1\/register$/, (req, res) => register(svc, req, res));
  svc.route('GET', /^\/device$/, (req, res, _, url) => {
    page(svc, res, 200, { userCode: url.searchParams.get('user_code') || '' });
  });
  svc.route('POST', /^\/device$/, (req, res) => pagePost(svc, req, res));
}

module.exports = { install, decide, adjust, codeView, CLIENT_ID, GRANT_TYPE };
