// The administration console in a real browser: headless Chromium (the system's) driven by
// playwright-core against a gateway that runs the web UI child, once over HTTPS (the default,
// with the gateway's self-signed certificate) and once over plain HTTP. Through the pages only:
// log in, create a provider for the fake upstream with its keys, create a client key; then chat
// requests with that key, which must show on the dashboard and in the request logs.
//
// Environment: CORVANE_BIN (the gateway), PYTHON (an interpreter with Flask), CHROMIUM (default
// /usr/bin/chromium). SCREENSHOT_DIR, when set, receives the screenshots of the HTTPS run (they
// are always kept in the scratch directory while it exists); KEEP_E2E_DIR=1 keeps that directory.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve as resolvePath } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { REPLY_PARTS, startFakeUpstream } from './fake_upstream.mjs';
import { freePort, sleep, stopChild, track } from './processes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webuiDir = resolvePath(here, '../../webui');

function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// One request to the gateway; the self-signed certificate is trusted through `ca`.
function call(base, method, path, { body, headers = {}, ca } = {}) {
  const url = new URL(path, base);
  const lib = url.protocol === 'https:' ? https : http;
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = lib.request(url, {
      method, ca, agent: false,
      headers: { ...(payload === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${path} timed out`)));
    req.end(payload);
  });
}

class Gateway {
  constructor(bin, dir, port, tls) {
    Object.assign(this, { bin, dir, port, tls });
    this.base = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
    this.logPath = join(dir, 'corvane.log');
  }

  get ca() {
    return this.tls ? readFileSync(join(this.dir, 'data/cert.pem')) : undefined;
  }

  async start() {
    const log = openSync(this.logPath, 'a');
    this.child = spawn(this.bin, [], { cwd: this.dir, stdio: ['ignore', log, log] });
    track(this.child);
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    // Ready once the login page comes through from the web UI.
    const deadline = Date.now() + 30000;
    let last = 'not started';
    while (Date.now() < deadline) {
      if (await Promise.race([this.exited, sleep(0)])) throw new Error(`gateway ended during start-up; see ${this.logPath}`);
      if (!this.tls || existsSync(join(this.dir, 'data/cert.pem'))) {
        try {
          const res = await call(this.base, 'GET', '/admin/login', { ca: this.ca });
          if (res.status === 200) return;
          last = `GET /admin/login answered ${res.status}: ${res.text.slice(0, 200)}`;
        } catch (err) {
          last = err.message;
        }
      }
      await sleep(100);
    }
    throw new Error(`the console did not come up (${last}); see ${this.logPath}`);
  }

  stop() {
    return stopChild(this.child, this.exited);
  }
}

// Whether the gateway has an administration route (some come with later work): a loopback call
// needs no session, and a path without a route is answered as a page (a redirect to the login).
async function hasRoute(gw, method, path, body) {
  const res = await call(gw.base, method, `/admin/api${path}`, { body, ca: gw.ca });
  return res.status !== 302;
}

async function chat(gw, key, { stream = false } = {}) {
  const res = await call(gw.base, 'POST', '/v1/chat/completions', {
    ca: gw.ca,
    headers: { Authorization: `Bearer ${key}` },
    body: { model: 'gpt-4o-mini', stream, messages: [{ role: 'user', content: 'Say hello from the browser test' }] },
  });
  assert.equal(res.status, 200, res.text);
  assert.ok(res.text.includes(stream ? REPLY_PARTS[1] : REPLY_PARTS.join('')), res.text);
}

async function runConsole({ gw, fakeURL, shots, chromiumPath, profileDir }) {
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (gw.tls) args.push('--ignore-certificate-errors');
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath, headless: true, args, ignoreHTTPSErrors: gw.tls,
    viewport: { width: 1360, height: 860 }, permissions: ['clipboard-read', 'clipboard-write'],
    baseURL: gw.base,
  });
  const problems = [];
  // Refusals the steps below provoke on purpose, which the browser rightly logs.
  let expectRefusal = null;
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      if (expectRefusal && expectRefusal.test(msg.text())) return;
      problems.push(`${page.url()}: console error: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`${page.url()}: ${err.message}`));
  };
  context.on('page', watch);
  const page = context.pages()[0] || await context.newPage();
  watch(page);
  page.setDefaultTimeout(10000);
  const shot = async (name) => {
    if (shots) await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  };
  const pathOf = () => new URL(page.url()).pathname;

  try {
    // Without a session every page leads to the login.
    await page.goto('/admin/dashboard');
    assert.equal(pathOf(), '/admin/login');

    expectRefusal = /status of 401/;
    await page.fill('#password', 'not-the-password');
    await page.click('#login-form button[type=submit]');
    await page.locator('#notice').filter({ hasText: 'invalid password' }).waitFor();
    expectRefusal = null;
    await shot('login');

    await page.fill('#password', readFileSync(join(gw.dir, 'data/password.txt'), 'utf8').trim());
    await page.check('#remember');
    await page.click('#login-form button[type=submit]');
    await page.waitForURL('**/admin/dashboard');

    // A provider for the fake upstream, with a second upstream key switched off.
    await page.click('nav >> text=Providers');
    await page.waitForURL('**/admin/providers');
    await page.click('#new-provider');
    await page.fill('#p-name', 'fake');
    await page.selectOption('#p-type', 'openai');
    await page.fill('#p-base-url', `${fakeURL}/v1`);
    await page.fill('#p-api-key', 'sk-upstream-browser-1234');
    await page.fill('#p-priority', '1');
    await page.click('#add-model');
    await page.fill('#models tbody tr:last-child .m-name', 'gpt-4o-mini');
    // Prices in USD per million tokens: a cent or more per request, so the spend shows.
    await page.fill('#models tbody tr:last-child .m-input-price', '2000');
    await page.fill('#models tbody tr:last-child .m-output-price', '4000');
    await page.click('#save-provider');
    await page.locator('#editor-notice').filter({ hasText: 'Provider "fake" created.' }).waitFor();
    // The key is shown masked, in the form and in the list.
    assert.equal(await page.inputValue('#p-api-key'), 'sk-u****1234');
    await page.locator('#providers tbody tr', { hasText: 'fake' }).locator('text=sk-u****1234').waitFor();
    await page.fill('#new-key', 'sk-second-upstream-5678');
    await page.click('#key-form button[type=submit]');
    const second = page.locator('#provider-keys tbody tr', { hasText: 'sk-s****5678' });
    await second.locator('button', { hasText: 'Disable' }).click();
    await second.locator('text=disabled').waitFor();
    // Saving the form unchanged keeps the stored key (the masked text is not stored).
    await page.click('#save-provider');
    await page.locator('#editor-notice').filter({ hasText: 'Provider "fake" saved.' }).waitFor();
    await shot('providers');

    // A client key: its value is shown once, with a copy button.
    await page.click('nav >> text=API keys');
    await page.fill('#key-name', 'browser-client');
    await page.fill('#key-budget', '5');
    await page.selectOption('#key-budget-period', 'daily');
    await page.click('#key-form button[type=submit]');
    await page.locator('#created-value').filter({ hasText: /^sk-/ }).waitFor();
    const value = (await page.locator('#created-value').textContent()).trim();
    assert.match(value, /^sk-[0-9a-f]{40}$/);
    await page.click('#copy-key');
    await page.locator('#copy-state').filter({ hasText: /copied|selected/ }).waitFor();
    const row = page.locator('#api-keys tbody tr', { hasText: 'browser-client' });
    await row.waitFor();
    assert.ok(!(await row.textContent()).includes(value), 'the list shows the key value');
    // A failed save shows the gateway's reason and keeps what was typed (names are unique).
    expectRefusal = /status of 500/;
    await page.fill('#key-name', 'browser-client');
    await page.fill('#key-rpm', '7');
    await page.click('#key-form button[type=submit]');
    await page.locator('#notice').filter({ hasText: /^Error: .*UNIQUE/ }).waitFor();
    expectRefusal = null;
    assert.equal(await page.inputValue('#key-name'), 'browser-client');
    assert.equal(await page.inputValue('#key-rpm'), '7');
    await shot('keys');

    // Requests with the new key, through the gateway, the way a client program makes them.
    await chat(gw, value);
    await chat(gw, value);
    await chat(gw, value, { stream: true });

    // The dashboard counts them (rows are written in the background: reload until they show).
    await page.click('nav >> text=Dashboard');
    for (let i = 0; i < 50; i++) {
      await page.waitForLoadState();
      const total = await page.locator('#total-requests').textContent();
      if (total.trim() === '3') break;
      await sleep(200);
      await page.click('#refresh');
      await sleep(100);
    }
    assert.equal((await page.locator('#total-requests').textContent()).trim(), '3');
    const modelRow = page.locator('#model-stats tbody tr', { hasText: 'gpt-4o-mini' });
    assert.equal((await modelRow.locator('td').nth(1).textContent()).trim(), '3');
    await page.locator('#requests-chart').waitFor();
    // What they cost at the model's prices, in all and for the model.
    assert.match((await page.locator('#total-cost').textContent()).trim(), /^\$0\.[0-9]*[1-9]/);
    assert.match((await modelRow.locator('td').nth(11).textContent()).trim(), /^\$0\.[0-9]*[1-9]/);
    await shot('dashboard');

    // The key list shows the key's budget and what it spent today.
    await page.click('nav >> text=API keys');
    const spender = page.locator('#api-keys tbody tr', { hasText: 'browser-client' });
    await spender.waitFor();
    assert.equal((await spender.locator('td').nth(8).textContent()).trim(), '$5.00 / day');
    assert.match((await spender.locator('td').nth(9).textContent()).trim(), /^\$0\.[0-9]*[1-9]/);
    await shot('keys-spend');

    // The request log of that model, newest first.
    await page.click('nav >> text=Request logs');
    await page.selectOption('#log-model', 'gpt-4o-mini');
    const logRows = page.locator('#logs tbody tr');
    await logRows.nth(2).waitFor();
    assert.equal(await logRows.count(), 3);
    for (let i = 0; i < 3; i++) {
      const text = await logRows.nth(i).textContent();
      assert.ok(text.includes('browser-client') && text.includes('200'), text);
    }
    const times = await page.locator('#logs tbody tr td:first-child').allTextContents();
    assert.equal(times.length, 3);
    await shot('logs');

    // Pages whose routes may come later are checked when the gateway has them.
    if (await hasRoute(gw, 'GET', '/training/active?tool=browser')) {
      await page.click('nav >> text=Training timer');
      await page.fill('#tool', 'browser');
      await page.dispatchEvent('#tool', 'change');
      await page.click('#start');
      await page.locator('#training-state').filter({ hasText: 'running' }).waitFor();
      await page.click('#stop');
      // An empty span has no box, so it never counts as visible: wait for it to be there.
      await page.locator('#training-state').filter({ hasText: /^$/ }).waitFor({ state: 'attached' });
      await shot('training');
    }
    if (await hasRoute(gw, 'POST', '/models/test', {})) {
      await page.click('nav >> text=Speed test');
      await page.check('#model-choices input[value="gpt-4o-mini"]');
      await page.click('#run-test');
      await page.locator('#test-state').filter({ hasText: 'finished' }).waitFor();
      await page.locator('#test-results', { hasText: REPLY_PARTS.join('') }).waitFor();
      await shot('speed-test');
    }

    // Logging out ends the session: pages lead to the login again.
    await page.click('#logout');
    await page.waitForURL('**/admin/login');
    await page.goto('/admin/keys');
    assert.equal(pathOf(), '/admin/login');
  } finally {
    await context.close();
  }
  assert.deepEqual(problems, [], 'the pages reported errors');
}

async function main() {
  const bin = resolvePath(requireEnv('CORVANE_BIN'));
  const python = requireEnv('PYTHON');
  const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(chromiumPath)) throw new Error(`no browser at ${chromiumPath} (Debian package "chromium")`);
  execFileSync(python, ['-c', 'import flask'], { stdio: 'inherit' });

  const root = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
  const fake = await startFakeUpstream();
  let code = 1;
  const gateways = [];
  try {
    for (const tls of [true, false]) {
      const dir = join(root, tls ? 'https' : 'http');
      mkdirSync(dir);
      symlinkSync(webuiDir, join(dir, 'webui'));
      const port = await freePort();
      writeFileSync(join(dir, 'config.yaml'),
        `server:\n  host: 127.0.0.1\n  port: ${port}\n  tls_enabled: ${tls}\n  workers: 1\n` +
        `webui:\n  enabled: true\n  python: ${python}\n`);
      const gw = new Gateway(bin, dir, port, tls);
      gateways.push(gw);
      await gw.start();
      const shots = join(dir, 'screenshots');
      mkdirSync(shots);
      console.log(`# console over ${tls ? 'HTTPS' : 'HTTP'} at ${gw.base}`);
      await runConsole({ gw, fakeURL: fake.url, shots, chromiumPath, profileDir: join(dir, 'profile') });
      const ended = await gw.stop();
      assert.deepEqual(ended, { code: 0, signal: null }, `gateway exit after SIGTERM; see ${gw.logPath}`);
      if (tls && process.env.SCREENSHOT_DIR) {
        mkdirSync(process.env.SCREENSHOT_DIR, { recursive: true });
        for (const name of ['login', 'dashboard', 'providers', 'keys', 'keys-spend', 'logs', 'training', 'speed-test']) {
          const file = join(shots, `${name}.png`);
          if (existsSync(file)) copyFileSync(file, join(process.env.SCREENSHOT_DIR, `${name}.png`));
        }
      }
      console.log(`ok - console over ${tls ? 'HTTPS' : 'HTTP'}`);
    }
    code = 0;
  } catch (err) {
    console.error(err);
  } finally {
    for (const gw of gateways) await gw.stop();
    await fake.close();
    if (code === 0 && !process.env.KEEP_E2E_DIR) rmSync(root, { recursive: true, force: true });
    else console.error(`gateway files, logs and screenshots kept in ${root}`);
  }
  process.exit(code);
}

await main();
