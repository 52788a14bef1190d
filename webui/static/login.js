'use strict';

(() => {
  const { api, busy } = corvane;
  const form = document.getElementById('login-form');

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
