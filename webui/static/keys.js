'use strict';

(() => {
  const { api, el, fmt, fillTable, busy, showOk, showError, notice } = corvane;
  const $ = (id) => document.getElementById(id);

  // A key's full value is shown once, right after it was made; the list shows its prefix only.
  const shortKey = (k) => `${k.key_prefix || ''}…`;

  const periodWords = { daily: 'day', monthly: 'month', total: 'total' };
  const budgetText = (k) => (k.budget_usd > 0 ? `${fmt.usd(k.budget_usd)} / ${periodWords[k.budget_period] || k.budget_period}` : '–');
  // The spend in the budget's period, marked once it has reached the budget.
  function spendCell(k) {
    const spent = k.budget_usd > 0 && k.spend_usd >= k.budget_usd;
    return el('td', { class: spent ? 'num bad' : 'num', title: spent ? 'budget used up: requests are refused' : '' },
      fmt.usd(k.spend_usd));
  }

  // An update writes name, state and rpm together, so every change sends all three; the other
  // limits are kept unless named.
  const update = (k, change) => api.put(`/keys/${k.id}`, {
    name: k.name, is_active: k.is_active, rate_limit_rpm: k.rate_limit_rpm || 0, ...change,
  });

  const expired = (k) => Boolean(k.expires_at) && new Date(k.expires_at).getTime() <= Date.now();

  // "gpt-4o, claude-*" as a list; empty entries dropped.
  const modelList = (text) => text.split(',').map((s) => s.trim()).filter((s) => s !== '');

  function nameCell(k) {
    const cell = el('td', {}, k.name);
    cell.startRename = () => {
      const input = el('input', { value: k.name, 'aria-label': 'New name' });
      const save = el('button', { type: 'button', class: 'primary' }, 'Save');
      const cancel = el('button', { type: 'button', onclick: () => cell.replaceChildren(k.name) }, 'Cancel');
      const commit = () => busy(save, 'notice', async () => {
        const name = input.value.trim();
        if (!name) throw new Error('the name must not be empty');
        await update(k, { name });
        showOk('notice', `Renamed "${k.name}" to "${name}".`);
        await load();
      });
      save.addEventListener('click', commit);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') commit();
        if (e.key === 'Escape') cancel.click();
      });
      cell.replaceChildren(input, ' ', save, ' ', cancel);
      input.focus();
    };
    return cell;
  }

  async function load() {
    try {
      const keys = await api.get('/keys');
      fillTable('api-keys', (keys || []).map((k) => {
        const name = nameCell(k);
        return el('tr', {},
          name,
          el('td', {}, el('code', {}, shortKey(k))),
          expired(k)
            ? el('td', { class: 'bad' }, 'expired')
            : el('td', { class: k.is_active ? 'good' : 'bad' }, k.is_active ? 'enabled' : 'disabled'),
          el('td', { class: 'num' }, k.rate_limit_rpm ? String(k.rate_limit_rpm) : '–'),
          el('td', { class: 'num' }, k.rate_limit_tpm ? fmt.int(k.rate_limit_tpm) : '–'),
          el('td', {}, (k.allowed_models || []).length ? k.allowed_models.join(', ') : 'all'),
          el('td', {}, k.expires_at ? fmt.time(k.expires_at) : 'never'),
          el('td', { class: 'num' }, fmt.int(k.call_count)),
          el('td', { class: 'num' }, budgetText(k)),
          spendCell(k),
          el('td', { class: 'num' }, fmt.usd(k.total_cost_usd)),
          el('td', {}, fmt.time(k.created_at)),
          el('td', { class: 'actions' },
            el('button', { type: 'button', onclick: () => name.startRename() }, 'Rename'),
            el('button', { type: 'button', onclick: (e) => busy(e.target, 'notice', async () => {
              await update(k, { is_active: !k.is_active });
              await load();
            }) }, k.is_active ? 'Disable' : 'Enable'),
            el('button', { type: 'button', class: 'danger', onclick: (e) => {
              if (!window.confirm(`Delete key "${k.name}"? Programs using it stop working.`)) return;
              busy(e.target, 'notice', async () => {
                await api.del(`/keys/${k.id}`);
                showOk('notice', `Key "${k.name}" deleted.`);
                await load();
              });
            } }, 'Delete')));
      }), 'no-keys');
    } catch (err) {
      showError('notice', err);
    }
  }

  $('key-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = $('key-name').value.trim();
    const rpm = parseInt($('key-rpm').value, 10);
    const tpm = parseInt($('key-tpm').value, 10);
    const expires = $('key-expires').value;
    const budget = parseFloat($('key-budget').value);
    busy(event.submitter, 'notice', async () => {
      const body = {
        name,
        rate_limit_rpm: Number.isFinite(rpm) && rpm > 0 ? rpm : 0,
        rate_limit_tpm: Number.isFinite(tpm) && tpm > 0 ? tpm : 0,
        allowed_models: modelList($('key-models').value),
        expires_at: expires ? new Date(expires).toISOString() : null,
        budget_usd: Number.isFinite(budget) && budget > 0 ? budget : 0,
        budget_period: $('key-budget-period').value,
      };
      const key = await api.post('/keys', body);
      $('created-value').textContent = key.key_value;
      $('copy-state').textContent = '';
      $('created').hidden = false;
      $('key-name').value = '';
      await load();
    });
  });

  $('copy-key').addEventListener('click', async () => {
    const value = $('created-value').textContent;
    try {
      await navigator.clipboard.writeText(value);
      $('copy-state').textContent = 'copied';
    } catch (_) {
      // No clipboard access (plain HTTP on another host): select the text for a manual copy.
      const range = document.createRange();
      range.selectNodeContents($('created-value'));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      $('copy-state').textContent = 'selected: press Ctrl+C';
    }
  });

  notice('notice', '');
  load();
})();
