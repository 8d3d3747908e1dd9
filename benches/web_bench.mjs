// The operators' page measured: a record's last byte to its row in a real browser, 200 live
// pages on one serve (one of them never reading), and a site of 64 panels with 1000 points each
// in the list. Debian's chromium through playwright-core (installed in tests/web by npm ci).
//
//   node benches/web_bench.mjs --kelhost PATH --panelsim PATH --page FOLDER --json OUT [--only PART]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Program, eventually } from '../tests/web/served_site.mjs';

const require = createRequire(new URL('../tests/web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['kelhost', 'panelsim', 'page', 'json'])
  if (!options[name]) throw new Error(`--${name} is required`);
const CHROMIUM = options.chromium || '/usr/bin/chromium';
const POLL_MS = 50;
const BAUD = 57600;
const LINE_MS = (86 * 10 * 1000) / BAUD; // a record's frame: its escape byte and 85 bytes
const USER = { name: 'bench', password: 'bench-password-1' };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : NaN;
}

// Every site started and not yet closed: closed at the end whatever failed.
const opened = new Set();

// serve with `panels` panelsims at `baud` (0: at once); its page's address.
async function site(panels, baud, web = '') {
  const folder = mkdtempSync(path.join(tmpdir(), 'kelnf-web-bench-'));
  const users = path.join(folder, 'users');
  spawnSync(options.kelhost, ['web-user', 'add', users, USER.name, '--role', 'operator'], { input: USER.password + '\n' });
  const names = Array.from({ length: panels }, (_, i) => `p${String(i + 1).padStart(2, '0')}`);
  const sims = names.map((name) => new Program(options.panelsim,
    ['-', '--link', path.join(folder, name), '--poll-every', '500', '--quiet', '--baud', String(baud)]));
  writeFileSync(path.join(folder, 'site.toml'), `[site]
name = "bench"
modbus = "127.0.0.1:0"
journal = "${path.join(folder, 'journal.db')}"
${names.map((name, i) => `[[panel]]
name = "${name}"
port = "${path.join(folder, name)}"
unit_id = ${i + 1}
${baud ? `baud = ${baud}\n` : ''}`).join('\n')}
[web]
listen = "127.0.0.1:0"
users_file = "${users}"
page_folder = "${options.page}"
${web}`);
  await sleep(300);
  const serve = new Program(options.kelhost, ['serve', '--config', path.join(folder, 'site.toml'), '--poll-ms', String(POLL_MS)]);
  const line = await eventually(() => serve.lines.find((l) => /web: the operators' page on /.test(l)), 30000);
  if (!line) {
    await serve.stop();
    for (const sim of sims) await sim.stop();
    throw new Error('serve did not start:\n' + serve.lines.join('\n'));
  }
  const url = line.match(/(http:\/\/[^ ]+)\/$/)[1];
  const served = {
    url, serve, sims, names, folder,
    async close() {
      opened.delete(served);
      await serve.stop();
      for (const sim of sims) await sim.stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
  opened.add(served);
  return served;
}

async function login(url) {
  const response = await fetch(url + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(USER) });
  return response.headers.get('set-cookie').split(';')[0];
}

async function browserPage(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url + '/login.html');
  await page.getByLabel('Name').fill(USER.name);
  await page.getByLabel('Password').fill(USER.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(url + '/');
  return page;
}

// ---- A record's last byte to its row in the browser --------------------------------------

async function latency(browser) {
  const served = await site(1, BAUD);
  const page = await browserPage(browser, served.url);
  await page.locator('#panels tbody tr').first().waitFor();
  // The wall-clock time each row first shows, by its address.
  await page.evaluate(() => {
    window.seen = {};
    new MutationObserver(() => {
      for (const row of document.querySelectorAll('#group-alarm tr[data-address]'))
        if (!(row.dataset.address in window.seen)) window.seen[row.dataset.address] = Date.now();
    }).observe(document.getElementById('active'), { childList: true, subtree: true });
  });
  const records = 200;
  for (let i = 0; i < records; ++i) {
    served.sims[0].send(`alarm ${String(i).padStart(3, '0')} smoke Bench ${i}`);
    await sleep(LINE_MS + Math.random() * POLL_MS * 2);
  }
  await eventually(async () => Object.keys(await page.evaluate(() => window.seen)).length >= records, 20000);
  const seen = await page.evaluate(() => window.seen);
  // When each record's last byte came, as the driver stamped it: the journal's time of its row.
  const times = {};
  let after = 0;
  for (;;) {
    const answer = await page.evaluate(async (after) =>
      (await fetch('/api/history?words=alarm&after=' + after)).json(), after);
    const time = answer.columns.indexOf('time');
    const address = answer.columns.indexOf('address');
    for (const row of answer.rows) times[row[address]] = Date.parse(row[time]);
    if (!answer.more) break;
    after = answer.last;
  }
  const delays = Object.entries(seen).filter(([address]) => address in times).map(([address, at]) => at - times[address]);
  await page.context().close();
  await served.close();
  return {
    records, seen: delays.length, baud: BAUD, poll_ms: POLL_MS, line_ms: LINE_MS,
    p50_ms: percentile(delays, 50), p99_ms: percentile(delays, 99), max_ms: Math.max(...delays),
  };
}

// ---- 200 live pages ------------------------------------------------------------------------

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
}
function rssBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// The live stream read as a browser's EventSource reads it, each message handed to `take` as it
// comes; the request, once it is answered.
function readLive(url, cookie, take) {
  return new Promise((resolve) => {
    const { hostname, port } = new URL(url);
    const request = http.get({ hostname, port, path: '/api/live', headers: { Cookie: cookie } }, (response) => {
      let buffer = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          take(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
        }
      });
      resolve(request);
    });
  });
}

// A live page noting when each streamed record's row first came, by the record's number.
function livePage(url, cookie, arrivals) {
  return readLive(url, cookie, (message) => {
    for (const mark of message.match(/"label":"Stream (\d+)"/g) || []) {
      const n = Number(mark.match(/\d+/)[0]);
      if (!(n in arrivals)) arrivals[n] = performance.now();
    }
  });
}

async function clients() {
  const served = await site(4, BAUD, 'max_clients = 400\nmax_clients_per_address = 400\n');
  const pid = served.serve.child.pid;
  const cookie = await login(served.url);
  const window_ms = 10000;
  // Each panel sends ten records a second across a window, an alarm with a label of its own on
  // one of 50 points each time (a busy site, its pictures a few kilobytes); serve's CPU and
  // memory over it.
  async function stream(from) {
    const started = performance.now();
    let n = from;
    while (performance.now() - started < window_ms) {
      for (const sim of served.sims) sim.send(`alarm ${String(n % 50).padStart(3, '0')} smoke Stream ${n++}`);
      await sleep(100);
    }
    return n;
  }
  await sleep(1000);
  let cpu = cpuSeconds(pid);
  const rssNone = rssBytes(pid);
  let next = await stream(0);
  const cpuNone = cpuSeconds(pid) - cpu;

  const count = 200;
  const arrivals = Array.from({ length: count - 1 }, () => ({}));
  const requests = [];
  for (let i = 0; i < count - 1; ++i) requests.push(await livePage(served.url, cookie, arrivals[i]));
  // One that asks and never reads a byte.
  const { hostname, port } = new URL(served.url);
  const silent = net.connect({ host: hostname, port: Number(port) }, () => {
    silent.write(`GET /api/live HTTP/1.1\r\nHost: ${hostname}\r\nCookie: ${cookie}\r\n\r\n`);
    silent.pause();
  });
  await sleep(2000);
  const first = next;
  cpu = cpuSeconds(pid);
  next = await stream(next);
  const cpuWith = cpuSeconds(pid) - cpu;
  await sleep(1000);
  const rssWith = rssBytes(pid);
  // Each message's spread: from its first page to its last.
  const spreads = [];
  let missing = 0;
  for (let n = first; n < next; ++n) {
    const times = arrivals.map((a) => a[n]).filter((t) => t !== undefined);
    missing += arrivals.length - times.length;
    if (times.length) spreads.push(Math.max(...times) - Math.min(...times));
  }
  for (const request of requests) request.destroy();
  silent.destroy();
  await served.close();
  return {
    clients: count, reading: count - 1, window_s: window_ms / 1000, messages: next - first,
    cpu_s_none: cpuNone, cpu_s_clients: cpuWith, cpu_ratio: cpuWith / cpuNone,
    rss_none: rssNone, rss_clients: rssWith, bytes_per_client: (rssWith - rssNone) / count,
    spread_p50_ms: percentile(spreads, 50), spread_p99_ms: percentile(spreads, 99), missing,
  };
}

// ---- 64 panels of 1000 points in the page ------------------------------------------------

async function render(browser) {
  const panels = 64;
  const served = await site(panels, 0);
  const cookie = await login(served.url);
  for (const sim of served.sims)
    for (let p = 0; p < 1000; ++p) sim.send(`alarm ${String(p).padStart(3, '0')} smoke Room ${p}`);
  // Until serve's picture holds every row: a live page counts them.
  const rows = {};
  const watcher = await readLive(served.url, cookie, (message) => {
    if (!message.startsWith('event: panel')) return;
    const data = JSON.parse(message.slice(message.indexOf('data: ') + 6));
    rows[data.name] = data.rows.length;
  });
  const total = panels * 1000;
  const complete = await eventually(() => Object.values(rows).reduce((a, b) => a + b, 0) >= total, 300000, 200);
  watcher.destroy();
  const page = await browserPage(browser, served.url);
  // From the navigation's start (the new document's time origin) to every row drawn.
  await page.reload();
  // Every row counted and the first of them drawn (a group draws its first rows until the user
  // asks for all).
  await page.waitForFunction((total) => document.getElementById('active-count').textContent === `(${total})` &&
    document.querySelector('#group-alarm tr[data-address]') !== null, total, { timeout: 120000, polling: 50 });
  const firstRender = await page.evaluate(() => performance.now());
  // An update: a trouble on a point in alarm, from the step to its row in the troubles.
  const updates = [];
  for (let i = 0; i < 5; ++i) {
    const address = String(100 + i).padStart(3, '0');
    const before = Date.now();
    served.sims[i].send(`trouble ${address} smoke Room ${100 + i}`);
    await page.waitForFunction(([panel, address]) =>
      document.querySelector(`#group-trouble tr[data-panel="${panel}"][data-address="${address}"]`) !== null,
    [served.names[i], address], { timeout: 60000, polling: 'raf' });
    updates.push(Date.now() - before);
  }
  if (process.env.BENCH_DRAWS) console.log('draws', await page.evaluate(() => window.draws));
  await page.context().close();
  await served.close();
  return {
    panels, points: 1000, rows: total, complete: Boolean(complete),
    first_render_ms: firstRender, update_p50_ms: percentile(updates, 50), update_max_ms: Math.max(...updates),
  };
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-dev-shm-usage'] });
const result = {};
try {
  // --only latency|clients|render: one part alone, while working on it.
  const parts = { latency: () => latency(browser), clients: () => clients(), render: () => render(browser) };
  for (const [name, part] of Object.entries(parts)) {
    if (options.only && options.only !== name) continue;
    result[name] = await part();
    console.log(name, JSON.stringify(result[name]));
  }
} finally {
  for (const served of [...opened]) await served.close();
  await browser.close();
}
writeFileSync(options.json, JSON.stringify(result) + '\n');
