// A fake model service on 127.0.0.1 speaking the OpenAI and Anthropic wire formats, for the
// end-to-end run. It answers from the request (model echoed, streamed or whole, a usage chunk
// only when stream_options.include_usage asks for one) and records every request it receives;
// GET /__record gives the record as JSON.
//
// OpenAI shapes under /v1 (/chat/completions, /embeddings); Anthropic shapes under
// /anthropic/v1 (/messages); Gemini shapes under /gemini/v1beta (/models/<model>:generateContent
// and :streamGenerateContent?alt=sse, the key in the `key` query parameter; the key
// GEMINI_LIMITED_KEY is always answered 429). A request offering tools is answered with a call
// of the first one until it carries the call's result.

import http from 'node:http';

const CREATED = 1700000000;
const EVENT_DELAY_MS = 5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sendJSON(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

async function sendEvents(res, events) {
  res.writeHead(200, {
    'Content-Type': 'text/event-stream',
    'Cache-Control': 'no-cache',
    Connection: 'keep-alive',
  });
  for (const event of events) {
    res.write(event);
    await sleep(EVENT_DELAY_MS);
  }
  res.end();
}

const openAIData = (value) => `data: ${JSON.stringify(value)}\n\n`;
const anthropicEvent = (type, value) => `event: ${type}\ndata: ${JSON.stringify({ type, ...value })}\n\n`;

export const REPLY_PARTS = ['Hello', ' from', ' the', ' fake'];
export const OPENAI_USAGE = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
export const ANTHROPIC_USAGE = { input_tokens: 12, output_tokens: 6 };
export const GEMINI_USAGE = { promptTokenCount: 9, candidatesTokenCount: 4, totalTokenCount: 13 };
export const GEMINI_LIMITED_KEY = 'AIza-e2e-limited-key';
export const GEMINI_KEY = 'AIza-e2e-secret-key';
// Gemini streams are spaced further apart, so a client can see the pieces arrive one by one.
export const GEMINI_EVENT_DELAY_MS = 40;

// Models that fail: "error-500" answers 500, "broken-stream" breaks off after two chunks.
async function failingChat(req, res) {
  if (req.model === 'error-500') {
    sendJSON(res, 500, { error: { message: 'upstream exploded', type: 'server_error' } });
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  for (const part of REPLY_PARTS.slice(0, 2)) {
    res.write(openAIData({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: CREATED, model: req.model,
      choices: [{ index: 0, delta: { content: part }, finish_reason: null }] }));
    await sleep(EVENT_DELAY_MS);
  }
  res.destroy();
}

// A request that offers tools and has no tool result yet is answered with a call of the first
// tool: WEATHER_CALL_ARGS as its arguments; once a result is there, with the text.
export const WEATHER_CALL_ARGS = { city: 'Oslo' };
const TOOL_CALL_ID = 'call_fake_1';

function chatToolCall(req, res) {
  const id = 'chatcmpl-fake';
  const model = req.model;
  const name = req.tools[0].function.name;
  const args = JSON.stringify(WEATHER_CALL_ARGS);
  if (!req.stream) {
    sendJSON(res, 200, {
      id, object: 'chat.completion', created: CREATED, model,
      choices: [{
        index: 0, logprobs: null, finish_reason: 'tool_calls',
        message: { role: 'assistant', content: null, refusal: null,
          tool_calls: [{ id: TOOL_CALL_ID, type: 'function', function: { name, arguments: args } }] },
      }],
      usage: OPENAI_USAGE,
    });
    return;
  }
  const chunk = (delta, finish_reason = null) => openAIData({
    id, object: 'chat.completion.chunk', created: CREATED, model,
    choices: [{ index: 0, delta, logprobs: null, finish_reason }],
  });
  // The arguments arrive in pieces, as OpenAI streams them.
  const half = Math.floor(args.length / 2);
  const events = [
    chunk({ role: 'assistant', content: null,
      tool_calls: [{ index: 0, id: TOOL_CALL_ID, type: 'function', function: { name, arguments: '' } }] }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: args.slice(0, half) } }] }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] }),
    chunk({}, 'tool_calls'),
  ];
  if (req.stream_options?.include_usage === true) {
    events.push(openAIData({ id, object: 'chat.completion.chunk', created: CREATED, model, choices: [],
      usage: OPENAI_USAGE }));
  }
  events.push('data: [DONE]\n\n');
  return sendEvents(res, events);
}

function chatCompletion(req, res) {
  const id = 'chatcmpl-fake';
  const model = req.model;
  if (model === 'error-500' || model === 'broken-stream') return failingChat(req, res);
  if (req.tools?.length && req.messages?.at(-1)?.role !== 'tool') return chatToolCall(req, res);
  if (!req.stream) {
    sendJSON(res, 200, {
      id,
      object: 'chat.completion',
      created: CREATED,
      model,
      choices: [
        {
          index: 0,
          message: { role: 'assistant', content: REPLY_PARTS.join(''), refusal: null },
          logprobs: null,
          finish_reason: 'stop',
        },
      ],
      usage: OPENAI_USAGE,
    });
    return;
  }
  const chunk = (choices, extra = {}) =>
    openAIData({ id, object: 'chat.completion.chunk', created: CREATED, model, choices, ...extra });
  const includeUsage = req.stream_options?.include_usage === true;
  const events = [
    chunk([{ index: 0, delta: { role: 'assistant', content: '' }, logprobs: null, finish_reason: null }],
      includeUsage ? { usage: null } : {}),
    ...REPLY_PARTS.map((part) =>
      chunk([{ index: 0, delta: { content: part }, logprobs: null, finish_reason: null }],
        includeUsage ? { usage: null } : {})),
    chunk([{ index: 0, delta: {}, logprobs: null, finish_reason: 'stop' }],
      includeUsage ? { usage: null } : {}),
  ];
  if (includeUsage) events.push(chunk([], { usage: OPENAI_USAGE }));
  events.push('data: [DONE]\n\n');
  return sendEvents(res, events);
}

function embeddings(req, res) {
  const vector = [0.25, -0.5, 1];
  // The SDK asks for base64 unless told otherwise: little-endian float32s.
  const embedding = req.encoding_format === 'base64'
    ? Buffer.from(new Float32Array(vector).buffer).toString('base64')
    : vector;
  sendJSON(res, 200, {
    object: 'list',
    data: [{ object: 'embedding', index: 0, embedding }],
    model: req.model,
    usage: { prompt_tokens: 3, total_tokens: 3 },
  });
}

function messages(req, res) {
  const message = {
    id: 'msg_fake',
    type: 'message',
    role: 'assistant',
    model: req.model,
    content: [{ type: 'text', text: REPLY_PARTS.join('') }],
    stop_reason: 'end_turn',
    stop_sequence: null,
    usage: ANTHROPIC_USAGE,
  };
  if (!req.stream) {
    sendJSON(res, 200, message);
    return;
  }
  return sendEvents(res, [
    anthropicEvent('message_start', {
      message: { ...message, content: [], stop_reason: null,
        usage: { input_tokens: ANTHROPIC_USAGE.input_tokens, output_tokens: 1 } },
    }),
    anthropicEvent('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    anthropicEvent('ping', {}),
    ...REPLY_PARTS.map((text) =>
      anthropicEvent('content_block_delta', { index: 0, delta: { type: 'text_delta', text } })),
    anthropicEvent('content_block_stop', { index: 0 }),
    anthropicEvent('message_delta', {
      delta: { stop_reason: 'end_turn', stop_sequence: null },
      usage: { output_tokens: ANTHROPIC_USAGE.output_tokens },
    }),
    anthropicEvent('message_stop', {}),
  ]);
}

// Gemini answers the model named in the path; streamed events end in CRLF pairs and carry
// usage on the last one, with no [DONE] marker.
async function gemini(req, res, { model, stream, key }) {
  if (key === GEMINI_LIMITED_KEY) {
    sendJSON(res, 429, { error: { code: 429, message: 'Resource exhausted', status: 'RESOURCE_EXHAUSTED' } });
    return;
  }
  if (!Array.isArray(req.contents)) {
    sendJSON(res, 400, { error: { code: 400, message: 'contents is required', status: 'INVALID_ARGUMENT' } });
    return;
  }
  const candidate = (text, finishReason) => ({
    content: { parts: [{ text }], role: 'model' }, ...(finishReason ? { finishReason } : {}), index: 0,
  });
  const declarations = req.tools?.[0]?.functionDeclarations;
  const answered = req.contents.at(-1)?.parts?.some((p) => p.functionResponse);
  if (declarations?.length && !answered) {
    // A function call comes whole, in one event.
    const call = {
      content: { parts: [{ functionCall: { name: declarations[0].name, args: WEATHER_CALL_ARGS } }], role: 'model' },
      finishReason: 'STOP', index: 0,
    };
    const answer = { candidates: [call], usageMetadata: GEMINI_USAGE, modelVersion: model };
    if (!stream) {
      sendJSON(res, 200, answer);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.end(`data: ${JSON.stringify(answer)}\r\n\r\n`);
    return;
  }
  if (!stream) {
    sendJSON(res, 200, {
      candidates: [candidate(REPLY_PARTS.join(''), 'STOP')], usageMetadata: GEMINI_USAGE, modelVersion: model,
    });
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  for (let i = 0; i < REPLY_PARTS.length; i++) {
    const last = i === REPLY_PARTS.length - 1;
    const event = { candidates: [candidate(REPLY_PARTS[i], last ? 'STOP' : undefined)], modelVersion: model };
    if (last) event.usageMetadata = GEMINI_USAGE;
    res.write(`data: ${JSON.stringify(event)}\r\n\r\n`);
    await sleep(GEMINI_EVENT_DELAY_MS);
  }
  res.end();
}

const GEMINI_PATH = /^\/gemini\/v1beta\/models\/([^/:]+):(generateContent|streamGenerateContent)$/;

const routes = {
  '/v1/chat/completions': chatCompletion,
  '/v1/embeddings': embeddings,
  '/anthropic/v1/messages': messages,
};

// Starts the fake on a free loopback port; resolves to { url, close }.
export async function startFakeUpstream() {
  const record = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const [path, query = ''] = req.url.split('?');
      if (req.method === 'GET' && path === '/__record') {
        sendJSON(res, 200, record);
        return;
      }
      record.push({ method: req.method, path, query, headers: req.headers, body });
      const params = new URLSearchParams(query);
      const geminiPath = path.match(GEMINI_PATH);
      const route = geminiPath
        ? (parsed, response) => gemini(parsed, response, {
          model: decodeURIComponent(geminiPath[1]),
          stream: geminiPath[2] === 'streamGenerateContent' && params.get('alt') === 'sse',
          key: params.get('key'),
        })
        : routes[path];
      if (req.method !== 'POST' || !route) {
        sendJSON(res, 404, { error: { message: `no route ${req.method} ${path}` } });
        return;
      }
      let parsed;
      try {
        parsed = JSON.parse(body);
      } catch {
        sendJSON(res, 400, { error: { message: 'body is not JSON' } });
        return;
      }
      try {
        await route(parsed, res);
      } catch (err) {
        res.destroy(err);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
