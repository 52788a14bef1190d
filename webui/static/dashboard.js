'use strict';

(() => {
  const { api, el, fmt, fillTable, showError, notice } = corvane;
  const charts = {};
  const palette = ['#2f6fde', '#e0822d', '#2e9d62', '#c4443c', '#8a5cc2', '#3aa6b9', '#b58b1d', '#d45ca8'];

  function drawChart(id, config) {
    if (typeof Chart === 'undefined') return;  // Chart.js missing: the tables still work
    if (charts[id]) charts[id].destroy();
    charts[id] = new Chart(document.getElementById(id), config);
  }

  // Every hour of the window in order (UTC buckets "YYYY-MM-DD HH:00"), so that quiet hours
  // show as zero.
  function hourLabels(stats, windowHours) {
    const hours = new Set();
    const now = new Date();
    now.setUTCMinutes(0, 0, 0);
    for (let i = windowHours - 1; i >= 0; i--) {
      const d = new Date(now.getTime() - i * 3600 * 1000);
      hours.add(`${d.toISOString().slice(0, 10)} ${d.toISOString().slice(11, 13)}:00`);
    }
    for (const h of stats.hourly_requests || []) hours.add(h.hour);
    for (const h of stats.hourly_tokens_by_model || []) hours.add(h.hour);
    return [...hours].sort();
  }

  function renderCharts(stats, windowHours) {
    const hours = hourLabels(stats, windowHours);
    const labels = hours.map(fmt.hour);
    const byHour = new Map((stats.hourly_requests || []).map((h) => [h.hour, h]));
    drawChart('requests-chart', {
      type: 'bar',
      data: {
        labels,
        datasets: [
          { label: 'Requests', data: hours.map((h) => (byHour.get(h) || {}).count || 0), backgroundColor: '#2f6fde' },
          { label: 'Errors', data: hours.map((h) => (byHour.get(h) || {}).errors || 0), backgroundColor: '#c4443c' },
        ],
      },
      options: { responsive: true, maintainAspectRatio: false, animation: false, scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
    });

    const models = [...new Set((stats.hourly_tokens_by_model || []).map((b) => b.model))].sort();
    const tokens = new Map();
    for (const b of stats.hourly_tokens_by_model || []) {
      tokens.set(`${b.hour}\u0000${b.model}`, (b.prompt_tokens || 0) + (b.completion_tokens || 0));
    }
    drawChart('tokens-chart', {
      type: 'bar',
      data: {
        labels,
        datasets: models.map((model, i) => ({
          label: model,
          data: hours.map((h) => tokens.get(`${h}\u0000${model}`) || 0),
          backgroundColor: palette[i % palette.length],
        })),
      },
      options: {
        responsive: true, maintainAspectRatio: false, animation: false,
        scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true } },
      },
    });
  }

  function render(stats, windowHours) {
    document.getElementById('total-requests').textContent = fmt.int(stats.total_requests);
    document.getElementById('error-rate').textContent = fmt.pct(stats.error_rate);
    document.getElementById('avg-latency').textContent = `${fmt.ms(stats.avg_latency_ms)} ms`;
    document.getElementById('total-tokens').textContent = fmt.int(stats.total_tokens);
    document.getElementById('total-cost').textContent = fmt.usd(stats.total_cost_usd);
    const rows = (stats.model_stats || []).map((m) => el('tr', {},
      el('td', {}, m.model),
      el('td', { class: 'num' }, fmt.int(m.total_requests)),
      el('td', { class: 'num' }, `${fmt.int(m.error_count)} (${fmt.pct(m.error_rate)})`),
      el('td', { class: 'num' }, fmt.ms(m.avg_latency_ms)),
      el('td', { class: 'num' }, fmt.ms(m.p50_latency_ms)),
      el('td', { class: 'num' }, fmt.ms(m.p95_latency_ms)),
      el('td', { class: 'num' }, fmt.ms(m.p99_latency_ms)),
      el('td', { class: 'num' }, fmt.int(m.prompt_tokens)),
      el('td', { class: 'num' }, fmt.int(m.completion_tokens)),
      el('td', { class: 'num' }, fmt.rate(m.avg_tokens_per_sec)),
      el('td', { class: 'num' }, fmt.rate(m.output_toks_per_sec)),
      el('td', { class: 'num' }, fmt.usd(m.cost_usd))));
    fillTable('model-stats', rows, 'no-models');
    renderCharts(stats, windowHours);
  }

  async function load() {
    notice('notice', '');
    const hours = document.getElementById('hours').value;
    try {
      render(await api.get(`/stats?hours=${encodeURIComponent(hours)}`), Number(hours));
    } catch (err) {
      showError('notice', err);
    }
  }

  document.getElementById('hours').addEventListener('change', load);
  document.getElementById('refresh').addEventListener('click', load);
  load();
})();
