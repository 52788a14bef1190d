'use strict';

(() => {
  const { api, el, fmt, fillTable, busy, showError, showOk, notice } = corvane;
  const $ = (id) => document.getElementById(id);
  const form = $('provider-form');
  // The provider being edited as the API gave it (null while creating one). Fields the form does
  // not show (extra body, ids) are sent back as they came.
  let editing = null;

  // ---- list ----

  async function loadList() {
    try {
      const providers = await api.get('/providers');
      fillTable('providers', (providers || []).map((p) => el('tr', {},
        el('td', {}, p.name),
        el('td', {}, p.provider_type),
        el('td', { class: 'url' }, p.base_url),
        el('td', {}, el('code', {}, p.api_key || '')),
        el('td', { class: 'num' }, String((p.models || []).length)),
        el('td', { class: 'num' }, String((p.keys || []).length)),
        el('td', { class: 'num' }, String(p.priority)),
        el('td', { class: 'actions' },
          el('button', { type: 'button', onclick: () => openEditor(p.id) }, 'Edit'),
          el('button', { type: 'button', class: 'danger', onclick: (e) => removeProvider(e.target, p) }, 'Delete')))),
      'no-providers');
    } catch (err) {
      showError('notice', err);
    }
  }

  async function removeProvider(button, p) {
    if (!window.confirm(`Delete provider "${p.name}" with its models and keys?`)) return;
    await busy(button, 'notice', async () => {
      await api.del(`/providers/${p.id}`);
      if (editing && editing.id === p.id) closeEditor();
      showOk('notice', `Provider "${p.name}" deleted.`);
      await loadList();
    });
  }

  // ---- models table ----

  // Price inputs of a model row: class, member, label. USD per million tokens; empty is none.
  const priceFields = [
    ['m-input-price', 'input_price', 'Input price, USD per million tokens'],
    ['m-output-price', 'output_price', 'Output price, USD per million tokens'],
    ['m-cache-price', 'input_cache_price', 'Cached input price, USD per million tokens'],
  ];

  function modelRow(model = {}) {
    const row = el('tr', {},
      el('td', {}, el('input', { class: 'm-name', value: model.name || '', 'aria-label': 'Model name', required: true })),
      el('td', {}, el('input', { class: 'm-display', value: model.display_name || '', 'aria-label': 'Display name' })),
      el('td', { class: 'num' }, el('input', { class: 'm-rpm', type: 'number', min: '0', step: '1', value: String(model.rpm || 0), 'aria-label': 'Requests per minute' })),
      ...priceFields.map(([cls, member, label]) => el('td', { class: 'num' }, el('input', {
        class: cls, type: 'number', min: '0', step: 'any', value: model[member] ? String(model[member]) : '', 'aria-label': label,
      }))),
      el('td', {}, el('input', { class: 'm-targets', value: (model.virtual_targets || []).join(', '), 'aria-label': 'Virtual targets' })),
      el('td', {}, el('button', { type: 'button', class: 'danger', onclick: () => { row.remove(); refreshProbeModels(); } }, 'Remove')));
    row.model = model;
    row.querySelector('.m-name').addEventListener('change', refreshProbeModels);
    return row;
  }

  function addModels(models) {
    const body = $('models').tBodies[0];
    const present = new Set(readModels().map((m) => m.name));
    for (const m of models) {
      if (m.name && present.has(m.name)) continue;
      body.append(modelRow(m));
    }
    refreshProbeModels();
  }

  function readModels() {
    return [...$('models').tBodies[0].rows].map((row) => {
      const model = { ...(row.model || {}) };
      model.name = row.querySelector('.m-name').value.trim();
      model.display_name = row.querySelector('.m-display').value.trim() || model.name;
      const rpm = parseInt(row.querySelector('.m-rpm').value, 10);
      model.rpm = Number.isFinite(rpm) && rpm > 0 ? rpm : 0;
      for (const [cls, member] of priceFields) {
        const price = parseFloat(row.querySelector(`.${cls}`).value);
        if (Number.isFinite(price) && price > 0) model[member] = price; else delete model[member];
      }
      const targets = row.querySelector('.m-targets').value.split(',').map((t) => t.trim()).filter(Boolean);
      if (targets.length) model.virtual_targets = targets; else delete model.virtual_targets;
      return model;
    }).filter((m) => m.name);
  }

  function refreshProbeModels() {
    const select = $('probe-model');
    const current = select.value;
    const names = readModels().filter((m) => !(m.virtual_targets || []).length).map((m) => m.name);
    select.replaceChildren(...names.map((n) => el('option', { value: n, selected: n === current }, n)));
    if (!names.length) select.append(el('option', { value: '' }, 'default model'));
  }

  // ---- editor ----

  function fillForm(p) {
    $('p-name').value = p.name || '';
    $('p-type').value = p.provider_type || 'openai';
    $('p-base-url').value = p.base_url || '';
    $('p-api-key').value = p.api_key || '';
    $('p-priority').value = String(p.priority || 0);
    $('models').tBodies[0].replaceChildren();
    addModels(p.models || []);
    $('fetched').hidden = true;
    $('probe-result').textContent = '';
    notice('editor-notice', '');
  }

  async function openEditor(id) {
    notice('notice', '');
    try {
      editing = id === undefined ? null : await api.get(`/providers/${id}`);
    } catch (err) {
      showError('notice', err);
      return;
    }
    $('editor-title').textContent = editing ? `Edit provider "${editing.name}"` : 'New provider';
    fillForm(editing || { provider_type: 'openai', models: [] });
    $('key-panel').hidden = !editing;
    $('provider-editor').hidden = false;
    if (editing) await loadKeys();
    $('provider-editor').scrollIntoView({ block: 'start' });
    $('p-name').focus();
  }

  function closeEditor() {
    editing = null;
    $('provider-editor').hidden = true;
  }

  // What the form says, as the provider to send.
  function readForm() {
    const priority = parseInt($('p-priority').value, 10);
    return {
      name: $('p-name').value.trim(),
      provider_type: $('p-type').value,
      base_url: $('p-base-url').value.trim(),
      api_key: $('p-api-key').value.trim(),
      priority: Number.isFinite(priority) ? priority : 0,
      models: readModels(),
    };
  }

  async function save(event) {
    event.preventDefault();
    const provider = readForm();
    // On failure the form keeps everything that was typed.
    await busy($('save-provider'), 'editor-notice', async () => {
      if (!editing) {
        const created = await api.post('/providers', provider);
        editing = created;
        $('editor-title').textContent = `Edit provider "${created.name}"`;
        fillForm(created);
        $('key-panel').hidden = false;
        await loadKeys();
        showOk('editor-notice', `Provider "${created.name}" created.`);
      } else {
        const body = { ...editing, ...provider };
        delete body.keys;  // the key set is managed below; an update without keys leaves it alone
        // The first key is the provider's key: a new value typed here replaces that key.
        const keys = editing.keys || [];
        if (keys.length && provider.api_key && provider.api_key !== editing.api_key) {
          body.keys = keys.map((k, i) => (i === 0 ? { ...k, key_value: provider.api_key } : k));
        }
        const updated = await api.put(`/providers/${editing.id}`, body);
        editing = updated;
        fillForm(updated);
        await loadKeys();
        showOk('editor-notice', `Provider "${updated.name}" saved.`);
      }
      await loadList();
    });
  }

  // ---- upstream helpers ----

  function upstreamRequest() {
    const p = readForm();
    return { base_url: p.base_url, api_key: p.api_key, provider_type: p.provider_type };
  }

  async function fetchModels(event) {
    await busy(event.target, 'editor-notice', async () => {
      const answer = await api.post('/providers/fetch-models', upstreamRequest());
      const present = new Set(readModels().map((m) => m.name));
      const offered = (answer.models || []).filter((m) => m.name && !present.has(m.name));
      $('fetched-list').replaceChildren(...offered.map((m) => {
        const box = el('input', { type: 'checkbox', checked: true });
        box.model = m;
        return el('label', { class: 'check' }, box, ` ${m.name}`);
      }));
      $('fetched').hidden = offered.length === 0;
      if (answer.note) notice('editor-notice', `The upstream answered, but ${answer.note}.`, 'error');
      else if (!offered.length) showOk('editor-notice', (answer.models || []).length ? 'Every upstream model is listed already.' : 'The upstream lists no models.');
    });
  }

  function addFetched() {
    const chosen = [...$('fetched-list').querySelectorAll('input:checked')].map((box) => {
      const m = { ...box.model };
      delete m.id;
      return m;
    });
    addModels(chosen);
    $('fetched').hidden = true;
  }

  async function probe(event) {
    const out = $('probe-result');
    out.textContent = 'probing…';
    out.className = 'muted';
    const result = await busy(event.target, 'editor-notice', async () => {
      try {
        return await api.post('/providers/test', { ...upstreamRequest(), model: $('probe-model').value });
      } catch (err) {
        out.textContent = '';
        throw err;
      }
    });
    if (!result) return;
    out.className = result.success ? 'good' : 'bad';
    out.textContent = result.success
      ? `Upstream answered in ${fmt.int(result.latency_ms)} ms.`
      : `Probe failed after ${fmt.int(result.latency_ms)} ms: ${result.error}`;
  }

  // ---- provider keys ----

  async function loadKeys() {
    if (!editing) return;
    const id = editing.id;
    try {
      const keys = await api.get(`/providers/${id}/keys`);
      fillTable('provider-keys', (keys || []).map((k) => el('tr', {},
        el('td', {}, String(k.id)),
        el('td', {}, el('code', {}, k.key_value || '')),
        el('td', { class: k.is_active ? 'good' : 'bad' }, k.is_active ? 'enabled' : 'disabled'),
        el('td', {}, fmt.time(k.created_at)),
        el('td', { class: 'actions' },
          el('button', { type: 'button', onclick: (e) => keyAction(e.target, () => api.put(`/providers/${id}/keys/${k.id}`, { is_active: !k.is_active })) },
            k.is_active ? 'Disable' : 'Enable'),
          el('button', { type: 'button', class: 'danger', onclick: (e) => {
            if (window.confirm(`Delete upstream key ${k.key_value || k.id}?`)) keyAction(e.target, () => api.del(`/providers/${id}/keys/${k.id}`));
          } }, 'Delete')))));
    } catch (err) {
      showError('key-notice', err);
    }
  }

  async function keyAction(button, action) {
    await busy(button, 'key-notice', async () => {
      await action();
      await loadKeys();
      await loadList();
    });
  }

  $('key-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = $('new-key');
    const value = input.value.trim();
    if (!value) {
      notice('key-notice', 'Enter the upstream key to add.');
      return;
    }
    keyAction(event.submitter, async () => {
      await api.post(`/providers/${editing.id}/keys`, { key_value: value });
      input.value = '';
    });
  });

  // ---- import ----

  $('import-file').addEventListener('change', async (event) => {
    const file = event.target.files[0];
    event.target.value = '';
    if (!file) return;
    notice('notice', '');
    try {
      let data;
      try {
        data = JSON.parse(await file.text());
      } catch (err) {
        throw new Error(`${file.name} is not a JSON file (${err.message})`);
      }
      // An export is a bare list; the import takes it as its "providers" member.
      const body = Array.isArray(data) ? { providers: data } : data;
      const r = await api.post('/providers/import', body);
      showOk('notice', `Import done: ${r.imported} new, ${r.updated} updated, ${r.skipped} skipped.`);
      await loadList();
    } catch (err) {
      showError('notice', err);
    }
  });

  form.addEventListener('submit', save);
  $('new-provider').addEventListener('click', () => openEditor());
  $('cancel-edit').addEventListener('click', closeEditor);
  $('add-model').addEventListener('click', () => {
    $('models').tBodies[0].append(modelRow());
    refreshProbeModels();
  });
  $('fetch-models').addEventListener('click', fetchModels);
  $('add-fetched').addEventListener('click', addFetched);
  $('probe').addEventListener('click', probe);
  loadList();
})();
