'use strict';

(() => {
  const { api, el, fmt, fillTable, showError, notice } = corvane;
  const params = new URLSearchParams(window.location.search);
  const modelSelect = document.getElementById('log-model');

  // The models seen in the last 30 days, for the filter.
  async function loadModels() {
    const stats = await api.get('/stats?hours=720');
    const wanted = params.get('model') || '';
    const names = Object.keys(stats.model_breakdown || {}).sort();
    if (wanted && !names.includes(wanted)) names.push(wanted);
    modelSelect.replaceChildren(el('option', { value: '' }, 'all models'),
      ...names.map((name) => el('option', { value: name, selected: name === wanted }, name)));
  }

  function statusCell(log) {
    return el('td', { class: `num ${log.is_error ? 'bad' : 'good'}` }, String(log.status_code));
  }

  async function load() {
    notice('notice', '');
    const q = new URLSearchParams({
      hours: document.getElementById('log-hours').value,
      limit: document.getElementById('log-limit').value,
    });
    if (modelSelect.value) q.set('model', modelSelect.value);
    try {
      const logs = await api.get(`/logs?${q}`);
      fillTable('logs', (logs || []).map((log) => el('tr', {},
        el('td', { class: 'nowrap' }, fmt.time(log.created_at)),
        el('td', {}, log.model || '–'),
        el('td', {}, log.api_key_name || ''),
        el('td', {}, log.request_type || ''),
        statusCell(log),
        el('td', { class: 'num' }, fmt.int(log.latency_ms)),
        el('td', { class: 'num' }, fmt.int(log.prompt_tokens)),
        el('td', { class: 'num' }, fmt.int(log.completion_tokens)),
        el('td', { class: 'summary' }, log.request_summary || ''),
        el('td', { class: 'summary' }, log.response_summary || ''))), 'no-logs');
      const url = new URL(window.location.href);
      url.search = modelSelect.value ? `?model=${encodeURIComponent(modelSelect.value)}` : '';
      window.history.replaceState(null, '', url);
    } catch (err) {
      showError('notice', err);
    }
  }

  document.getElementById('log-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    load();
  });
  modelSelect.addEventListener('change', load);
  loadModels().catch((err) => showError('notice', err)).finally(load);
})();
