'use strict';
// The login form: the name and password go as JSON; a session cookie comes back.
document.getElementById('login').addEventListener('submit', async (event) => {
  event.preventDefault();
  const message = document.getElementById('login-message');
  const button = event.target.querySelector('button');
  message.textContent = '';
  button.disabled = true;
  try {
    const response = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        name: document.getElementById('name').value,
        password: document.getElementById('password').value,
      }),
      credentials: 'same-origin',
    });
    if (response.ok) {
      window.location.assign('/');
      return;
    }
    const answer = await response.json().catch(() => ({}));
    message.textContent = answer.error || ('The login failed (' + response.status + ').');
  } catch (error) {
    message.textContent = 'serve cannot be reached.';
  } finally {
    button.disabled = false;
  }
});
