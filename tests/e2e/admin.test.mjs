// The administration API against a running gateway (started by run.mjs): providers, their
// upstream keys and client keys are set up only through /admin/api from 127.0.0.1, then used
// with the SDKs at once; a client connecting from another address needs an admin session.

import assert from 'node:assert/strict';
import https from 'node:https';
import { describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import { REPLY_PARTS } from './fake_upstream.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the suite through run.mjs`);
  return value;
};
const BASE = env('CORVANE_URL');
const PASSWORD = env('CORVANE_PASSWORD');
const FAKE = env('FAKE_UPSTREAM_URL');
const REPLY = REPLY_PARTS.join('');
// Loopback, but not the gateway's own address: the gateway treats it as a remote client.
const REMOTE = '127.0.0.2';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const user = (content) => [{ role: 'user', content }];

// One HTTPS exchange; the certificate is trusted through NODE_EXTRA_CA_CERTS.
function call(method, path, { body, headers = {}, localAddress } = {}) {
  const url = new URL(path, BASE);
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      method,
      localAddress,
      agent: false,
      headers: {
        ...(payload === undefined ? {} : { 'Content-Type': 'application/json' }),
        ...headers,
      },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${path} timed out`)));
    req.end(payload);
  });
}

async function admin(method, path, body, wantStatus) {
  const res = await call(method, `/admin/api${path}`, { body });
  assert.equal(res.status, wantStatus, `${method} ${path}: ${res.text}`);
  return res.json;
}

// The last request the fake upstream received for `path`.
async function lastUpstreamRequest(path) {
  const record = await (await fetch(`${FAKE}/__record`)).json();
  const hits = record.filter((r) => r.path === path);
  assert.ok(hits.length > 0, `the upstream saw no request for ${path}`);
  return hits[hits.length - 1];
}

describe('administration API from the gateway machine', () => {
  let clientKey;
  let clientKeyId;
  let providerId;
  const openai = () => new OpenAI({ baseURL: `${BASE}/v1`, apiKey: clientKey, maxRetries: 0 });

  test('a client key and an OpenAI provider serve the very next request', async () => {
    const key = await admin('POST', '/keys', { name: 'e2e-admin-client', rate_limit_rpm: 0 }, 201);
    assert.match(key.key_value, /^sk-[0-9a-f]{40}$/);
    clientKey = key.key_value;
    clientKeyId = key.id;

    const provider = await admin('POST', '/providers', {
      name: 'adm', provider_type: 'openai', base_url: `${FAKE}/v1`,
      api_key: 'sk-admin-upstream-first', models: ['admin-model'],
    }, 201);
    providerId = provider.id;
    assert.equal(provider.api_key, 'sk-a****irst');
    assert.equal(provider.keys[0].key_value, 'sk-a****irst');

    const res = await openai().chat.completions.create({ model: 'admin-model', messages: user('e2e admin chat') });
    assert.equal(res.choices[0].message.content, REPLY);
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer sk-admin-upstream-first');
    assert.equal(JSON.parse(sent.body).model, 'admin-model');
  });

  test('provider keys replaced through the API are used at once', async () => {
    const added = await admin('POST', `/providers/${providerId}/keys`, { key_value: 'sk-admin-upstream-second' }, 201);
    assert.equal(added.key_value, 'sk-a****cond');
    const keys = await admin('GET', `/providers/${providerId}/keys`, undefined, 200);
    assert.deepEqual(keys.map((k) => k.key_value), ['sk-a****irst', 'sk-a****cond']);
    const shown = await admin('GET', `/providers/${providerId}/keys/${added.id}?show_key=1`, undefined, 200);
    assert.equal(shown.key_value, 'sk-admin-upstream-second');

    await admin('DELETE', `/providers/${providerId}/keys/${keys[0].id}`, undefined, 200);
    await openai().chat.completions.create({ model: 'admin-model', messages: user('e2e admin second key') });
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer sk-admin-upstream-second');
  });

  test('saving a provider as it was shown keeps its keys; renamed models route at once', async () => {
    const shown = await admin('GET', `/providers/${providerId}`, undefined, 200);
    assert.equal(shown.api_key, 'sk-a****cond');
    const saved = await admin('PUT', `/providers/${providerId}`, { ...shown, models: ['admin-renamed'] }, 200);
    assert.equal(saved.models[0].name, 'admin-renamed');

    await assert.rejects(
      openai().chat.completions.create({ model: 'admin-model', messages: user('e2e admin gone') }),
      (err) => err instanceof OpenAI.NotFoundError);
    await openai().chat.completions.create({ model: 'admin-renamed', messages: user('e2e admin renamed') });
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer sk-admin-upstream-second');
  });

  test('an Anthropic provider added through the API serves the Anthropic SDK', async () => {
    await admin('POST', '/providers', {
      name: 'adm-anth', provider_type: 'anthropic', base_url: `${FAKE}/anthropic/v1`,
      keys: [{ key_value: 'sk-admin-anthropic-key' }], models: [{ name: 'admin-claude', display_name: 'Admin Claude' }],
    }, 201);
    const claude = new Anthropic({ baseURL: BASE, authToken: clientKey, maxRetries: 0 });
    const msg = await claude.messages.create({ model: 'Admin Claude', max_tokens: 16, messages: user('e2e admin message') });
    assert.equal(msg.content[0].text, REPLY);
    const sent = await lastUpstreamRequest('/anthropic/v1/messages');
    assert.equal(sent.headers['x-api-key'], 'sk-admin-anthropic-key');
    assert.equal(JSON.parse(sent.body).model, 'admin-claude');
  });

  test('export, then import of the wrapped export updates every provider', async () => {
    const res = await call('GET', '/admin/api/providers/export');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-disposition'], 'attachment; filename=providers-backup.json');
    const exported = res.json;
    assert.ok(exported.some((p) => p.keys?.some((k) => k.key_value === 'sk-admin-upstream-second')));
    const counts = await admin('POST', '/providers/import', { providers: exported }, 200);
    assert.deepEqual(counts, { imported: 0, skipped: 0, updated: exported.length });
    await openai().chat.completions.create({ model: 'admin-renamed', messages: user('e2e admin after import') });
  });

  test('a client key switched off through the API is refused at once', async () => {
    await admin('PUT', `/keys/${clientKeyId}`, { name: 'e2e-admin-client', is_active: false }, 200);
    await assert.rejects(
      openai().chat.completions.create({ model: 'admin-renamed', messages: user('e2e admin off') }),
      (err) => err instanceof OpenAI.AuthenticationError);
    const listed = await admin('GET', '/keys', undefined, 200);
    const mine = listed.find((k) => k.id === clientKeyId);
    assert.equal(mine.is_active, false);
    assert.equal(mine.key_value, clientKey);
  });

  test('genToken gives a working key for the admin password, from any address', async () => {
    const wrong = await call('POST', '/api/genToken', { body: { name: 'e2e-gen', password: 'wrong' }, localAddress: REMOTE });
    assert.deepEqual([wrong.status, wrong.json], [401, { error: 'invalid password' }]);
    const made = await call('POST', '/api/genToken', { body: { name: 'e2e-gen', password: PASSWORD }, localAddress: REMOTE });
    assert.equal(made.status, 201, made.text);
    const again = await call('POST', '/api/genToken', { body: { name: 'e2e-gen', password: PASSWORD } });
    assert.deepEqual([again.status, again.json], [409, { error: 'token name already exists' }]);

    const client = new OpenAI({ baseURL: `${BASE}/v1`, apiKey: made.json.key_value, maxRetries: 0 });
    const res = await client.chat.completions.create({ model: 'admin-renamed', messages: user('e2e admin gen') });
    assert.equal(res.choices[0].message.content, REPLY);
  });

  test('statistics and logs show the requests made above', async () => {
    // Rows are written in the background.
    let logs = [];
    for (let i = 0; i < 100 && logs.length < 3; i++) {
      if (i > 0) await sleep(100);
      logs = await admin('GET', '/logs?model=admin-renamed&hours=1', undefined, 200);
    }
    assert.ok(logs.length >= 3, JSON.stringify(logs));
    assert.equal(logs[0].api_key_id, null);
    assert.equal(logs[0].provider_id, null);
    assert.ok(logs.every((l) => l.model === 'admin-renamed'));
    assert.equal((await admin('GET', '/logs?model=admin-renamed&limit=1', undefined, 200)).length, 1);

    const stats = await admin('GET', '/stats?model=admin-renamed', undefined, 200);
    assert.ok(stats.total_requests >= 3, JSON.stringify(stats));
    assert.deepEqual(Object.keys(stats.model_breakdown), ['admin-renamed']);
    assert.equal(stats.model_stats[0].model, 'admin-renamed');
  });
});

describe('administration API from another address', () => {
  test('needs a session: refused without one, served with one, refused after logout', async () => {
    const keysFrom = (headers) => call('GET', '/admin/api/keys', { headers, localAddress: REMOTE });

    // Neither a valid client key nor a forwarding header stands in for a session.
    const gen = await call('POST', '/api/genToken', { body: { name: 'e2e-remote', password: PASSWORD } });
    for (const headers of [{}, { Authorization: `Bearer ${gen.json.key_value}` }, { 'X-Forwarded-For': '127.0.0.1' }]) {
      const res = await keysFrom(headers);
      assert.deepEqual([res.status, res.json], [401, { error: 'login required' }], JSON.stringify(headers));
    }

    const login = await call('POST', '/admin/api/login', { body: { password: PASSWORD }, localAddress: REMOTE });
    assert.equal(login.status, 200, login.text);
    const cookie = login.headers['set-cookie'].map((c) => c.split(';')[0]).find((c) => c.startsWith('session='));
    assert.ok(cookie, JSON.stringify(login.headers['set-cookie']));

    const served = await keysFrom({ Cookie: cookie });
    assert.equal(served.status, 200, served.text);
    assert.ok(served.json.some((k) => k.name === 'e2e-remote'));
    const providers = await call('GET', '/admin/api/providers', { headers: { Cookie: cookie }, localAddress: REMOTE });
    assert.equal(providers.status, 200);
    assert.ok(providers.json.every((p) => !p.keys || p.keys.every((k) => k.key_value.includes('****'))));

    const out = await call('POST', '/admin/api/logout', { headers: { Cookie: cookie }, localAddress: REMOTE });
    assert.equal(out.status, 200);
    const after = await keysFrom({ Cookie: cookie });
    assert.deepEqual([after.status, after.json], [401, { error: 'login required' }]);
  });
});

describe('client key budgets', () => {
  test('a key with a $0.001 budget stops after the calls that spend it, in both dialects', async () => {
    // The fake upstream reports 11 prompt and 7 completion tokens a call: at 20 and 30 USD per
    // million tokens a call costs $0.00043, so the third call crosses the budget.
    const priced = await admin('POST', '/providers', {
      name: 'adm-priced', provider_type: 'openai', base_url: `${FAKE}/v1`, api_key: 'sk-admin-priced',
      models: [{ name: 'priced-model', input_price: 20, output_price: 30 }],
    }, 201);
    const key = await admin('POST', '/keys', { name: 'e2e-budget', budget_usd: 0.001, budget_period: 'daily' }, 201);
    const client = new OpenAI({ baseURL: `${BASE}/v1`, apiKey: key.key_value, maxRetries: 0 });
    const ask = () => client.chat.completions.create({ model: 'priced-model', messages: user('e2e budget') });
    for (let i = 0; i < 3; i++) await ask();

    // The spend is read again every 2 s: within a few seconds the key is refused.
    let refused;
    let extra = 0;
    for (const deadline = Date.now() + 10000; !refused && Date.now() < deadline;) {
      try {
        await ask();
        extra += 1;
        await sleep(200);
      } catch (err) {
        refused = err;
      }
    }
    assert.ok(refused instanceof OpenAI.RateLimitError, String(refused));
    assert.equal(refused.code, 'insufficient_quota');
    assert.equal(refused.type, 'insufficient_quota');
    assert.ok(extra <= 12, `${extra} calls went through after the budget was spent`);
    const claude = new Anthropic({ baseURL: BASE, authToken: key.key_value, maxRetries: 0 });
    await assert.rejects(
      claude.messages.create({ model: 'Admin Claude', max_tokens: 16, messages: user('e2e budget') }),
      (err) => err instanceof Anthropic.RateLimitError && err.error?.error?.type === 'rate_limit_error');

    // The key list and the key's usage show what was spent.
    const calls = 3 + extra;
    const listed = (await admin('GET', '/keys', undefined, 200)).find((k) => k.id === key.id);
    assert.equal(listed.budget_usd, 0.001);
    assert.ok(Math.abs(listed.spend_usd - calls * 0.00043) < 1e-9, JSON.stringify(listed));
    const usage = await admin('GET', `/keys/${key.id}/usage?hours=1`, undefined, 200);
    assert.equal(usage.models[0].model, 'priced-model');
    assert.equal(usage.models[0].requests, calls);
    assert.ok(Math.abs(usage.cost_usd - calls * 0.00043) < 1e-9, JSON.stringify(usage));

    // A raised budget lets the key spend again at once.
    await admin('PUT', `/keys/${key.id}`, { name: 'e2e-budget', budget_usd: 1 }, 200);
    await ask();
    await admin('DELETE', `/keys/${key.id}`, undefined, 200);
    await admin('DELETE', `/providers/${priced.id}`, undefined, 200);
  });
});
