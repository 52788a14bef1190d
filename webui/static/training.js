'use strict';

(() => {
  const { api, el, fmt, fillTable, busy, showError } = corvane;
  const $ = (id) => document.getElementById(id);
  let activeId = 0;
  let startedAt = null;  // Date the running session started, for the clock
  let chart = null;
  // Bumped by every start and stop: a load that began before one must not undo it.
  let generation = 0;
  const tool = () => $('tool').value.trim() || 'pelvic_floor';

  setInterval(() => {
    $('elapsed').textContent = startedAt ? fmt.duration((Date.now() - startedAt.getTime()) / 1000) : '00:00';
  }, 500);

  function setRunning(id, since) {
    activeId = id;
    startedAt = id ? since : null;
    $('start').disabled = Boolean(id);
    $('stop').disabled = !id;
    $('training-state').textContent = id ? `session ${id} running` : '';
  }

  // Today's date and "hh:mm" of the running session's start, as the stats give it.
  function startOf(stats) {
    const today = (stats.dates || [])[stats.dates.length - 1];
    const running = ((today && today.sessions) || []).filter((s) => !s.end).pop();
    if (!running) return new Date();
    const [h, m] = running.start.split(':').map(Number);
    const d = new Date();
    d.setHours(h, m, 0, 0);
    return d;
  }

  async function loadStats() {
    const stats = await api.get(`/training/stats?tool=${encodeURIComponent(tool())}&days=${$('days').value}`);
    const dates = stats.dates || [];
    fillTable('training-days', dates.slice().reverse().map((d) => el('tr', {},
      el('td', {}, d.date),
      el('td', { class: 'num' }, fmt.duration(d.total_seconds)),
      el('td', {}, (d.sessions || []).map((s) => `${s.start}–${s.end || 'now'} (${fmt.duration(s.duration_seconds)})`).join(', ') || '–'))));
    if (typeof Chart !== 'undefined') {
      if (chart) chart.destroy();
      chart = new Chart($('training-chart'), {
        type: 'bar',
        data: { labels: dates.map((d) => d.date.slice(5)), datasets: [{ label: 'Minutes', data: dates.map((d) => Math.round(d.total_seconds / 6) / 10), backgroundColor: '#2e9d62' }] },
        options: { responsive: true, maintainAspectRatio: false, animation: false, scales: { y: { beginAtZero: true } } },
      });
    }
    return stats;
  }

  async function load() {
    const seen = generation;
    try {
      const [active, stats] = await Promise.all([api.get(`/training/active?tool=${encodeURIComponent(tool())}`), loadStats()]);
      if (seen !== generation) return;
      setRunning(active.active ? active.id : 0, active.active ? startOf(stats) : null);
    } catch (err) {
      showError('notice', err);
    }
  }

  // busy() re-enables the button it ran from: the buttons are set from the state afterwards.
  $('start').addEventListener('click', async (e) => {
    generation++;
    await busy(e.target, 'notice', async () => {
      const r = await api.post('/training/start', { tool: tool() });
      setRunning(r.id, new Date());
      await loadStats();
    });
    setRunning(activeId, startedAt);
  });
  $('stop').addEventListener('click', async (e) => {
    generation++;
    await busy(e.target, 'notice', async () => {
      await api.post('/training/stop', { id: activeId });
      setRunning(0, null);
      await loadStats();
    });
    setRunning(activeId, startedAt);
  });
  $('tool').addEventListener('change', load);
  $('days').addEventListener('change', () => loadStats().catch((err) => showError('notice', err)));
  load();
})();
