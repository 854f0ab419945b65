'use strict';
// The local page in a real browser (Debian's Chromium, driven by playwright-core) against
// the real agent, the development service and the private CUPS: the open link, the
// device sign-in, the printer cards, server texts shown literally, the page after an
// agent restart, keyboard use and accessible names. Every page is watched for console
// errors and content-security-policy violations. Screenshots of each state go to
// build/test-output/page/.

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');
const { promisify, isDeepStrictEqual } = require('util');

const run = promisify(execFile);
const { skipReason, startStack, until, freePort } = require('./stack');

const ROOT = path.resolve(__dirname, '..', '..');
const SHOTS = path.join(ROOT, 'build', 'test-output', 'page');
const CHROMIUM = process.env.LARKSPIRE_CHROMIUM || '/usr/bin/chromium';
const FAST_MS = 2000;
const SLOW_MS = 10000;
const FRESH_LINK =
  'This page needs a fresh link. Run larkspire-agent open again (with sudo on macOS and Linux, from an administrator prompt on Windows).';
const EXPIRED_LINK =
  'This link has expired or was already used. Run: larkspire-agent open (as root)';
const PAPERS_RULE = 'Each paper size needs a name (up to 40 characters) and a width and height from 10 to 2000 mm.';
// Markup the page must show as text; an element with this id would prove otherwise.
// Without quotes, which the agent's JSON log lines would escape.
const MARKUP = (where) => `<img src=x id=pwned-${where}><b>${where}</b>`;

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch {
    return null;
  }
}

const playwright = loadPlaywright();
const reason = skipReason() ||
  (!playwright && 'playwright-core is not installed (scripts/setup runs npm ci in tests/e2e)') ||
  (!fs.existsSync(CHROMIUM) && `no Chromium at ${CHROMIUM} (scripts/setup installs it)`) ||
  null;
if (reason && process.env.LARKSPIRE_CI === '1') {
  it('finds what it needs (LARKSPIRE_CI=1)', () => assert.fail(`missing in CI: ${reason}`));
}


const isPath = (p) => (req) => new URL(req.url()).pathname === p;

describe('the local page in a browser', { skip: reason || false, timeout: 10 * 60 * 1000 }, () => {
  let stack;
  let browser;
  let port;
  let origin;
  const pages = [];

  before(async () => {
    port = await freePort();
    origin = `http://127.0.0.1:${port}`;
    stack = await startStack({ signedIn: false, config: { local_ui_port: port } });
    const log = fs.readFileSync(path.join(stack.data, 'agent.log'), 'utf8');
    assert.ok(log.includes(`127.0.0.1:${port}`), `the agent listens on its own port ${port}`);
    fs.mkdirSync(SHOTS, { recursive: true });
    browser = await playwright.chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  });

  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  // Every page of a test: no console error and no CSP violation, unless the test expects
  // the failed requests it names.
  afterEach(async () => {
    const seen = pages.splice(0).flatMap((page) => page.problems.filter((p) => !page.expected.some((re) => re.test(p))));
    for (const page of browser ? browser.contexts().flatMap((c) => c.pages()) : []) await page.context().close();
    assert.deepEqual(seen, [], 'console errors or CSP violations');
  });

  // A fresh browser profile with a page that counts its API calls in the page itself,
  // so that a test can read them right after moving the page's clock.
  async function newPage(options = {}) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 900 }, ...options });
    await context.addInitScript(() => {
      window.__calls = {};
      const fetch = window.fetch;
      window.fetch = (input, init) => {
        const p = new URL(String(input), location.href).pathname;
        window.__calls[p] = (window.__calls[p] || 0) + 1;
        return fetch.call(window, input, init);
      };
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    const page = await context.newPage();
    page.problems = [];
    page.expected = [];
    page.on('console', (m) => {
      if (m.type() === 'error') page.problems.push(m.text());
    });
    page.on('pageerror', (e) => page.problems.push(`uncaught: ${e.message}`));
    pages.push(page);
    return page;
  }

  const calls = (page, p) => page.evaluate((x) => window.__calls[x] || 0, p);
  // An API read from inside the page, with both halves of its session as the page sends them.
  const apiGet = (page, p) => page.evaluate((x) => fetch(x, {
    headers: { 'X-Larkspire-Session': sessionStorage.getItem('larkspire-session') },
  }).then((r) => r.json()), p);

  // The one-time link as `larkspire-agent open` prints it where there is no desktop.
  async function openLink() {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const { stdout } = await run(stack.binary, ['open', '--data-dir', stack.data], { env, timeout: 30000 });
    const link = stdout.trim().split('\n').at(-1);
    assert.match(link, new RegExp(`^${origin}/\\?t=[0-9a-f]{48}$`), stdout);
    return link;
  }

  // A page opened through a fresh link, on a clock the test moves (paused once loaded).
  async function openPage(options) {
    const page = await newPage(options);
    await page.clock.install();
    await page.goto(await openLink());
    await page.locator('#conn').filter({ hasNotText: 'Loading' }).waitFor();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
    return page;
  }

  // Moves the page's clock poll by poll until check() holds (the agent or the service
  // gets there in its own time).
  async function pollUntil(page, what, check) {
    const end = Date.now() + 60000;
    while (!(await check())) {
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}\n${stack.diagnostics()}`);
      const tick = page.waitForRequest(isPath('/api/logs'));
      await page.clock.runFor(SLOW_MS);
      await tick;
      await new Promise((r) => setTimeout(r, 100)); // give the agent a moment between polls
    }
  }

  // The pending poll fires after exactly `ms`, twice in a row. Starts from a finished poll:
  // the log request is made after the next poll is scheduled.
  async function assertPollsEvery(page, ms) {
    const settled = page.waitForRequest(isPath('/api/logs'));
    await page.clock.runFor(SLOW_MS);
    await settled;
    for (let i = 0; i < 2; i++) {
      const before = await calls(page, '/api/status');
      await page.clock.runFor(ms - 1);
      assert.equal(await calls(page, '/api/status'), before, `no poll before ${ms} ms`);
      const tick = page.waitForRequest(isPath('/api/logs'));
      await page.clock.runFor(1);
      assert.equal(await calls(page, '/api/status'), before + 1, `a poll at ${ms} ms`);
      await tick;
    }
  }

  async function screenshots(page, state) {
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await page.screenshot({ path: path.join(SHOTS, `${state}-${colorScheme}.png`), fullPage: true });
    }
    const size = page.viewportSize();
    await page.setViewportSize({ width: 360, height: 740 });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `${state}: no sideways scrolling at 360 px (content is ${width} px wide)`);
    await page.screenshot({ path: path.join(SHOTS, `${state}-360.png`), fullPage: true });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize(size);
  }

  const shown = (page, selector) => page.locator(selector).isVisible();
  const text = (page, selector) => page.locator(selector).textContent();

  // Reloads the printer list through its button; the old cards go first, so that what
  // a test reads afterwards is the new list.
  async function refreshPrinters(page) {
    await page.locator('#printer-list').evaluate((list) => list.replaceChildren());
    await page.click('#printers-refresh');
    await page.locator('article.printer').first().waitFor();
  }

  function card(page, osName) {
    return page.locator('article.printer').filter({ has: page.getByText(osName, { exact: true }) });
  }

  async function pendingCode() {
    const { codes } = await stack.call('GET', '/control/device');
    const pending = codes.filter((c) => c.status === 'pending');
    assert.equal(pending.length, 1, JSON.stringify(codes));
    return pending[0].userCode;
  }

  it('opens through a one-time link that sets the cookie and leaves the address bar without the code', async () => {
    const page = await newPage();
    const link = await openLink();
    const res = await page.goto(link);
    assert.equal(res.status(), 200);
    assert.equal(page.url(), `${origin}/`);
    const [cookie] = (await page.context().cookies()).filter((c) => c.name === 'ls_ui');
    assert.ok(cookie, 'the session cookie is set');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    // The page's half of the session left the address bar for this tab's storage.
    assert.match(await page.evaluate(() => sessionStorage.getItem('larkspire-session')), /^[0-9a-f]{48}$/);
    await page.locator('#conn', { hasText: 'Signed out' }).waitFor();
    assert.equal(await shown(page, '#signin'), true);
    assert.equal(await shown(page, '#printers'), false);
    assert.equal(await shown(page, '#account'), false);
    assert.equal(await text(page, '#st-conn'), 'Not signed in');
    assert.equal(await text(page, '#st-id'), 'None yet');
    assert.ok((await text(page, '#logs')).includes('local UI listening'));
    await screenshots(page, 'signed-out');

    const again = await newPage();
    again.expected.push(/status of 403/);
    const second = await again.goto(link);
    assert.equal(second.status(), 403);
    assert.equal((await again.locator('body').textContent()).trim(), EXPIRED_LINK);
  });

  it('shows a refused sign-in: the service failing the request, then the code denied', async () => {
    await stack.call('POST', '/control/config', { deviceInterval: 1 });
    const page = await openPage();
    page.expected.push(/status of 400/);
    await stack.call('POST', '/control/fail', { path: '/auth/device/code', status: 503 });
    await page.click('#signin-btn');
    await page.locator('#banner').waitFor();
    const banner = await text(page, '#banner');
    assert.ok(banner.startsWith('Sign in failed: '), banner);
    assert.equal(await page.locator('#signin-btn').isEnabled(), true);
    await assertPollsEvery(page, SLOW_MS);
    assert.equal(await shown(page, '#banner'), true, 'the refusal stays after the next good poll');

    await page.click('#signin-btn');
    await page.locator('#code-box').waitFor();
    assert.equal(await shown(page, '#banner'), false, 'a new sign-in clears the old refusal');
    await stack.call('POST', '/control/device/deny', { userCode: await pendingCode() });
    await pollUntil(page, 'the denial', () => shown(page, '#st-error'));
    const status = await apiGet(page, '/api/status');
    assert.ok(status.error, JSON.stringify(status));
    assert.equal(await text(page, '#st-error'), status.error);
    assert.equal(await shown(page, '#code-box'), false);
    assert.equal(await page.locator('#signin-btn').isEnabled(), true);
    await assertPollsEvery(page, SLOW_MS);
  });

  it('signs in through the device flow, polling every 2 s while waiting and every 10 s after', async () => {
    await stack.call('POST', '/control/config', { organizationName: MARKUP('org') });
    const page = await openPage();
    await page.click('#signin-btn');
    await page.locator('#code-box').waitFor();
    const userCode = await pendingCode();
    assert.equal(await text(page, '#user-code'), userCode);
    const link = page.locator('#verify-link');
    assert.equal(await link.textContent(), `${stack.service.origin}/device`);
    assert.equal(await link.getAttribute('href'), `${stack.service.origin}/device`);
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.deepEqual((await link.getAttribute('rel')).split(' ').sort(), ['noopener', 'noreferrer']);
    assert.equal(await page.locator('#signin-btn').isDisabled(), true);
    await screenshots(page, 'signing-in');
    await assertPollsEvery(page, FAST_MS);

    await stack.call('POST', '/control/device/approve', { userCode });
    await pollUntil(page, 'the sign-in', () => shown(page, '#account'));
    assert.equal(await shown(page, '#printers'), true);
    assert.equal(await shown(page, '#signin'), false);
    const [computer] = (await stack.call('GET', '/control/computers')).computers;
    stack.computerId = computer.computerId;
    assert.equal(await text(page, '#st-id'), computer.computerId);
    assert.equal(await text(page, '#org'), MARKUP('org'));
    assert.equal(await page.locator('#pwned-org').count(), 0);
    await pollUntil(page, 'the connection', async () => (await text(page, '#conn')) === 'Connected');
    assert.equal(await text(page, '#st-conn'), 'Connected to Larkspire');
    await card(page, 'IPP').waitFor();
    await card(page, 'Raw').waitFor();
    await assertPollsEvery(page, SLOW_MS);
    assert.equal(await calls(page, '/api/printers'), 1, 'the printer list is loaded once, not polled');
    await screenshots(page, 'signed-in');
  });

  // The service's settings for IPP, sent to the agent, and the page showing them.
  async function configure(page, setting) {
    const from = await stack.frameCursor();
    await stack.call('POST', `/control/computers/${stack.computerId}/printer-config`, {
      printers: [{ osName: 'IPP', enabled: true, customPapers: [], ...setting }],
    });
    await stack.framesSince(from, { t: 'printer.config', dir: 'out' });
    await until('the agent to hold the new settings', async () => {
      const printers = await apiGet(page, '/api/printers');
      return printers.some((p) => p.osName === 'IPP' && isDeepStrictEqual(p.setting.defaultOptions, setting.defaultOptions));
    });
    await refreshPrinters(page);
  }

  // Clicks `button` and answers the printer.update it sent, once the service confirmed it.
  async function saved(page, button, note) {
    const from = await stack.frameCursor();
    await button.click();
    await note.filter({ hasText: /^Saved$/ }).waitFor();
    const [update] = await stack.framesSince(from, { t: 'printer.update', dir: 'in' });
    assert.ok(update, 'a printer.update reached the service');
    const [config] = await stack.framesSince(update.seq, { t: 'printer.config', dir: 'out' });
    assert.ok(config, 'the service confirmed with printer.config');
    return { update: update.d, config: config.d };
  }

  it('saves alias, live flag, default paper and remarks as a printer.update the service confirms', async () => {
    const page = await openPage();
    const ipp = card(page, 'IPP');
    await ipp.waitFor();
    const options = await ipp.getByLabel('Default paper').locator('option').allTextContents();
    assert.equal(options[0], 'Printer default');
    const paper = options[1];
    await ipp.getByLabel('Live (accepts jobs)').setChecked(false);
    await ipp.getByLabel('Alias').fill('  Front desk  ');
    await ipp.getByLabel('Default paper').selectOption(paper);
    await ipp.getByLabel('Remarks').fill('Second floor');
    const { update, config } = await saved(page, ipp.getByRole('button', { name: 'Save', exact: true }), ipp.locator('.note').first());
    assert.deepEqual(update, { osName: 'IPP', enabled: false, displayName: 'Front desk', remarks: 'Second floor', defaultOptions: { paper } });
    const stored = config.printers.find((p) => p.osName === 'IPP');
    assert.equal(stored.displayName, 'Front desk');

    await refreshPrinters(page);
    const front = card(page, 'IPP');
    await front.getByRole('heading', { name: 'Front desk' }).waitFor();
    assert.equal(await front.locator('.os-name').textContent(), 'IPP');
    assert.equal(await front.getByLabel('Live (accepts jobs)').isChecked(), false);
    assert.equal(await front.getByLabel('Default paper').inputValue(), paper);
    assert.equal(await front.getByLabel('Remarks').inputValue(), 'Second floor');
  });

  it('keeps copies and duplex when the paper changes, removes paper for "Printer default", and shows an unknown default paper', async () => {
    const page = await openPage();
    await configure(page, { defaultOptions: { copies: 2, duplex: 'long-edge', paper: 'Nonexistent Paper' } });
    const ipp = card(page, 'IPP');
    const select = ipp.getByLabel('Default paper');
    await select.locator('option', { hasText: 'Nonexistent Paper' }).waitFor({ state: 'attached' });
    const options = await select.locator('option').allTextContents();
    assert.deepEqual(options.slice(0, 2), ['Printer default', 'Nonexistent Paper']);
    assert.equal(options.filter((o) => o === 'Nonexistent Paper').length, 1);
    assert.equal(await select.inputValue(), 'Nonexistent Paper');

    const save = ipp.getByRole('button', { name: 'Save', exact: true });
    const note = ipp.locator('.note').first();
    await select.selectOption({ label: 'Printer default' });
    let { update } = await saved(page, save, note);
    assert.deepEqual(update.defaultOptions, { copies: 2, duplex: 'long-edge' });

    await select.selectOption({ index: 2 });
    const paper = await select.inputValue();
    ({ update } = await saved(page, save, note));
    assert.deepEqual(update.defaultOptions, { copies: 2, duplex: 'long-edge', paper });
  });

  it('refuses a 21st custom paper and a 9.94 mm side in the page, and sends 9.95 mm', async () => {
    const page = await openPage();
    await configure(page, { defaultOptions: {} });
    const ipp = card(page, 'IPP');
    const add = ipp.getByRole('button', { name: 'Add paper size' });
    const note = ipp.locator('.papers .note');
    const rows = ipp.locator('.paper-row');
    for (let i = 0; i < 20; i++) await add.click();
    assert.equal(await rows.count(), 20);
    await add.click();
    assert.equal(await rows.count(), 20);
    assert.equal(await note.textContent(), 'At most 20 custom paper sizes.');
    assert.match(await note.getAttribute('class'), /\berror\b/);
    while ((await rows.count()) > 1) await rows.last().getByRole('button', { name: 'Remove' }).click();

    const row = rows.first();
    await row.getByLabel('Paper name').fill(' Label ');
    await row.getByLabel('Width in mm').fill('9.94');
    await row.getByLabel('Height in mm').fill('50');
    const save = ipp.getByRole('button', { name: 'Save paper sizes' });
    await save.click();
    assert.equal(await note.textContent(), PAPERS_RULE);
    for (const [width, height] of [['', '50'], ['100', '2000.05'], ['-100', '50']]) {
      await row.getByLabel('Width in mm').fill(width);
      await row.getByLabel('Height in mm').fill(height);
      await save.click();
      assert.equal(await note.textContent(), PAPERS_RULE, `${width} x ${height}`);
    }
    assert.equal(await calls(page, '/api/printers/IPP/custom-papers'), 0, 'nothing was sent');

    await row.getByLabel('Width in mm').fill('9.95');
    await row.getByLabel('Height in mm').fill('2000.04');
    const { update } = await saved(page, save, note);
    assert.deepEqual(update, { osName: 'IPP', customPapers: [{ name: 'Label', width: 100, height: 20000 }] });
    await refreshPrinters(page);
    const back = card(page, 'IPP').locator('.paper-row');
    await back.first().waitFor();
    assert.equal(await back.first().getByLabel('Width in mm').inputValue(), '10');
    assert.ok((await card(page, 'IPP').getByLabel('Default paper').locator('option').allTextContents()).includes('Label'));
  });

  it('shows the server\'s errors beside the save buttons', async () => {
    const page = await openPage();
    page.expected.push(/status of 400/);
    const ipp = card(page, 'IPP');
    await ipp.waitFor();
    // The field stops typing at 100 characters; a script does not.
    await ipp.getByLabel('Alias').evaluate((input) => { input.value = 'x'.repeat(101); });
    await ipp.getByRole('button', { name: 'Save', exact: true }).click();
    const note = ipp.locator('.note').first();
    await note.filter({ hasText: 'alias is longer than 100 characters' }).waitFor();
    assert.match(await note.getAttribute('class'), /\berror\b/);
    assert.equal(await ipp.getByRole('button', { name: 'Save', exact: true }).isEnabled(), true);

    // A refusal of the custom papers as the agent words it when the socket is down.
    await page.route('**/custom-papers', (route) =>
      route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'not connected to Larkspire, try again once connected\n' }));
    await ipp.getByRole('button', { name: 'Save paper sizes' }).click();
    await ipp.locator('.papers .note.error', { hasText: /^not connected to Larkspire, try again once connected$/ }).waitFor();
  });

  it('shows markup in a notice, a log line, an organization name and a printer name literally', async () => {
    const jobId = (await stack.call('POST', '/v1/jobs', {
      computerId: stack.computerId, printer: MARKUP('log'), document: Buffer.from('x').toString('base64'), contentType: 'raw',
    })).jobId;
    await stack.call('GET', `/v1/jobs/${jobId}?until=done,error&wait=60000`);
    const page = await newPage();
    await page.route('**/api/status', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.notices = [...body.notices, MARKUP('notice')];
      await route.fulfill({ response: res, json: body });
    });
    await page.route('**/api/printers', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.push({ osName: MARKUP('printer'), state: MARKUP('state'), papers: [MARKUP('paper')], setting: { osName: MARKUP('printer'), enabled: true, defaultOptions: {}, customPapers: [] } });
      await route.fulfill({ response: res, json: body });
    });
    await page.goto(await openLink());
    await card(page, MARKUP('printer')).waitFor();
    assert.equal(await page.locator('#notices p').last().textContent(), MARKUP('notice'));
    assert.equal(await text(page, '#org'), MARKUP('org'));
    await page.locator('#logs', { hasText: MARKUP('log') }).waitFor();
    for (const where of ['notice', 'log', 'org', 'printer', 'state', 'paper']) {
      assert.equal(await page.locator(`#pwned-${where}`).count(), 0, `no element from the ${where}`);
    }
    assert.equal(await page.locator('main img, main b').count(), 0);
  });

  it('links the verification address only for http and https', async () => {
    const cases = [
      ['https://larkspire.example/device', true],
      ['http://127.0.0.1:9/device', true],
      ['javascript:alert(1)', false],
      ['ftp://larkspire.example/device', false],
      ['not an address', false],
    ];
    const page = await newPage();
    let uri = '';
    await page.route('**/api/status', async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), signedIn: false, userCode: 'BCDF-GHJK', verificationUri: uri } });
    });
    await page.clock.install();
    await page.goto(await openLink());
    for (const [address, linked] of cases) {
      uri = address;
      await page.clock.runFor(SLOW_MS);
      await page.locator('#verify-link', { hasText: address }).waitFor();
      assert.equal(await page.locator('#verify-link').getAttribute('href'), linked ? address : null, address);
    }
  });

  it('can be used with the keyboard alone, and every control has an accessible name', async () => {
    const page = await openPage();
    await card(page, 'Raw').waitFor();
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = nodes.filter((n) => !n.ignored && ['button', 'textbox', 'checkbox', 'combobox', 'spinbutton', 'link'].includes(n.role?.value));
    assert.ok(controls.length >= 12, `controls found: ${controls.length}`);
    const unnamed = controls.filter((n) => !(n.name?.value || '').trim()).map((n) => n.role.value);
    assert.deepEqual(unnamed, [], 'controls without an accessible name');

    // Tab through the whole page: every control is reached, each with a visible focus.
    const reached = [];
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      const focus = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        return { what: e.id || e.getAttribute('aria-label') || e.textContent.trim() || e.tagName, outline: getComputedStyle(e).outlineStyle };
      });
      if (!focus) continue;
      assert.notEqual(focus.outline, 'none', `${focus.what} shows its focus`);
      reached.push(focus.what);
    }
    for (const what of ['printers-refresh', 'p0-enabled', 'p0-alias', 'p0-paper', 'p0-remarks', 'Add paper size', 'Save paper sizes', 'Print a test page', 'logs-refresh', 'logs', 'signout-btn']) {
      assert.ok(reached.includes(what), `Tab reaches ${what}: ${reached}`);
    }

    // Operate a card: add a paper size, fill it and save, all from the keyboard.
    const first = page.locator('article.printer').first();
    await first.getByRole('button', { name: 'Add paper size' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Paper name');
    await page.keyboard.type('Keyboard');
    await page.keyboard.press('Tab');
    await page.keyboard.type('100');
    await page.keyboard.press('Tab');
    await page.keyboard.type('150');
    await page.keyboard.press('Tab'); // Remove
    await page.keyboard.press('Tab'); // Add paper size
    await page.keyboard.press('Tab'); // Save paper sizes
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Save paper sizes');
    const from = await stack.frameCursor();
    await page.keyboard.press('Enter');
    const [update] = await stack.framesSince(from, { t: 'printer.update', dir: 'in' });
    assert.ok(update.d.customPapers.some((p) => p.name === 'Keyboard' && p.width === 1000 && p.height === 1500), JSON.stringify(update.d));

    // The live flag with Space, saved with Enter.
    const live = first.getByLabel('Live (accepts jobs)');
    const was = await live.isChecked();
    await live.focus();
    await page.keyboard.press('Space');
    await first.getByRole('button', { name: 'Save', exact: true }).focus();
    const mark = await stack.frameCursor();
    await page.keyboard.press('Enter');
    const [change] = await stack.framesSince(mark, { t: 'printer.update', dir: 'in' });
    assert.equal(change.d.enabled, !was);
  });

  it('shows recent jobs with their titles, and a job in error with its whole message', async () => {
    const submit = async (body) => {
      const { jobId } = await stack.call('POST', '/v1/jobs', {
        computerId: stack.computerId, document: Buffer.from('recent\n').toString('base64'), contentType: 'raw', ...body,
      });
      return (await stack.call('GET', `/v1/jobs/${jobId}?until=done,error&wait=60000`)).state;
    };
    assert.equal(await submit({ printer: 'Raw', title: MARKUP('title') }), 'done');
    // A printer the computer does not have: the spooler's refusal is the message.
    assert.equal(await submit({ printer: 'Gone away', title: 'Quarterly report' }), 'error');

    const page = await openPage();
    const row = (title) => page.locator('#job-list tr').filter({ has: page.locator('td.job-title', { hasText: title }) }).first();
    await row('Quarterly report').waitFor();
    const done = row(MARKUP('title'));
    assert.equal(await done.locator('td.job-title').textContent(), MARKUP('title'));
    assert.equal(await done.locator('td.job-state').textContent(), 'done');
    assert.equal(await page.locator('#pwned-title').count(), 0);

    const failed = row('Quarterly report');
    const job = (await apiGet(page, '/api/jobs')).find((j) => j.title === 'Quarterly report');
    assert.ok(job.message.startsWith('print failed: '), job.message);
    assert.equal(await failed.locator('td.job-state').textContent(), 'error');
    assert.equal(await failed.locator('td').nth(1).textContent(), 'Gone away');
    assert.equal(await failed.locator('td.job-message').textContent(), job.message);
    const box = await failed.locator('td.job-message').evaluate((td) => ({ scroll: td.scrollWidth, client: td.clientWidth }));
    assert.ok(box.scroll <= box.client, 'the whole message is shown, not cut off');
    await screenshots(page, 'recent-jobs');
  });

  it('prints a test page from a printer card and shows the outcome beside its button', async () => {
    const page = await openPage();
    const jobsBefore = (await apiGet(page, '/api/jobs')).length;
    const sentPages = () => fs.readdirSync(stack.ippSpool).filter((f) => /^\d+-larkspire_test_page\.(?!prn$)/.test(f)).length;
    const before = sentPages();
    // The outcome is asked for every half second once the press is answered.
    const press = async (printer, want) => {
      const note = card(page, printer).locator('.test-page .note');
      await card(page, printer).getByRole('button', { name: 'Print a test page' }).click();
      const end = Date.now() + 60000;
      while ((await note.textContent()) === 'Sending' || (await note.textContent()) === '') {
        if (Date.now() > end) assert.fail(`no test page outcome on ${printer}\n${stack.diagnostics()}`);
        await page.clock.runFor(500);
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.match(await note.textContent(), want);
      return note;
    };
    await card(page, 'IPP').waitFor();
    const sent = await press('IPP', /^Sent to the printer$/);
    assert.equal(await sent.getAttribute('class'), 'note ok');
    await until('the test page in the IPP printer', () => sentPages() === before + 1);

    // A queue that refuses jobs: the spooler's reason, in full, beside the button.
    const cupsEnv = { ...process.env, CUPS_SERVER: stack.cupsEnv.CUPS_SERVER };
    await run('cupsreject', ['-r', 'closed for the test', 'Raw'], { env: cupsEnv });
    try {
      const failed = await press('Raw', /\S/);
      assert.equal(await failed.getAttribute('class'), 'note error');
      const outcome = await apiGet(page, '/api/printers/Raw/test-page');
      assert.equal(outcome.state, 'error');
      assert.equal(await failed.textContent(), outcome.message);
      await screenshots(page, 'test-page');
    } finally {
      await run('cupsaccept', ['Raw'], { env: cupsEnv });
    }
    assert.equal((await apiGet(page, '/api/jobs')).length, jobsBefore, 'a test page is no job in the ledger');
  });

  it('asks for a fresh link after an agent restart', async () => {
    const page = await openPage();
    page.expected.push(/status of 401/);
    await stack.agent.stop();
    await stack.startAgent();
    await page.clock.runFor(SLOW_MS);
    await page.locator('#banner', { hasText: FRESH_LINK }).waitFor();
    assert.equal(await text(page, '#banner'), FRESH_LINK);

    await page.goto(await openLink());
    await page.locator('#conn', { hasText: /^Connected$/ }).waitFor();
    assert.equal(await shown(page, '#banner'), false);
  });

  it('signs out only after confirmation', async () => {
    const page = await openPage();
    await page.locator('#account').waitFor();
    page.once('dialog', (d) => d.dismiss());
    await page.click('#signout-btn');
    assert.equal(await calls(page, '/api/signout'), 0);
    let message = '';
    page.once('dialog', (d) => { message = d.message(); d.accept(); });
    await page.click('#signout-btn');
    await page.locator('#conn', { hasText: 'Signed out' }).waitFor();
    assert.equal(message, 'Sign out this computer? It stops receiving print jobs.');
    assert.equal(await shown(page, '#signin'), true);
    assert.equal(await shown(page, '#printers'), false);
    assert.equal(await page.locator('article.printer').count(), 0);
  });
});

if (reason) console.log(`# browser suite skipped: ${reason}`);
