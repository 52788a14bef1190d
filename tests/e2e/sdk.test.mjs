// The official SDKs against a running gateway (started by run.mjs): what client programs do
// must work, and every request must leave its row in the request log.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import {
  ANTHROPIC_USAGE, GEMINI_EVENT_DELAY_MS, GEMINI_KEY, GEMINI_LIMITED_KEY, GEMINI_USAGE, OPENAI_USAGE,
  REPLY_PARTS, WEATHER_CALL_ARGS,
} from './fake_upstream.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the suite through run.mjs`);
  return value;
};
const BASE = env('CORVANE_URL');
const KEY = env('CORVANE_KEY');
const DISABLED_KEY = env('CORVANE_DISABLED_KEY');
const DB = env('CORVANE_DB');
const FAKE = env('FAKE_UPSTREAM_URL');
const REPLY = REPLY_PARTS.join('');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const openai = new OpenAI({ baseURL: `${BASE}/v1`, apiKey: KEY, maxRetries: 0 });
const anthropic = new Anthropic({ baseURL: BASE, authToken: KEY, maxRetries: 0 });

const sql = (query) => JSON.parse(execFileSync('sqlite3', ['-json', DB, query], { encoding: 'utf8' }) || '[]');

// The last request the fake upstream received for `path`, its body decoded.
// The gateway writes its log lines in batches (within about 10 ms): wait for the line to be there.
async function waitForLog(pattern) {
  let log = '';
  for (const deadline = Date.now() + 5000; Date.now() < deadline;) {
    log = readFileSync(env('CORVANE_LOG'), 'utf8');
    if (pattern.test(log)) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.match(log, pattern);
}

async function lastUpstreamRequest(path) {
  const record = await (await fetch(`${FAKE}/__record`)).json();
  const hits = record.filter((r) => r.path === path);
  assert.ok(hits.length > 0, `the upstream saw no request for ${path}`);
  const last = hits[hits.length - 1];
  return { ...last, json: JSON.parse(last.body) };
}

const user = (content) => [{ role: 'user', content }];

describe('OpenAI SDK', () => {
  test('lists every model entry with its qualified id', async () => {
    const models = [];
    for await (const model of openai.models.list()) models.push(model);
    assert.deepEqual(models.map((m) => m.id), [
      'oa.gpt-4o', 'oa.Mini', 'oa.text-embedding-3-small', 'oa.smart',
      'anth.Claude Sonnet', 'limited.gpt-4o-mini', 'gem.Gemini Flash', 'flaky.error-500',
      'flaky.broken-stream',
    ]);
    const mini = models.find((m) => m.id === 'oa.Mini');
    assert.deepEqual(mini, {
      id: 'oa.Mini', object: 'model', created: 1700000000, owned_by: 'oa', display_name: 'Mini',
    });
    assert.equal(models[0].display_name, undefined);
  });

  test('chat completion, whole', async () => {
    const { data, response } = await openai.chat.completions
      .create({ model: 'gpt-4o', messages: user('e2e chat whole') })
      .withResponse();
    assert.equal(data.choices[0].message.content, REPLY);
    assert.equal(data.model, 'gpt-4o');
    assert.deepEqual(data.usage, OPENAI_USAGE);
    assert.match(response.headers.get('x-request-id'), UUID);

    const sent = await lastUpstreamRequest('/v1/chat/completions');
    // The upstream gets the provider's key, never the client's gateway key.
    assert.equal(sent.headers.authorization, 'Bearer sk-upstream-oa');
    assert.equal(sent.json.model, 'gpt-4o');
  });

  test('chat completion, streamed with usage', async () => {
    const stream = await openai.chat.completions.create({
      model: 'gpt-4o', messages: user('e2e chat streamed'), stream: true,
      stream_options: { include_usage: true },
    });
    let text = '';
    let usage;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(text, REPLY);
    assert.deepEqual(usage, OPENAI_USAGE);
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.deepEqual(sent.json.stream_options, { include_usage: true });
  });

  test('chat completion, streamed without usage', async () => {
    const stream = await openai.chat.completions.create({
      model: 'gpt-4o', messages: user('e2e chat streamed bare'), stream: true,
    });
    let text = '';
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      assert.equal(chunk.usage, undefined);
    }
    assert.equal(text, REPLY);
  });

  test('embeddings', async () => {
    const res = await openai.embeddings.create({ model: 'text-embedding-3-small', input: 'e2e embed' });
    assert.deepEqual(res.data[0].embedding, [0.25, -0.5, 1]);
    const sent = await lastUpstreamRequest('/v1/embeddings');
    assert.equal(sent.json.model, 'text-embedding-3-small');
    assert.equal(sent.json.input, 'e2e embed');
  });

  test('a display name reaches the upstream as the model name', async () => {
    for (const model of ['Mini', 'oa.Mini']) {
      const res = await openai.chat.completions.create({ model, messages: user(`e2e display ${model}`) });
      assert.equal(res.choices[0].message.content, REPLY);
      const sent = await lastUpstreamRequest('/v1/chat/completions');
      assert.equal(sent.json.model, 'gpt-4o-mini');
      assert.equal(sent.json.messages[0].content, `e2e display ${model}`);
    }
  });

  test('a virtual model falls over from a target that only answers 429', async () => {
    const res = await openai.chat.completions.create({ model: 'smart', messages: user('e2e virtual') });
    assert.equal(res.choices[0].message.content, REPLY);
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.equal(sent.json.model, 'gpt-4o-mini');
    assert.equal(sent.json.messages[0].content, 'e2e virtual');
    await waitForLog(/"msg":"virtual target exhausted, trying next"/);
  });

  test('an unknown model is 404 with the lookup error', async () => {
    await assert.rejects(
      openai.chat.completions.create({ model: 'no-such-model', messages: user('e2e unknown') }),
      (err) => err instanceof OpenAI.NotFoundError
        && /no provider found for model: no-such-model/.test(err.message));
  });
});

describe('Anthropic SDK', () => {
  test('message, whole', async () => {
    const msg = await anthropic.messages.create({
      model: 'Claude Sonnet', max_tokens: 64, messages: user('e2e message whole'),
    });
    assert.equal(msg.content[0].text, REPLY);
    assert.equal(msg.model, 'claude-sonnet-4-5');
    assert.deepEqual(msg.usage, ANTHROPIC_USAGE);

    const sent = await lastUpstreamRequest('/anthropic/v1/messages');
    assert.equal(sent.json.model, 'claude-sonnet-4-5');
    assert.equal(sent.headers['x-api-key'], 'sk-upstream-anth');
    assert.equal(sent.headers.authorization, undefined);
    assert.ok(sent.headers['anthropic-version']);
  });

  test('message, streamed', async () => {
    const stream = anthropic.messages.stream({
      model: 'anth.Claude Sonnet', max_tokens: 64, messages: user('e2e message streamed'),
    });
    let text = '';
    stream.on('text', (delta) => { text += delta; });
    const final = await stream.finalMessage();
    assert.equal(text, REPLY);
    assert.equal(final.content[0].text, REPLY);
    assert.equal(final.stop_reason, 'end_turn');
    assert.equal(final.usage.output_tokens, ANTHROPIC_USAGE.output_tokens);
    const sent = await lastUpstreamRequest('/anthropic/v1/messages');
    assert.equal(sent.json.model, 'claude-sonnet-4-5');
    assert.equal(sent.json.stream, true);
  });
});

describe('OpenAI SDK on a Gemini provider', () => {
  const GEMINI_OPENAI_USAGE = {
    prompt_tokens: GEMINI_USAGE.promptTokenCount, completion_tokens: GEMINI_USAGE.candidatesTokenCount,
    total_tokens: GEMINI_USAGE.totalTokenCount,
  };

  test('chat completion, whole, after rotating past a rate-limited key', async () => {
    const res = await openai.chat.completions.create({
      model: 'Gemini Flash', max_tokens: 50,
      messages: [{ role: 'system', content: 'be brief' }, ...user('e2e gemini whole')],
    });
    assert.equal(res.object, 'chat.completion');
    assert.equal(res.choices[0].message.content, REPLY);
    assert.equal(res.choices[0].finish_reason, 'stop');
    assert.equal(res.model, 'gemini-2.0-flash');
    assert.deepEqual(res.usage, GEMINI_OPENAI_USAGE);

    const record = await (await fetch(`${FAKE}/__record`)).json();
    const sent = record.filter((r) => r.path === '/gemini/v1beta/models/gemini-2.0-flash:generateContent');
    assert.deepEqual(sent.map((r) => new URLSearchParams(r.query).get('key')), [GEMINI_LIMITED_KEY, GEMINI_KEY]);
    assert.equal(sent[1].headers.authorization, undefined);
    assert.deepEqual(JSON.parse(sent[1].body), {
      contents: [{ role: 'user', parts: [{ text: 'e2e gemini whole' }] }],
      systemInstruction: { parts: [{ text: 'be brief' }] },
      generationConfig: { maxOutputTokens: 50 },
    });
    await waitForLog(/"msg":"gemini rate limited \(429\), switching to next key","from_key_index":0,"to_key_index":1/);
  });

  test('chat completion, streamed as the upstream sends it', async () => {
    const stream = await openai.chat.completions.create({
      model: 'gem.Gemini Flash', messages: user('e2e gemini streamed'), stream: true,
    });
    const deltas = [];
    let finish;
    let usage;
    for await (const chunk of stream) {
      const choice = chunk.choices[0];
      if (choice?.delta?.content) deltas.push({ text: choice.delta.content, at: Date.now() });
      if (choice?.finish_reason) finish = choice.finish_reason;
      if (chunk.usage) usage = chunk.usage;
    }
    assert.deepEqual(deltas.map((d) => d.text), REPLY_PARTS);
    assert.equal(finish, 'stop');
    assert.deepEqual(usage, GEMINI_OPENAI_USAGE);
    // Relayed as they came, not collected first: the pieces arrive spread over time.
    const spread = deltas[deltas.length - 1].at - deltas[0].at;
    assert.ok(spread >= (REPLY_PARTS.length - 1) * GEMINI_EVENT_DELAY_MS * 0.75, `spread ${spread} ms`);
    const sent = await lastUpstreamRequest('/gemini/v1beta/models/gemini-2.0-flash:streamGenerateContent');
    assert.equal(new URLSearchParams(sent.query).get('alt'), 'sse');
  });
});

describe('OpenAI SDK, Responses API', () => {
  const RESPONSES_USAGE = {
    input_tokens: OPENAI_USAGE.prompt_tokens, output_tokens: OPENAI_USAGE.completion_tokens,
    total_tokens: OPENAI_USAGE.total_tokens,
  };

  test('responses.create on a chat-completions provider', async () => {
    const res = await openai.responses.create({
      model: 'oa.Mini', instructions: 'be brief', input: 'e2e responses whole', max_output_tokens: 32,
    });
    assert.match(res.id, /^resp_[0-9a-f]{24}$/);
    assert.equal(res.object, 'response');
    assert.equal(res.model, 'gpt-4o-mini');
    assert.equal(res.output_text, REPLY);
    assert.match(res.output[0].id, /^msg_[0-9a-f]{24}$/);
    assert.deepEqual(res.usage, RESPONSES_USAGE);
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer sk-upstream-oa');
    assert.deepEqual(sent.json, {
      max_tokens: 32, model: 'gpt-4o-mini',
      messages: [{ content: 'be brief', role: 'system' }, { content: 'e2e responses whole', role: 'user' }],
    });
  });

  test('responses.stream on a chat-completions provider', async () => {
    const stream = openai.responses.stream({ model: 'gpt-4o', input: 'e2e responses streamed' });
    let text = '';
    const types = [];
    stream.on('response.output_text.delta', (e) => { text += e.delta; });
    stream.on('event', (e) => types.push(e.type));
    const final = await stream.finalResponse();
    assert.equal(text, REPLY);
    assert.equal(final.output_text, REPLY);
    assert.deepEqual(final.usage, RESPONSES_USAGE);
    assert.equal(types[0], 'response.created');
    assert.equal(types.at(-1), 'response.completed');
    const sent = await lastUpstreamRequest('/v1/chat/completions');
    assert.deepEqual(sent.json.stream_options, { include_usage: true });
  });

  test('responses.create and responses.stream on a Gemini provider', async () => {
    const res = await openai.responses.create({ model: 'Gemini Flash', input: 'e2e responses gemini whole' });
    assert.equal(res.output_text, REPLY);
    assert.equal(res.model, 'gemini-2.0-flash');
    assert.deepEqual(res.usage, {
      input_tokens: GEMINI_USAGE.promptTokenCount, output_tokens: GEMINI_USAGE.candidatesTokenCount,
      total_tokens: GEMINI_USAGE.totalTokenCount,
    });
    const stream = openai.responses.stream({ model: 'gem.Gemini Flash', input: 'e2e responses gemini streamed' });
    const final = await stream.finalResponse();
    assert.equal(final.output_text, REPLY);
    assert.equal(final.usage.input_tokens, GEMINI_USAGE.promptTokenCount);
    assert.equal(final.usage.output_tokens, GEMINI_USAGE.candidatesTokenCount);
  });

  test('an upstream failure mid-stream is a failed response, never a completed one', async () => {
    for (const model of ['error-500', 'broken-stream']) {
      const stream = openai.responses.stream({ model, input: `e2e responses ${model}` });
      const types = [];
      stream.on('event', (e) => types.push(e.type));
      const final = await stream.finalResponse();
      assert.equal(final.status, 'failed', model);
      assert.ok(final.error?.message, model);
      assert.ok(!types.includes('response.completed'), `${model}: ${types}`);
      assert.equal(types.at(-1), 'response.failed');
    }
    // A whole answer keeps the upstream's status.
    await assert.rejects(openai.responses.create({ model: 'error-500', input: 'e2e responses whole 500' }),
      (err) => err instanceof OpenAI.InternalServerError);
  });
});

// What applications send through the Responses API: a system item, typed input parts, a function
// tool, and the tool's result sent back with the call.
describe('OpenAI SDK, Responses API with function tools', () => {
  const WEATHER_TOOL = {
    type: 'function', name: 'get_weather', description: 'The weather in a city', strict: true,
    parameters: {
      type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false,
    },
  };
  const ARGS = JSON.stringify(WEATHER_CALL_ARGS);
  const input = (text) => [
    { role: 'system', content: 'Answer briefly.' },
    { role: 'user', content: [{ type: 'input_text', text }] },
  ];
  // The follow-up: the conversation, the call as the first answer gave it, and its result.
  const followUp = (text, first, call) => [
    ...input(text), ...first.output, { type: 'function_call_output', call_id: call.call_id, output: '{"temp":3}' },
  ];
  const callOf = (response) => {
    const calls = response.output.filter((item) => item.type === 'function_call');
    assert.equal(calls.length, 1, JSON.stringify(response.output));
    return calls[0];
  };

  for (const [provider, model] of [['a chat-completions provider', 'gpt-4o'], ['a Gemini provider', 'Gemini Flash']]) {
    test(`responses.create with a tool call and its result, on ${provider}`, async () => {
      const text = `e2e responses tools ${model}`;
      const first = await openai.responses.create({ model, input: input(text), tools: [WEATHER_TOOL] });
      const call = callOf(first);
      assert.equal(call.name, 'get_weather');
      assert.deepEqual(JSON.parse(call.arguments), WEATHER_CALL_ARGS);
      assert.equal(call.status, 'completed');
      assert.ok(call.call_id);
      assert.equal(first.output_text, '');

      const second = await openai.responses.create({ model, input: followUp(text, first, call), tools: [WEATHER_TOOL] });
      assert.equal(second.output_text, REPLY);

      if (model === 'gpt-4o') {
        const sent = (await lastUpstreamRequest('/v1/chat/completions')).json;
        assert.deepEqual(sent.messages, [
          { content: 'Answer briefly.', role: 'system' },
          { content: text, role: 'user' },
          { content: null, role: 'assistant',
            tool_calls: [{ function: { arguments: ARGS, name: 'get_weather' }, id: call.call_id, type: 'function' }] },
          { content: '{"temp":3}', role: 'tool', tool_call_id: call.call_id },
        ]);
        assert.deepEqual(sent.tools, [{ type: 'function', function: {
          name: 'get_weather', description: WEATHER_TOOL.description, parameters: WEATHER_TOOL.parameters, strict: true,
        } }]);
      } else {
        const sent = (await lastUpstreamRequest('/gemini/v1beta/models/gemini-2.0-flash:generateContent')).json;
        assert.deepEqual(sent.systemInstruction, { parts: [{ text: 'Answer briefly.' }] });
        assert.deepEqual(sent.contents, [
          { role: 'user', parts: [{ text }] },
          { role: 'model', parts: [{ functionCall: { name: 'get_weather', args: WEATHER_CALL_ARGS } }] },
          { role: 'user', parts: [{ functionResponse: { name: 'get_weather', response: { temp: 3 } } }] },
        ]);
        assert.equal(sent.tools[0].functionDeclarations[0].name, 'get_weather');
      }
    });

    test(`responses.stream assembles the call and then the text, on ${provider}`, async () => {
      const text = `e2e responses tools streamed ${model}`;
      const stream = openai.responses.stream({ model, input: input(text), tools: [WEATHER_TOOL] });
      let args = '';
      stream.on('response.function_call_arguments.delta', (e) => { args += e.delta; });
      const first = await stream.finalResponse();
      const call = callOf(first);
      assert.equal(args, call.arguments);
      assert.deepEqual(JSON.parse(call.arguments), WEATHER_CALL_ARGS);

      const next = openai.responses.stream({ model, input: followUp(text, first, call), tools: [WEATHER_TOOL] });
      let deltas = '';
      next.on('response.output_text.delta', (e) => { deltas += e.delta; });
      const final = await next.finalResponse();
      assert.equal(deltas, REPLY);
      assert.equal(final.output_text, REPLY);
    });
  }

  test('what the gateway cannot translate or does not keep is a 400 naming it', async () => {
    for (const [body, message] of [
      [{ input: [{ role: 'user', content: [{ type: 'input_file', file_id: 'file-1' }] }] }, /"input_file"/],
      [{ input: 'e2e refused', tools: [{ type: 'web_search_preview' }] }, /"web_search_preview"/],
      [{ input: 'e2e refused', previous_response_id: 'resp_0123' }, /stored responses are not supported/],
    ]) {
      await assert.rejects(openai.responses.create({ model: 'gpt-4o', ...body }),
        (err) => err instanceof OpenAI.BadRequestError && message.test(err.message));
    }
  });
});

describe('OpenAI SDK chat stream helper on a Gemini provider', () => {
  test('finalChatCompletion of a text stream', async () => {
    const stream = openai.chat.completions.stream({ model: 'gem.Gemini Flash', messages: user('e2e gemini helper') });
    const final = await stream.finalChatCompletion();
    assert.equal(final.choices[0].message.role, 'assistant');
    assert.equal(final.choices[0].message.content, REPLY);
    assert.equal(final.choices[0].finish_reason, 'stop');
  });

  test('finalChatCompletion of a tool call stream', async () => {
    const stream = openai.chat.completions.stream({
      model: 'gem.Gemini Flash', messages: user('e2e gemini helper tools'),
      tools: [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object' } } }],
    });
    const final = await stream.finalChatCompletion();
    const [choice] = final.choices;
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.role, 'assistant');
    assert.equal(choice.message.tool_calls.length, 1);
    assert.equal(choice.message.tool_calls[0].function.name, 'get_weather');
    assert.deepEqual(JSON.parse(choice.message.tool_calls[0].function.arguments), WEATHER_CALL_ARGS);
  });
});

describe('API keys', () => {
  test('a request without a key is 401', async () => {
    const res = await fetch(`${BASE}/v1/chat/completions`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-4o', messages: user('e2e no key') }),
    });
    assert.equal(res.status, 401);
    assert.deepEqual(await res.json(), { error: 'missing or invalid authorization header' });
  });

  test('an unknown or inactive key is 401 on every dialect', async () => {
    for (const apiKey of ['sk-not-issued-by-this-gateway', DISABLED_KEY]) {
      const client = new OpenAI({ baseURL: `${BASE}/v1`, apiKey, maxRetries: 0 });
      await assert.rejects(
        client.chat.completions.create({ model: 'gpt-4o', messages: user('e2e bad key') }),
        (err) => err instanceof OpenAI.AuthenticationError && /invalid api key/.test(err.message));
      const claude = new Anthropic({ baseURL: BASE, authToken: apiKey, maxRetries: 0 });
      await assert.rejects(
        claude.messages.create({ model: 'Claude Sonnet', max_tokens: 8, messages: user('e2e bad key') }),
        (err) => err instanceof Anthropic.AuthenticationError);
    }
  });
});

describe('request log', () => {
  test('every request left its row', async () => {
    const [admin] = sql("SELECT id, name FROM api_keys WHERE name = 'admin'");
    const providers = Object.fromEntries(sql('SELECT id, name FROM providers').map((p) => [p.name, p.id]));
    const query = `SELECT model, request_type, provider_id, api_key_id, api_key_name, prompt_tokens,
        completion_tokens, input_cache_tokens, status_code, is_error, request_summary, response_summary
      FROM request_logs ORDER BY id`;
    // Rows are written in the background: wait for one per logged request above (the model
    // list is not logged): 3 chats, 2 display names, 1 virtual model, 1 unknown model,
    // 1 embedding, 2 messages, 2 Gemini chats, 7 Responses requests, 8 Responses requests with
    // tools and 3 refused for their content, 2 Gemini chats through the stream helper, and 5
    // refused for their key.
    const logged = 37;
    let rows = [];
    for (let i = 0; i < 100 && rows.length < logged; i++) {
      if (i > 0) await new Promise((resolve) => setTimeout(resolve, 100));
      rows = sql(query);
    }
    assert.equal(rows.length, logged);
    const bySummary = (s) => {
      const found = rows.filter((r) => r.request_summary === s);
      assert.equal(found.length, 1, `one row for "${s}"`);
      return found[0];
    };
    const mine = { api_key_id: admin.id, api_key_name: 'admin', status_code: 200, is_error: 0 };

    assert.deepEqual(bySummary('e2e chat whole'), {
      ...mine, model: 'gpt-4o', request_type: 'chat', provider_id: providers.oa,
      prompt_tokens: OPENAI_USAGE.prompt_tokens, completion_tokens: OPENAI_USAGE.completion_tokens,
      input_cache_tokens: 0, request_summary: 'e2e chat whole', response_summary: REPLY,
    });
    // A stream's counts come from its usage chunk; streams get no response summary.
    assert.deepEqual(bySummary('e2e chat streamed'), {
      ...mine, model: 'gpt-4o', request_type: 'chat', provider_id: providers.oa,
      prompt_tokens: OPENAI_USAGE.prompt_tokens, completion_tokens: OPENAI_USAGE.completion_tokens,
      input_cache_tokens: 0, request_summary: 'e2e chat streamed', response_summary: '',
    });
    // Without a usage chunk the counts are estimated.
    const bare = bySummary('e2e chat streamed bare');
    assert.ok(bare.prompt_tokens > 0 && bare.completion_tokens > 0, JSON.stringify(bare));

    const embed = rows.find((r) => r.request_type === 'embedding');
    assert.ok(embed, 'an embedding row');
    assert.equal(embed.model, 'text-embedding-3-small');
    assert.equal(embed.provider_id, providers.oa);
    assert.equal(embed.api_key_name, 'admin');
    assert.equal(embed.status_code, 200);

    assert.equal(bySummary('e2e display Mini').model, 'Mini');
    assert.equal(bySummary('e2e display oa.Mini').model, 'oa.Mini');
    const virtual = bySummary('e2e virtual');
    assert.equal(virtual.model, 'smart.oa.Mini');
    assert.equal(virtual.provider_id, providers.oa);
    assert.equal(virtual.status_code, 200);

    const unknown = rows.filter((r) => r.model === 'no-such-model');
    assert.deepEqual(unknown.map((r) => [r.status_code, r.is_error, r.provider_id, r.api_key_name]),
      [[404, 1, null, 'admin']]);

    for (const s of ['e2e message whole', 'e2e message streamed']) {
      const row = bySummary(s);
      assert.equal(row.request_type, 'message');
      assert.equal(row.provider_id, providers.anth);
      assert.equal(row.api_key_id, admin.id);
      assert.equal(row.status_code, 200);
      // Anthropic's own counts (the stream's from message_start and message_delta, taken once).
      assert.deepEqual(
        [row.prompt_tokens, row.completion_tokens, row.input_cache_tokens, row.response_summary],
        [ANTHROPIC_USAGE.input_tokens, ANTHROPIC_USAGE.output_tokens, 0, REPLY], JSON.stringify(row));
    }
    assert.equal(bySummary('e2e message whole').model, 'Claude Sonnet');
    assert.equal(bySummary('e2e message streamed').model, 'anth.Claude Sonnet');

    // The Gemini bridge logs the model name it was handed: the upstream's.
    const gemWhole = bySummary('e2e gemini whole');
    assert.deepEqual(
      [gemWhole.model, gemWhole.request_type, gemWhole.provider_id, gemWhole.prompt_tokens,
        gemWhole.completion_tokens, gemWhole.status_code, gemWhole.response_summary],
      ['gemini-2.0-flash', 'chat', providers.gem, GEMINI_USAGE.promptTokenCount,
        GEMINI_USAGE.candidatesTokenCount, 200, REPLY]);
    const gemStream = bySummary('e2e gemini streamed');
    assert.deepEqual([gemStream.prompt_tokens, gemStream.completion_tokens, gemStream.status_code],
      [GEMINI_USAGE.promptTokenCount, GEMINI_USAGE.candidatesTokenCount, 200]);
    // The upstream key, which travels in the URL, is in no row and no log line.
    const everything = JSON.stringify(sql('SELECT * FROM request_logs'));
    for (const key of [GEMINI_KEY, GEMINI_LIMITED_KEY]) {
      assert.ok(!everything.includes(key), 'key in request_logs');
      assert.ok(!readFileSync(env('CORVANE_LOG'), 'utf8').includes(key), 'key in the log');
    }

    // Responses requests: their own type, and the upstream's token counts also when streamed.
    for (const [s, model, prompt, completion] of [
      ['e2e responses whole', 'oa.Mini', OPENAI_USAGE.prompt_tokens, OPENAI_USAGE.completion_tokens],
      ['e2e responses streamed', 'gpt-4o', OPENAI_USAGE.prompt_tokens, OPENAI_USAGE.completion_tokens],
      ['e2e responses gemini whole', 'Gemini Flash', GEMINI_USAGE.promptTokenCount, GEMINI_USAGE.candidatesTokenCount],
      ['e2e responses gemini streamed', 'gem.Gemini Flash', GEMINI_USAGE.promptTokenCount,
        GEMINI_USAGE.candidatesTokenCount],
    ]) {
      const row = bySummary(s);
      assert.deepEqual([row.request_type, row.model, row.prompt_tokens, row.completion_tokens, row.status_code],
        ['responses', model, prompt, completion, 200], s);
    }
    assert.equal(bySummary('e2e responses whole 500').status_code, 500);

    // Refused requests: no model, no key, no provider.
    const refused = rows.filter((r) => r.status_code === 401);
    assert.equal(refused.length, 5);
    for (const r of refused) {
      assert.deepEqual(
        [r.model, r.api_key_id, r.api_key_name, r.provider_id, r.is_error],
        ['', null, '', null, 1]);
    }
  });
});

// After the row count above: the SDK's default, the key in "x-api-key", is accepted too, and
// that header stays with the gateway.
describe('Anthropic SDK with apiKey', () => {
  test('message, whole, with the key sent as x-api-key', async () => {
    const viaApiKey = new Anthropic({ baseURL: BASE, apiKey: KEY, maxRetries: 0 });
    const msg = await viaApiKey.messages.create({
      model: 'Claude Sonnet', max_tokens: 64, messages: user('e2e message api key'),
    });
    assert.equal(msg.content[0].text, REPLY);
    const sent = await lastUpstreamRequest('/anthropic/v1/messages');
    assert.equal(sent.headers['x-api-key'], 'sk-upstream-anth');
    assert.equal(sent.headers.authorization, undefined);
  });
});

// After the row count above: keys with limits of their own, made through the administration
// API (open to this machine without a login).
describe('client key limits', () => {
  const newKey = async (name, limits) => {
    const res = await fetch(`${BASE}/admin/api/keys`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, ...limits }),
    });
    assert.equal(res.status, 201, await res.clone().text());
    return (await res.json()).key_value;
  };

  test('the fourth request a minute of a key limited to 3 is a RateLimitError', async () => {
    const client = new OpenAI({ baseURL: `${BASE}/v1`, apiKey: await newKey('e2e-rpm-3', { rate_limit_rpm: 3 }), maxRetries: 0 });
    for (let i = 0; i < 3; i++) {
      const done = await client.chat.completions.create({ model: 'gpt-4o', messages: user(`e2e rpm ${i}`) });
      assert.equal(done.choices[0].message.content, REPLY);
    }
    await assert.rejects(
      client.chat.completions.create({ model: 'gpt-4o', messages: user('e2e rpm 3') }),
      (err) => err instanceof OpenAI.RateLimitError && err.status === 429
        && Number(err.headers.get('retry-after')) >= 1
        && /requests per minute/.test(err.message));
  });

  test('a key with a model list sees and uses only those models', async () => {
    const client = new OpenAI({
      baseURL: `${BASE}/v1`, apiKey: await newKey('e2e-models', { allowed_models: ['gpt-4o', 'anth.*'] }), maxRetries: 0,
    });
    const models = [];
    for await (const model of client.models.list()) models.push(model.id);
    assert.deepEqual(models, ['oa.gpt-4o', 'anth.Claude Sonnet']);
    await client.chat.completions.create({ model: 'gpt-4o', messages: user('e2e allowed') });
    await assert.rejects(
      client.chat.completions.create({ model: 'Mini', messages: user('e2e not allowed') }),
      (err) => err instanceof OpenAI.PermissionDeniedError && /model not allowed for this key/.test(err.message));
  });
});
