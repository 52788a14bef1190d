// End-to-end run: starts the fake upstreams and a real gateway in a scratch directory, seeds its
// database, then runs the SDK tests (`node --test`) against it over HTTPS.
//
// The gateway makes its self-signed certificate on first start, and Node reads
// NODE_EXTRA_CA_CERTS only when a process starts; so the gateway is started here first and the
// test process is started afterwards with data/cert.pem trusted, as a user's program would be.
//
// Environment: CORVANE_BIN (the gateway executable), FAKE_UPSTREAM_BIN (the scriptable fake
// upstream server, used here for an upstream that only answers 429). KEEP_E2E_DIR=1 keeps the
// scratch directory.

import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve as resolvePath } from 'node:path';
import { fileURLToPath } from 'node:url';

import { GEMINI_KEY, GEMINI_LIMITED_KEY, startFakeUpstream } from './fake_upstream.mjs';
import { freePort, sleep, stopChild, track } from './processes.mjs';

const here = dirname(fileURLToPath(import.meta.url));


function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  if (!existsSync(value)) throw new Error(`${name}=${value} does not exist`);
  return resolvePath(value);
}

// The child environment: nothing that would steer an SDK or a proxy elsewhere.
function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(OPENAI|ANTHROPIC)_/.test(name) || /^(https?|all|no)_proxy$/i.test(name)) delete env[name];
  }
  return { ...env, NO_PROXY: '127.0.0.1,localhost', ...extra };
}

// Starts the C++ fake upstream with a script and waits for its "listening on <url>" line.
async function startScriptedUpstream(bin, script, dir) {
  const scriptPath = join(dir, 'upstream-429.json');
  writeFileSync(scriptPath, JSON.stringify(script));
  const child = spawn(bin, ['--script', scriptPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('fake upstream server did not start')), 10000);
    child.stdout.on('data', (data) => {
      out += data;
      const m = out.match(/listening on (\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake upstream server exited with ${code}`)));
  });
  track(child);
  return { url, stop: () => child.kill('SIGTERM') };
}

class Gateway {
  constructor(bin, dir, port) {
    this.bin = bin;
    this.dir = dir;
    this.port = port;
    this.runs = 0;
  }

  get logPath() {
    return join(this.dir, `corvane-${this.runs}.log`);
  }

  async start() {
    this.runs += 1;
    const log = openSync(this.logPath, 'a');
    this.child = spawn(this.bin, [], { cwd: this.dir, env: cleanEnv(), stdio: ['ignore', log, log] });
    track(this.child);
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
      this.child.on('error', (err) => resolve({ code: null, signal: null, error: err.message }));
    });
    await this.waitReady();
  }

  // Ready once the first admin key and the certificate exist and the API answers with the key.
  async waitReady() {
    const deadline = Date.now() + 30000;
    let lastError = 'not started';
    while (Date.now() < deadline) {
      const ended = await Promise.race([this.exited, sleep(0)]);
      if (ended) throw new Error(`gateway ended during start-up: ${JSON.stringify(ended)}; see ${this.logPath}`);
      const keyFile = join(this.dir, 'data/admin_key.txt');
      const certFile = join(this.dir, 'data/cert.pem');
      if (existsSync(keyFile) && existsSync(certFile)) {
        try {
          const status = await this.probe(readFileSync(keyFile, 'utf8').trim(), readFileSync(certFile));
          if (status === 200) return;
          lastError = `GET /v1/models answered ${status}`;
        } catch (err) {
          lastError = err.message;
        }
      }
      await sleep(100);
    }
    throw new Error(`gateway did not become ready (${lastError}); see ${this.logPath}`);
  }

  probe(key, ca) {
    return new Promise((resolve, reject) => {
      const req = https.get(
        { host: '127.0.0.1', port: this.port, path: '/v1/models', ca, headers: { Authorization: `Bearer ${key}` } },
        (res) => {
          res.resume();
          resolve(res.statusCode);
        });
      req.on('error', reject);
      req.setTimeout(2000, () => req.destroy(new Error('probe timed out')));
    });
  }

  stop() {
    return stopChild(this.child, this.exited);
  }
}

const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

// Providers, their upstream keys and a client key that is switched off before it is ever used.
function seedSQL({ fakeURL, limitedURL, disabledKey }) {
  const providers = [
    {
      name: 'oa', type: 'openai', url: `${fakeURL}/v1`, key: 'sk-upstream-oa', priority: 1,
      models: [
        { name: 'gpt-4o', display_name: 'gpt-4o' },
        { name: 'gpt-4o-mini', display_name: 'Mini' },
        { name: 'text-embedding-3-small', display_name: 'text-embedding-3-small' },
        { name: 'smart', display_name: 'smart', virtual_targets: ['limited.gpt-4o-mini', 'oa.Mini'] },
      ],
    },
    {
      name: 'anth', type: 'anthropic', url: `${fakeURL}/anthropic/v1`, key: 'sk-upstream-anth', priority: 2,
      models: [{ name: 'claude-sonnet-4-5', display_name: 'Claude Sonnet' }],
    },
    {
      name: 'limited', type: 'openai', url: `${limitedURL}/v1`, key: 'sk-upstream-limited', priority: 3,
      models: [{ name: 'gpt-4o-mini', display_name: 'gpt-4o-mini' }],
    },
    {
      // The first key is always rate limited: the first request rotates to the second.
      name: 'gem', type: 'gemini', url: `${fakeURL}/gemini/v1beta/`, key: GEMINI_LIMITED_KEY, priority: 4,
      keys: [GEMINI_LIMITED_KEY, GEMINI_KEY],
      models: [{ name: 'gemini-2.0-flash', display_name: 'Gemini Flash' }],
    },
    {
      name: 'flaky', type: 'openai', url: `${fakeURL}/v1`, key: 'sk-upstream-flaky', priority: 5,
      models: [{ name: 'error-500', display_name: 'error-500' }, { name: 'broken-stream', display_name: 'broken-stream' }],
    },
  ];
  const lines = ['BEGIN;'];
  for (const p of providers) {
    lines.push(
      'INSERT INTO providers (name, provider_type, base_url, api_key, models_json, priority) VALUES (' +
        [p.name, p.type, p.url, p.key, JSON.stringify(p.models)].map(sqlText).join(', ') + `, ${p.priority});`,
      ...(p.keys ?? [p.key]).map((key) =>
        `INSERT INTO provider_keys (provider_id, key_value) SELECT id, ${sqlText(key)} FROM providers WHERE name = ${sqlText(p.name)};`));
  }
  const hash = createHash('sha256').update(disabledKey).digest('hex');
  lines.push(
    'INSERT INTO api_keys (name, key_prefix, key_hash, key_value) VALUES (' +
      ['e2e-disabled', disabledKey.slice(0, 12), hash, disabledKey].map(sqlText).join(', ') + ');',
    "UPDATE api_keys SET is_active = 0 WHERE name = 'e2e-disabled';",
    'COMMIT;');
  return lines.join('\n');
}

function runTests(file, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--test', '--test-reporter=spec', join(here, file)], {
      cwd: here, env: cleanEnv(env), stdio: 'inherit',
    });
    child.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0)));
  });
}

async function main() {
  const corvaneBin = requireEnv('CORVANE_BIN');
  const fakeBin = requireEnv('FAKE_UPSTREAM_BIN');
  const dir = mkdtempSync(join(tmpdir(), 'corvane-e2e-'));
  const port = await freePort();
  // TLS stays on (the default): the SDKs trust the gateway's own certificate.
  writeFileSync(join(dir, 'config.yaml'), `server:\n  host: 127.0.0.1\n  port: ${port}\n  workers: 2\n`);

  const fake = await startFakeUpstream();
  const limited = await startScriptedUpstream(fakeBin, {
    routes: [{
      method: 'POST', path: '/v1/chat/completions',
      replies: [{
        status: 429, headers: [['Content-Type', 'application/json']],
        body: JSON.stringify({ error: { message: 'Rate limit reached', type: 'requests' } }),
      }],
    }],
  }, dir);
  const gateway = new Gateway(corvaneBin, dir, port);
  let code = 1;
  try {
    // First start: database, first admin key and certificate. Providers are seeded while the
    // gateway is down, so the second start loads them into its router.
    await gateway.start();
    const first = await gateway.stop();
    if (first.code !== 0) throw new Error(`gateway exited with ${JSON.stringify(first)} after SIGTERM`);

    const dbPath = join(dir, 'data/corvane.db');
    const disabledKey = `sk-${randomBytes(20).toString('hex')}`;
    execFileSync('sqlite3', [dbPath], { input: seedSQL({ fakeURL: fake.url, limitedURL: limited.url, disabledKey }) });

    await gateway.start();
    const testEnv = {
      NODE_EXTRA_CA_CERTS: join(dir, 'data/cert.pem'),
      CORVANE_URL: `https://127.0.0.1:${port}`,
      CORVANE_KEY: readFileSync(join(dir, 'data/admin_key.txt'), 'utf8').trim(),
      CORVANE_PASSWORD: readFileSync(join(dir, 'data/password.txt'), 'utf8').trim(),
      CORVANE_DISABLED_KEY: disabledKey,
      CORVANE_DB: dbPath,
      CORVANE_LOG: gateway.logPath,
      FAKE_UPSTREAM_URL: fake.url,
    };
    // One after the other: the SDK suite counts every logged request and lists every provider,
    // and the administration suite adds both.
    code = await runTests('sdk.test.mjs', testEnv);
    code = (await runTests('admin.test.mjs', testEnv)) || code;
    const last = await gateway.stop();
    if (last.code !== 0) {
      console.error(`gateway exited with ${JSON.stringify(last)} after SIGTERM`);
      code = code || 1;
    }
  } catch (err) {
    console.error(err);
    code = 1;
  } finally {
    await gateway.stop();
    limited.stop();
    await fake.close();
    if (code === 0 && !process.env.KEEP_E2E_DIR) {
      rmSync(dir, { recursive: true, force: true });
    } else {
      console.error(`gateway files and logs kept in ${dir}`);
    }
  }
  process.exit(code);
}

await main();
