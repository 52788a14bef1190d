// Shared helpers of the console pages. Every value from the API is put into the page as text
// (textContent), never as markup.
'use strict';

const corvane = (() => {
  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // A readable message for a failed answer: the API's own "error" text when there is one.
  function errorText(status, statusText, text) {
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string' && body.error) return body.error;
    } catch (_) { /* not JSON */ }
    if (status === 404) return `this gateway has no such API (HTTP 404)`;
    return `the gateway answered HTTP ${status}${statusText ? ' ' + statusText : ''}`;
  }

  // Calls the administration API on this origin with the session cookie. JSON bodies only.
  // Resolves to the Response (for streams) or the decoded JSON; rejects with ApiError.
  async function request(method, path, body, { raw = false } = {}) {
    const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (method !== 'GET') init.headers['Content-Type'] = 'application/json';
    if (body !== undefined) init.body = JSON.stringify(body);
    let resp;
    try {
      resp = await fetch('/admin/api' + path, init);
    } catch (err) {
      throw new ApiError(`the gateway could not be reached (${err.message})`, 0);
    }
    if (resp.status === 401 && !path.startsWith('/login')) {
      // The session ended: back to the login page.
      window.location.assign('/admin/login');
      throw new ApiError('login required', 401);
    }
    if (!resp.ok) throw new ApiError(errorText(resp.status, resp.statusText, await resp.text()), resp.status);
    if (raw) return resp;
    const text = await resp.text();
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      throw new ApiError('the gateway sent an answer that is not JSON', resp.status);
    }
  }

  const api = {
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body === undefined ? {} : body),
    put: (path, body) => request('PUT', path, body),
    del: (path) => request('DELETE', path),
    stream: (path, body) => request('POST', path, body, { raw: true }),
  };

  // el('td', {class: 'num'}, 'text', otherNode): a new element; strings become text nodes.
  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'class') node.className = value;
      else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
      else if (name in node && typeof value !== 'string') node[name] = value;
      else node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function notice(target, message, kind = 'error') {
    const box = typeof target === 'string' ? document.getElementById(target) : target;
    if (!box) return;
    if (!message) {
      box.hidden = true;
      box.textContent = '';
      return;
    }
    box.className = `notice ${kind}`;
    box.textContent = message;
    box.hidden = false;
  }
  const showError = (target, err) => notice(target, `Error: ${err && err.message ? err.message : err}`, 'error');
  const showOk = (target, message) => notice(target, message, 'ok');

  // Runs an async action from a button, disabling it meanwhile; failures go to `target`.
  async function busy(button, target, action) {
    if (button) button.disabled = true;
    notice(target, '');
    try {
      return await action();
    } catch (err) {
      showError(target, err);
      return undefined;
    } finally {
      if (button) button.disabled = false;
    }
  }

  const numberFormat = new Intl.NumberFormat();
  const fmt = {
    int: (n) => numberFormat.format(Math.round(Number(n) || 0)),
    ms: (n) => (Number(n) || 0).toFixed(Number(n) >= 100 ? 0 : 1),
    rate: (n) => (Number(n) || 0).toFixed(1),
    pct: (n) => `${(Number(n) || 0).toFixed(1)} %`,
    // US dollars: cents for sums from a dollar on, four significant digits below.
    usd(n) {
      const v = Number(n) || 0;
      if (v === 0) return '$0';
      return Math.abs(v) >= 1 ? `$${v.toFixed(2)}` : `$${v.toPrecision(4).replace(/0+$/, '')}`;
    },
    time(value) {
      const d = new Date(value);
      return Number.isNaN(d.getTime()) || d.getFullYear() < 2 ? '' : d.toLocaleString();
    },
    // "2025-03-01 14:00" (UTC hour bucket) as a local "03-01 15:00".
    hour(bucket) {
      const d = new Date(String(bucket).replace(' ', 'T') + ':00Z');
      if (Number.isNaN(d.getTime())) return String(bucket);
      const p = (n) => String(n).padStart(2, '0');
      return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:00`;
    },
    duration(seconds) {
      const s = Math.max(0, Math.floor(Number(seconds) || 0));
      const p = (n) => String(n).padStart(2, '0');
      const h = Math.floor(s / 3600);
      return h > 0 ? `${h}:${p(Math.floor((s % 3600) / 60))}:${p(s % 60)}` : `${p(Math.floor(s / 60))}:${p(s % 60)}`;
    },
  };

  // Replaces a table body's rows.
  function fillTable(table, rows, emptyNote) {
    const body = (typeof table === 'string' ? document.getElementById(table) : table).tBodies[0];
    body.replaceChildren(...rows);
    if (emptyNote) document.getElementById(emptyNote).hidden = rows.length > 0;
  }

  async function logout() {
    try {
      await fetch('/admin/api/logout', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}',
      });
    } finally {
      window.location.assign('/admin/login');
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('logout');
    if (button) button.addEventListener('click', logout);
  });

  return { api, ApiError, el, notice, showError, showOk, busy, fmt, fillTable };
})();
