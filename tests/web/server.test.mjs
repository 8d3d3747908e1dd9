// The operators' page's server as a hostile client meets it: TLS with its cookie's Secure mark,
// connections bounded per address, requests bounded in size; its answers' headers.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { KELHOST, USERS, eventually, siteForTests } from './served_site.mjs';

// Whatever the server sends on a connection until it closes it, or `limit` ms.
function exchange(url, text, limit = 20000) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    let received = '';
    const socket = net.connect({ host: hostname, port: Number(port) }, () => socket.write(text));
    const timer = setTimeout(() => { socket.destroy(); resolve({ received, closed: false }); }, limit);
    socket.on('data', (chunk) => { received += chunk.toString(); });
    socket.on('close', () => { clearTimeout(timer); resolve({ received, closed: true }); });
    socket.on('error', () => {});
  });
}

function request(url, options, body) {
  return new Promise((resolve, reject) => {
    const call = https.request(url, options, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, text }));
    });
    call.on('error', reject);
    call.end(body);
  });
}

describe('over TLS', () => {
  let ca;
  const site = siteForTests({ panels: [{ name: 'east' }] }, (made) => {
    const key = path.join(made.folder, 'page.key');
    const cert = path.join(made.folder, 'page.crt');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
    made.addWeb(`cert_file = "${cert}"\nkey_file = "${key}"\n`);
    ca = readFileSync(cert);
  });

  test('the page is HTTPS only, its cookie Secure, its answers marked for HTTPS alone', async () => {
    assert.match(site.url, /^https:\/\/127\.0\.0\.1:\d+$/);
    const login = await request(site.url + '/api/login', { method: 'POST', ca, headers: { 'Content-Type': 'application/json' } },
      JSON.stringify({ name: USERS.operator.name, password: USERS.operator.password }));
    assert.equal(login.status, 200, login.text);
    const cookie = login.headers['set-cookie'][0];
    for (const mark of ['HttpOnly', 'SameSite=Strict', 'Secure']) assert.ok(cookie.includes(mark), cookie);
    assert.match(login.headers['strict-transport-security'], /max-age=\d+/);
    const me = await request(site.url + '/api/me', { ca, headers: { Cookie: cookie.split(';')[0] } });
    assert.equal(me.status, 200);
    assert.equal(JSON.parse(me.text).user, USERS.operator.name);
    // Plain HTTP on the same port gets no page.
    const plain = await exchange(site.url.replace('https', 'http'), 'GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.doesNotMatch(plain.received, /200 OK/);
  });
});

describe('bounds', () => {
  const site = siteForTests({ panels: [{ name: 'east' }], web: 'max_clients_per_address = 4\n' });

  test('every answer forbids framing, sniffing and any script but the page\'s own', async () => {
    const { received } = await exchange(site.url, 'GET /login.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(received, /^HTTP\/1\.1 200 OK/);
    assert.match(received, /\r\nContent-Security-Policy: default-src 'none'; script-src 'self';[^\r]*frame-ancestors 'none'/);
    assert.doesNotMatch(received.split('\r\n\r\n')[0], /unsafe-inline/);
    assert.match(received, /\r\nX-Frame-Options: DENY\r\n/);
    assert.match(received, /\r\nX-Content-Type-Options: nosniff\r\n/);
  });

  test('a fifth connection from one address is closed at once; the four go on being answered', async () => {
    const { hostname, port } = new URL(site.url);
    // Four connections, each answered (kept alive): the count of the address is then four,
    // whatever connection of an earlier test serve had not yet let go.
    async function answered(socket) {
      const reply = new Promise((resolve) => {
        socket.once('data', (chunk) => resolve(chunk.toString()));
        socket.once('close', () => resolve(''));
      });
      socket.write('GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n');
      return /^HTTP\/1\.1 200 OK/.test(await reply);
    }
    const held = [];
    for (let tries = 0; held.length < 4 && tries < 20; ++tries) {
      const socket = net.connect({ host: hostname, port: Number(port) });
      await new Promise((resolve) => socket.on('connect', resolve));
      if (await answered(socket)) held.push(socket);
      else await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(held.length, 4);
    const fifth = await exchange(site.url, 'GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.equal(fifth.closed, true);
    assert.equal(fifth.received, '');
    assert.ok(await answered(held[0]), 'a held connection is still answered');
    for (const socket of held) socket.destroy();
  });

  test('a header or a body larger than the bound gets no answer but the connection\'s end', async () => {
    const header = await exchange(site.url, `GET /login.html HTTP/1.1\r\nHost: x\r\nX-Filler: ${'a'.repeat(20000)}\r\n\r\n`);
    assert.equal(header.closed, true);
    assert.doesNotMatch(header.received, /200 OK/);
    const body = 'x'.repeat(100000);
    const large = await exchange(site.url, `POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${body.length}\r\n\r\n${body}`);
    assert.equal(large.closed, true);
    assert.doesNotMatch(large.received, /200 OK|401/);
  });
});

describe('the users file', () => {
  const site = siteForTests({ panels: [{ name: 'east' }] });

  test('a user removed with kelhost web-user is logged out at once, live page and all', async () => {
    const login = await fetch(site.url + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: USERS.viewer.name, password: USERS.viewer.password }) });
    assert.equal(login.status, 200);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    const live = await fetch(site.url + '/api/live', { headers: { Cookie: cookie } });
    const reader = live.body.getReader();
    execFileSync(KELHOST, ['web-user', 'remove', site.usersFile, USERS.viewer.name]);
    assert.ok(await eventually(async () => (await fetch(site.url + '/api/me', { headers: { Cookie: cookie } })).status === 401));
    // The live page is told, and ends.
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += Buffer.from(value).toString();
    }
    assert.match(text, /event: ended/);
    const again = await fetch(site.url + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: USERS.viewer.name, password: USERS.viewer.password }) });
    assert.equal(again.status, 401);
  });
});
