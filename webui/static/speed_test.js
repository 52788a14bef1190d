'use strict';

(() => {
  const { api, el, fmt, busy, showError } = corvane;
  const $ = (id) => document.getElementById(id);
  const cards = new Map();

  async function loadModels() {
    try {
      const providers = await api.get('/providers');
      // Real models only, by the name the upstream knows: that is what the test sends.
      const names = [...new Set((providers || []).flatMap((p) => (p.models || [])
        .filter((m) => !(m.virtual_targets || []).length).map((m) => m.name)))].sort();
      $('model-choices').replaceChildren(...names.map((name) =>
        el('label', { class: 'check' }, el('input', { type: 'checkbox', value: name }), ` ${name}`)));
      $('no-test-models').hidden = names.length > 0;
    } catch (err) {
      showError('notice', err);
    }
  }

  function card(model) {
    const c = {
      state: el('span', { class: 'muted' }, 'waiting'),
      content: el('pre', { class: 'answer' }),
      figures: el('p', { class: 'figures' }),
    };
    c.node = el('div', { class: 'card result' }, el('h3', {}, model, ' ', c.state), c.content, c.figures);
    cards.set(model, c);
    return c.node;
  }

  function onEvent(event, running) {
    if (event.done) return;
    const c = cards.get(event.model);
    if (!c) return;
    if ('delta' in event) {
      if (c.state.textContent !== 'answering…') c.content.textContent = '';
      c.state.textContent = 'answering…';
      c.content.textContent += event.delta;
      return;
    }
    // A result ends this model; the next one starts.
    c.state.textContent = event.success ? 'done' : 'failed';
    c.state.className = event.success ? 'good' : 'bad';
    if (event.success) c.content.textContent = event.content;
    else c.content.textContent = event.error || 'failed';
    c.figures.textContent = event.success
      ? `${fmt.int(event.latency_ms)} ms · ${fmt.int(event.completion_tokens)} tokens · ${fmt.rate(event.tokens_per_sec)} tokens/s`
      : (event.latency_ms ? `after ${fmt.int(event.latency_ms)} ms` : '');
    const next = running.shift();
    if (next) cards.get(next).state.textContent = 'running…';
  }

  // Server-sent events: "data: {json}" lines, each event ended by a blank line.
  async function readEvents(resp, handle) {
    const reader = resp.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trimStart()).join('\n');
        if (!data) continue;
        try {
          handle(JSON.parse(data));
        } catch (_) { /* not an event of ours */ }
      }
    }
  }

  $('test-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const models = [...$('model-choices').querySelectorAll('input:checked')].map((b) => b.value);
    if (!models.length) {
      showError('notice', 'choose at least one model');
      return;
    }
    const timeout = parseInt($('test-timeout').value, 10);
    const body = { models, message: $('test-message').value, timeout_seconds: Number.isFinite(timeout) ? timeout : 30 };
    cards.clear();
    $('test-results').replaceChildren(...models.map(card));
    const running = models.slice(1);
    cards.get(models[0]).state.textContent = 'running…';
    $('test-state').textContent = 'testing…';
    busy($('run-test'), 'notice', async () => {
      try {
        const resp = await api.stream('/models/test', body);
        await readEvents(resp, (e) => onEvent(e, running));
        $('test-state').textContent = 'finished';
      } catch (err) {
        $('test-state').textContent = '';
        throw err;
      }
    });
  });

  loadModels();
})();
