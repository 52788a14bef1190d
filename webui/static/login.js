'use strict';

(() => {
  const { api, busy } = corvane;
  const form = document.getElementById('login-form');

  // Already logged in: straight to the dashboard.
  fetch('/admin/api/session', { credentials: 'same-origin' })
    .then((resp) => { if (resp.ok) window.location.replace('/admin/dashboard'); })
    .catch(() => {});

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const password = document.getElementById('password').value;
    const remember = document.getElementById('remember').checked;
    busy(form.querySelector('button[type=submit]'), 'notice', async () => {
      await api.post('/login', { password, remember });
      window.location.replace('/admin/dashboard');
    });
  });
})();
