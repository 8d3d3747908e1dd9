'use strict';
// The operators' page: the site live from serve's server-sent events, its active list in the
// order fire alarm displays use, the operators' commands and the journal's search.

const GROUPS = ['alarm', 'prealarm', 'trouble'];
const GROUP_TITLES = { alarm: 'Fire alarms', prealarm: 'Pre-alarms and supervisory', trouble: 'Troubles' };
const LINK_TEXT = { heard: 'heard', silent: 'SILENT', unopened: 'not yet opened' };
const COMMAND_TEXT = { acknowledge: 'Acknowledge', silence: 'Silence', reset: 'Reset' };

// Rows drawn at most in each group until the user asks for all: a desk reads the first ones
// (the unacknowledged, oldest first), and a site in a flood of events stays quick to draw.
const ROWS_SHOWN = 500;

const state = {
  limits: { alarm: ROWS_SHOWN, prealarm: ROWS_SHOWN, trouble: ROWS_SHOWN },
  rowCache: new Map(),  // each drawn row by its key, with what it showed, to be reused unchanged
  me: null,
  order: [],            // the site's panels, in its file's order
  panels: new Map(),    // name -> the panel's latest picture
  alarmsHeard: null,    // the unacknowledged alarms already sounded for (null: none yet looked at)
  drawPending: false,
  connected: false,
};

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === 'text') node.textContent = value;
    else if (name === 'className') node.className = value;
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });
const timeTexts = new Map();
function timeText(iso) {
  if (!iso) return '';
  let text = timeTexts.get(iso);
  if (text === undefined) {
    const when = new Date(iso);
    text = Number.isNaN(when.getTime()) ? iso : timeFormat.format(when);
    if (timeTexts.size > 20000) timeTexts.clear();
    timeTexts.set(iso, text);
  }
  return text;
}

function toLogin() {
  window.location.assign('/login.html');
}

async function api(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  if (options.method === 'POST') {
    headers['Content-Type'] = 'application/json';
    headers['X-CSRF-Token'] = state.me ? state.me.csrf : '';
  }
  const response = await fetch(path, Object.assign({}, options, { headers, credentials: 'same-origin' }));
  const answer = await response.json().catch(() => ({}));
  if (response.status === 401 && answer.relogin) toLogin();
  return { status: response.status, ok: response.ok, answer };
}

// ---- The site now ------------------------------------------------------------------------

function rowsInOrder() {
  const rows = [];
  state.order.forEach((name, panelIndex) => {
    const panel = state.panels.get(name);
    if (!panel) return;
    for (const row of panel.rows) {
      row.panelIndex = panelIndex;
      rows.push(row);
    }
  });
  // Unacknowledged first (a pre-alarm, which the panel never acknowledges, with them), then by
  // the time each first came, oldest first; then by panel and address, so the order is stable.
  rows.sort((a, b) => {
    const ackA = a.acked === true ? 1 : 0;
    const ackB = b.acked === true ? 1 : 0;
    if (ackA !== ackB) return ackA - ackB;
    if (a.first !== b.first) return a.first < b.first ? -1 : 1;
    if (a.panelIndex !== b.panelIndex) return a.panelIndex - b.panelIndex;
    return a.address < b.address ? -1 : a.address > b.address ? 1 : 0;
  });
  return rows;
}

function drawBanners() {
  const banners = document.getElementById('banners');
  const lines = [];
  if (!state.connected) lines.push({ kind: 'silent', text: 'No live connection to serve: what is shown may be stale. Reconnecting…' });
  for (const name of state.order) {
    const panel = state.panels.get(name);
    if (!panel) continue;
    if (panel.link === 'silent')
      lines.push({ kind: 'silent', text: `Panel ${name}: link SILENT — nothing heard from the panel; its data may be stale.` });
    else if (panel.link === 'unopened')
      lines.push({ kind: 'silent', text: `Panel ${name}: its port is not open yet — nothing is known from the panel now.` });
    if (panel.restored > 0)
      lines.push({ kind: 'restored', text: `Panel ${name}: ${panel.restored} word${panel.restored === 1 ? '' : 's'} restored from before a restart, not yet confirmed by the panel.` });
  }
  const text = lines.map((line) => line.kind + line.text).join('\n');
  if (banners.dataset.text === text) return; // unchanged: a screen reader hears it once
  banners.dataset.text = text;
  banners.replaceChildren(...lines.map((line) => element('p', { className: 'banner banner-' + line.kind, text: line.text })));
}

function commandButtons(panel) {
  const cell = element('td', { className: 'operator-only commands' });
  for (const command of ['acknowledge', 'silence', 'reset']) {
    if (!panel.commands.includes(command)) continue;
    const button = element('button', { type: 'button', className: 'command command-' + command, 'data-panel': panel.name,
      'data-command': command, 'aria-label': `${COMMAND_TEXT[command]} panel ${panel.name}`, text: COMMAND_TEXT[command] });
    cell.append(button, ' ');
  }
  return cell;
}

function drawPanels() {
  const body = document.querySelector('#panels tbody');
  const rows = [];
  for (const name of state.order) {
    const panel = state.panels.get(name);
    if (!panel) continue;
    const tr = element('tr', { 'data-panel': name, className: 'link-' + panel.link },
      element('th', { scope: 'row', text: name }),
      element('td', { className: 'link', text: LINK_TEXT[panel.link] || panel.link }),
      element('td', { className: panel.alarms ? 'count count-alarm' : 'count', text: String(panel.alarms) }),
      element('td', { className: panel.prealarms ? 'count count-prealarm' : 'count', text: String(panel.prealarms) }),
      element('td', { className: panel.troubles ? 'count count-trouble' : 'count', text: String(panel.troubles) }),
      element('td', { className: panel.restored ? 'count count-restored' : 'count', text: String(panel.restored) }));
    if (state.me && state.me.role === 'operator') tr.append(commandButtons(panel));
    rows.push(tr);
  }
  body.replaceChildren(...rows);
}

function activeRowElement(row) {
  const acked = row.acked === true ? 'acknowledged' : row.acked === false ? 'NOT acknowledged' : '—';
  const tr = document.createElement('tr');
  tr.className = `row-${row.group} ${row.acked === true ? 'acked' : 'unacked'}${row.restored ? ' restored' : ''}`;
  tr.dataset.panel = row.panel;
  tr.dataset.address = row.address;
  tr.dataset.group = row.group;
  tr.append(
    element('td', { text: row.panel }),
    element('td', { text: row.address }),
    element('td', { text: row.label }),
    element('td', { text: row.state + (row.restored ? ' (restored)' : '') }),
    element('td', { text: timeText(row.first), 'data-label': 'First' }),
    element('td', { text: timeText(row.last), 'data-label': 'Last change' }),
    element('td', { className: 'ack', text: acked }));
  return tr;
}

function drawActive(rows) {
  const byGroup = { alarm: [], prealarm: [], trouble: [] };
  for (const row of rows) (byGroup[row.group] || byGroup.trouble).push(row);
  const drawn = new Map();
  for (const group of GROUPS) {
    const body = document.getElementById('group-' + group);
    const all = byGroup[group];
    const shown = all.slice(0, state.limits[group]);
    const fragment = document.createDocumentFragment();
    if (all.length > 0) {
      fragment.append(element('tr', { className: 'group-heading' },
        element('th', { colspan: '7', scope: 'rowgroup', text: `${GROUP_TITLES[group]} (${all.length})` })));
    }
    for (const row of shown) {
      const key = `${row.panel} ${row.address} ${row.group}`;
      const shows = `${row.label}|${row.state}|${row.first}|${row.last}|${row.acked}|${row.restored}`;
      let cached = state.rowCache.get(key);
      if (!cached || cached.shows !== shows) cached = { shows, tr: activeRowElement(row) };
      drawn.set(key, cached);
      fragment.append(cached.tr);
    }
    if (shown.length < all.length) {
      const more = element('button', { type: 'button', className: 'show-all', 'data-group': group,
        text: `Show all ${all.length} (${all.length - shown.length} more)` });
      fragment.append(element('tr', { className: 'more' }, element('td', { colspan: '7' }, more)));
    }
    body.replaceChildren(fragment);
  }
  state.rowCache = drawn;
  document.getElementById('active-count').textContent = `(${rows.length})`;
  document.getElementById('all-normal').hidden = rows.length > 0;
}

document.getElementById('active').addEventListener('click', (event) => {
  const button = event.target.closest('button.show-all');
  if (!button) return;
  state.limits[button.dataset.group] = Infinity;
  drawSoon();
});

// ---- A sound for a new alarm, when the user asks for it ----------------------------------

let audio = null;
function beep() {
  if (!document.getElementById('sound').checked) return;
  audio = audio || new AudioContext();
  const tone = audio.createOscillator();
  const gain = audio.createGain();
  tone.frequency.value = 880;
  gain.gain.value = 0.2;
  tone.connect(gain).connect(audio.destination);
  tone.start();
  tone.stop(audio.currentTime + 0.6);
}

function soundForNewAlarms(rows) {
  const now = new Set(rows.filter((row) => row.group === 'alarm' && row.acked !== true).map((row) => `${row.panel} ${row.address}`));
  if (state.alarmsHeard !== null && [...now].some((key) => !state.alarmsHeard.has(key))) beep();
  state.alarmsHeard = now;
}

function draw() {
  const started = performance.now();
  const rows = rowsInOrder();
  drawBanners();
  drawPanels();
  drawActive(rows);
  soundForNewAlarms(rows);
  state.drawPending = false;
  state.lastDraw = { at: performance.now(), took: performance.now() - started };
}

// At once while drawing is cheap (a site of a few hundred rows: the row is there as the message
// is); at the next frame once it is not; and after a draw that took long (a site in a flood of
// events) no sooner than as long again, so the page spends at most half its time drawing and
// takes in every message.
function drawSoon() {
  if (state.drawPending) return;
  state.drawPending = true;
  const took = state.lastDraw ? state.lastDraw.took : 0;
  const since = state.lastDraw ? performance.now() - state.lastDraw.at : Infinity;
  const wait = took > 50 ? Math.max(0, took - since) : 0;
  if (wait > 0) setTimeout(() => requestAnimationFrame(draw), wait);
  else if (took < 8) queueMicrotask(draw);
  else requestAnimationFrame(draw);
}

function listen() {
  const source = new EventSource('/api/live');
  source.addEventListener('open', () => {
    state.connected = true;
    drawSoon();
  });
  source.addEventListener('site', (event) => {
    const site = JSON.parse(event.data);
    state.order = site.panels;
    for (const name of [...state.panels.keys()]) if (!site.panels.includes(name)) state.panels.delete(name);
    document.getElementById('site-name').textContent = 'Site ' + site.site;
    drawSoon();
  });
  source.addEventListener('panel', (event) => {
    const panel = JSON.parse(event.data);
    for (const row of panel.rows) row.panel = panel.name;
    state.panels.set(panel.name, panel);
    drawSoon();
  });
  source.addEventListener('ended', () => {
    source.close();
    toLogin();
  });
  source.addEventListener('error', async () => {
    state.connected = false;
    drawSoon();
    if (source.readyState === EventSource.CLOSED) {
      // Refused: a session that ended goes to the login; anything else is tried again.
      const me = await api('/api/me');
      if (me.status === 401) toLogin();
      else setTimeout(listen, 2000);
    }
  });
}

// ---- Commands ------------------------------------------------------------------------------

function confirmReset(panel) {
  const dialog = document.getElementById('confirm');
  document.getElementById('confirm-text').textContent =
    `Reset panel ${panel}? The panel clears every alarm and trouble that is no longer present.`;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
    dialog.showModal();
  });
}

async function sendCommand(panel, command) {
  if (command === 'reset' && !(await confirmReset(panel))) return;
  const status = document.getElementById('status');
  status.textContent = `${COMMAND_TEXT[command]} panel ${panel}: sending…`;
  const result = await api('/api/command', { method: 'POST', body: JSON.stringify({ panel, command }) });
  if (result.ok) status.textContent = `${COMMAND_TEXT[command]} panel ${panel}: sent. ${result.answer.text || ''}`;
  else if (result.status === 429) status.textContent = `${COMMAND_TEXT[command]} panel ${panel}: refused, too many commands; try again in a moment.`;
  else status.textContent = `${COMMAND_TEXT[command]} panel ${panel}: ${result.answer.error || result.answer.text || 'failed (' + result.status + ')'}`;
}

document.getElementById('panels').addEventListener('click', (event) => {
  const button = event.target.closest('button.command');
  if (button) sendCommand(button.dataset.panel, button.dataset.command);
});

// ---- History -------------------------------------------------------------------------------

const HISTORY_COLUMNS = ['time', 'panel', 'kind', 'address', 'text', 'source', 'result'];
let historyQuery = null;
let historyLast = 0;

function historyFields() {
  const fields = new URLSearchParams();
  for (const name of ['since', 'until', 'panel', 'address', 'words']) {
    const value = document.getElementById('h-' + name).value.trim();
    if (value) fields.set(name, value);
  }
  return fields;
}

async function searchHistory(more) {
  const message = document.getElementById('history-message');
  const body = document.querySelector('#history tbody');
  if (!more) {
    historyQuery = historyFields();
    historyLast = 0;
    body.replaceChildren();
    document.getElementById('h-csv').href = '/api/history.csv?' + historyQuery.toString();
  }
  const fields = new URLSearchParams(historyQuery);
  if (historyLast) fields.set('after', String(historyLast));
  message.textContent = 'Searching…';
  const result = await api('/api/history?' + fields.toString());
  if (!result.ok) {
    message.textContent = result.answer.error || `The search failed (${result.status}).`;
    return;
  }
  const columns = result.answer.columns;
  const places = HISTORY_COLUMNS.map((name) => columns.indexOf(name));
  const fragment = document.createDocumentFragment();
  for (const row of result.answer.rows) {
    const tr = document.createElement('tr');
    places.forEach((place, i) => {
      const text = place < 0 ? '' : (HISTORY_COLUMNS[i] === 'time' ? timeText(row[place]) : row[place]);
      tr.append(element('td', { text }));
    });
    fragment.append(tr);
  }
  body.append(fragment);
  historyLast = result.answer.last || historyLast;
  const shown = body.rows.length;
  message.textContent = `${shown} row${shown === 1 ? '' : 's'}${result.answer.more ? ', more to come' : ''}.` +
    (result.answer.warning ? ' ' + result.answer.warning : '');
  document.getElementById('history-more').hidden = !result.answer.more;
}

document.getElementById('history-form').addEventListener('submit', (event) => {
  event.preventDefault();
  searchHistory(false);
});
document.getElementById('history-more').addEventListener('click', () => searchHistory(true));

// ---- Views, the user, the start ----------------------------------------------------------

function showView() {
  const history = window.location.hash === '#history';
  document.getElementById('now-view').hidden = history;
  document.getElementById('history-view').hidden = !history;
  document.getElementById('tab-now').toggleAttribute('aria-current', !history);
  document.getElementById('tab-history').toggleAttribute('aria-current', history);
  if (history) document.getElementById('tab-history').setAttribute('aria-current', 'page');
  else document.getElementById('tab-now').setAttribute('aria-current', 'page');
}
window.addEventListener('hashchange', showView);

document.getElementById('logout').addEventListener('click', async () => {
  await api('/api/logout', { method: 'POST', body: '{}' });
  toLogin();
});

async function start() {
  const me = await api('/api/me');
  if (!me.ok) {
    toLogin();
    return;
  }
  state.me = me.answer;
  document.body.classList.toggle('operator', state.me.role === 'operator');
  document.getElementById('user').textContent = `${state.me.user} (${state.me.role})`;
  document.getElementById('site-name').textContent = 'Site ' + state.me.site;
  document.getElementById('tab-history').hidden = !state.me.journal;
  showView();
  drawBanners();
  listen();
}

start();
