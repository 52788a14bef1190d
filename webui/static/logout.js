'use strict';

(() => {
  fetch('/admin/api/logout', {
    method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}',
  }).then((resp) => {
    document.getElementById('logout-state').textContent = resp.ok ? 'You are logged out.' : `Logout failed (HTTP ${resp.status}).`;
  }).catch((err) => corvane.showError('notice', err));
})();
