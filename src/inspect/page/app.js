'use strict';
// The inspector page: a live list of exchanges (server-sent events), filters, a detail view and
// replay. Talks only to the server that served it.
const token = document.querySelector('meta[name="inspector-token"]').content;
const exchanges = new Map();  // id -> summary
let selected = null;
// The search over paths and header fields runs on the server, which holds the headers: it answers
// with the summaries it finds. `ids` are those found for `text`, `upTo` the newest id then known.
let search = {text: '', ids: null, upTo: 0};
let searchTimer = null;

const $ = (id) => document.getElementById(id);
const el = (tag, attrs = {}, ...children) => {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') node.className = v; else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
};

function formatMs(ms) {
  if (ms === null || ms === undefined) return '…';
  return ms < 1000 ? ms.toFixed(1) + ' ms' : (ms / 1000).toFixed(2) + ' s';
}
function formatBytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
  return (n / 1024 / 1024).toFixed(1) + ' MiB';
}
function statusText(x) {
  if (x.protocol === 'tcp') return 'TCP';
  if (x.status !== null) return String(x.status);
  return x.outcome === 'open' ? '…' : x.outcome;
}

function matches(x) {
  const tunnel = $('filter-tunnel').value;
  const method = $('filter-method').value;
  const status = $('filter-status').value;
  const text = $('filter-text').value.trim().toLowerCase();
  if (tunnel && x.tunnel !== tunnel) return false;
  if (method && x.method !== method) return false;
  if (status === 'none' && x.status !== null) return false;
  if (status && status !== 'none' && (x.status === null || String(Math.floor(x.status / 100)) !== status)) return false;
  if (text) {
    const found = search.text === text && search.ids;
    // Exchanges newer than the server's last answer (or all, until it comes) match by path until
    // the next answer.
    if (found && x.id <= search.upTo) return search.ids.has(x.id);
    if (!(x.path || '').toLowerCase().includes(text)) return false;
  }
  return true;
}

async function runSearch() {
  searchTimer = null;
  const text = $('filter-text').value.trim().toLowerCase();
  if (!text) { search = {text: '', ids: null, upTo: 0}; render(); return; }
  try {
    let upTo = 0;
    for (const id of exchanges.keys()) upTo = Math.max(upTo, id);
    const r = await fetch('/api/exchanges?search=' + encodeURIComponent(text));
    if (!r.ok) return;
    const data = await r.json();
    search = {text, ids: new Set(data.exchanges.map((x) => x.id)), upTo};
  } catch (e) { return; }
  render();
}

// Typing waits for a pause; news from the feed asks again at most once a second.
function searchSoon(delay, restart) {
  if (searchTimer && !restart) return;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(runSearch, delay);
}

function row(x) {
  const tr = el('tr', {'data-id': x.id},
    el('td', {}, x.id),
    el('td', {class: 'tunnel', title: x.tunnel || ''}, x.tunnel || ''),
    el('td', {}, x.protocol === 'http' ? (x.method || '?') : x.protocol.toUpperCase()),
    el('td', {class: 'path', title: x.path || ''}, x.path || (x.unparsed ? '(unparsed)' : '')),
    el('td', {class: x.status ? 's' + Math.floor(x.status / 100) : (x.outcome === 'open' ? '' : 'bad')}, statusText(x)),
    el('td', {}, formatMs(x.durationMs)),
    el('td', {}, formatBytes(x.size)));
  if (x.id === selected) tr.classList.add('selected');
  tr.addEventListener('click', () => select(x.id));
  return tr;
}

function render() {
  const body = document.querySelector('#list tbody');
  const rows = [];
  const ids = [...exchanges.keys()].sort((a, b) => b - a);
  for (const id of ids) {
    const x = exchanges.get(id);
    if (matches(x)) rows.push(row(x));
  }
  body.replaceChildren(...rows);
  $('count').textContent = rows.length + ' of ' + exchanges.size;
}

function upsert(x) {
  const old = exchanges.get(x.id);
  exchanges.set(x.id, x);
  if ($('filter-text').value.trim()) searchSoon(1000, false);
  scheduleRender();
  if (x.id === selected && (!old || old.outcome !== x.outcome || old.status !== x.status)) showDetail(x.id);
}

let renderPending = false;
function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => { renderPending = false; render(); });
}

// `t`: every running tunnel, and their state taken together (the one tunnel's own, when one runs).
function showTunnel(t) {
  const tunnels = t.tunnels || [];
  const state = $('tunnel-state');
  state.textContent = t.state;
  state.className = 'state ' + t.state;
  $('tunnel-subdomain').textContent = t.subdomain ? 'subdomain: ' + t.subdomain : '';
  // With several tunnels each has a badge of its own: its name, coloured by its state.
  $('tunnel-list').replaceChildren(...(tunnels.length < 2 ? [] : tunnels.map((x) =>
    el('span', {class: 'state ' + x.state, title: x.state + (x.subdomain ? ' · subdomain: ' + x.subdomain : '')},
      x.name))));
  showTunnelChoices(tunnels.map((x) => x.name));
}

// The tunnel filter offers the running tunnels. One chosen before it stopped stays chosen (its
// exchanges are still kept) until another choice is made.
let tunnelChoices = null;
function showTunnelChoices(names) {
  const select = $('filter-tunnel');
  const chosen = select.value;
  const offered = names.includes(chosen) || !chosen ? names : [...names, chosen];
  const key = JSON.stringify(offered);
  if (key === tunnelChoices) return;  // rebuilt only when it changes: an open list stays open
  tunnelChoices = key;
  const options = [el('option', {value: ''}, 'All tunnels')];
  for (const name of offered) {
    options.push(el('option', {value: name}, names.includes(name) ? name : name + ' (stopped)'));
  }
  select.replaceChildren(...options);
  select.value = chosen;
}

function hexDump(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const chunk = bytes.slice(i, i + 16);
    const hex = Array.from(chunk, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(chunk, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(i.toString(16).padStart(8, '0') + '  ' + hex.padEnd(48) + '  ' + ascii);
  }
  return lines.join('\n');
}

function bodyView(body) {
  const box = el('div');
  if (!body) return box;
  const notes = [formatBytes(body.size)];
  if (body.decoded && body.decoded.length) notes.push('decoded: ' + body.decoded.join(', '));
  if (!body.whole) notes.push(body.dropped ? 'preview dropped to save memory' : 'first ' + formatBytes(body.recorded) + ' recorded');
  box.append(el('p', {class: 'note'}, notes.join(' · ')));
  if (body.size === 0) return box;
  let text;
  if (body.text !== undefined) {
    text = body.text;
    if (/json/i.test(body.contentType || '') || /^\s*[\[{]/.test(text)) {
      try { text = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* as text */ }
    }
  } else if (body.base64 !== undefined) {
    const raw = atob(body.base64);
    text = hexDump(Uint8Array.from(raw, (c) => c.charCodeAt(0)));
  }
  box.append(el('pre', {class: 'body'}, text || ''));
  return box;
}

function headersTable(headers) {
  const t = el('table', {class: 'headers'});
  for (const [n, v] of headers || []) t.append(el('tr', {}, el('td', {}, n), el('td', {}, v)));
  return t;
}

function halfView(title, half, isRequest) {
  const box = el('div', {class: 'half'});
  box.append(el('h2', {}, title));
  if (!half || !half.seen) { box.append(el('p', {class: 'note'}, 'nothing yet')); return box; }
  if (half.parsed) {
    box.append(el('p', {class: 'line'}, isRequest
      ? half.method + ' ' + half.target + ' ' + half.version
      : half.version + ' ' + half.status + ' ' + half.reason));
    box.append(headersTable(half.headers));
    box.append(bodyView(half.body));
  }
  if (half.unparsed) {
    box.append(el('p', {class: 'bad'}, 'Not readable as HTTP: ' + half.unparsed));
    box.append(el('pre', {}, half.unparsedText !== undefined ? half.unparsedText
      : hexDump(Uint8Array.from(atob(half.unparsedBase64 || ''), (c) => c.charCodeAt(0)))));
  }
  return box;
}

async function select(id) {
  selected = id;
  for (const tr of document.querySelectorAll('#list tbody tr')) {
    tr.classList.toggle('selected', Number(tr.dataset.id) === id);
  }
  await showDetail(id);
}

let replayResult = null;  // {id, result}
async function showDetail(id) {
  const pane = $('detail-pane');
  let d;
  try {
    const r = await fetch('/api/exchanges/' + id);
    if (!r.ok) { pane.replaceChildren(el('p', {class: 'note'}, 'This exchange is no longer kept.')); return; }
    d = await r.json();
  } catch (e) { return; }
  if (selected !== id) return;
  const meta = el('dl', {class: 'meta'});
  const add = (k, v) => meta.append(el('dt', {}, k), el('dd', {}, v));
  add('Tunnel', d.tunnel);
  add('Protocol', d.protocol);
  add('Outcome', d.outcome + (d.error ? ' (' + d.error + ')' : ''));
  add('Started', new Date(d.startedAt).toLocaleTimeString());
  add('First answer byte', formatMs(d.firstByteMs));
  add('Duration', formatMs(d.durationMs));
  add('Bytes in / out', formatBytes(d.bytesIn) + ' / ' + formatBytes(d.bytesOut));
  add('Local service', d.localAddr);
  const children = [el('h2', {}, 'Exchange #' + d.id), meta];
  if (d.protocol !== 'tcp') {
    const replay = el('button', {id: 'replay'}, 'Replay');
    if (!d.replayable) { replay.disabled = true; replay.title = 'Only requests recorded whole can be replayed'; }
    replay.addEventListener('click', () => doReplay(d.id));
    children.push(el('p', {}, replay));
    children.push(halfView('Request', d.request, true));
    const answer = halfView('Answer', d.response, false);
    if (replayResult && replayResult.id === d.id) {
      children.push(el('div', {class: 'compare'}, answer, replayView(replayResult.result)));
    } else {
      children.push(answer);
    }
  }
  pane.replaceChildren(...children);
}

function replayView(r) {
  const box = el('div', {id: 'replay-result'}, el('h2', {}, 'Replayed answer'));
  if (!r.ok) { box.append(el('p', {class: 'bad'}, r.error)); return box; }
  box.append(el('p', {class: 'line'}, r.status + ' ' + r.reason + ' · ' + formatMs(r.durationMs)));
  box.append(headersTable(r.headers));
  box.append(bodyView(r.body));
  return box;
}

async function doReplay(id) {
  const button = $('replay');
  if (button) { button.disabled = true; button.textContent = 'Replaying…'; }
  let result;
  try {
    const r = await fetch('/api/exchanges/' + id + '/replay', {method: 'POST', headers: {'X-Inspector-Token': token}});
    result = r.ok ? await r.json() : {ok: false, error: (await r.text()).trim()};
  } catch (e) {
    result = {ok: false, error: String(e)};
  }
  replayResult = {id, result};
  if (selected === id) await showDetail(id);
}

async function loadAll() {
  const r = await fetch('/api/exchanges');
  const data = await r.json();
  exchanges.clear();
  for (const x of data.exchanges) exchanges.set(x.id, x);
  showTunnel(data.tunnel);
  if ($('filter-text').value.trim()) searchSoon(0, true);
  render();
}

function connect() {
  const feed = new EventSource('/api/events');
  feed.addEventListener('open', () => { $('feed-state').textContent = 'live'; loadAll(); });
  feed.addEventListener('error', () => { $('feed-state').textContent = 'reconnecting'; });
  feed.addEventListener('tunnel', (e) => showTunnel(JSON.parse(e.data)));
  // A feed the server ends (it fell behind) or that fails is opened again by the browser, and
  // the list is loaded afresh on 'open'.
  feed.addEventListener('exchange', (e) => upsert(JSON.parse(e.data)));
}

for (const id of ['filter-tunnel', 'filter-method', 'filter-status']) $(id).addEventListener('change', render);
$('filter-text').addEventListener('input', () => { render(); searchSoon(150, true); });
connect();
