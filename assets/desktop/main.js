const call = (action, fields) => murvane('__KEY__', Object.assign({ action: action }, fields || {}));

// Page state. The page keeps nothing that outlives a snapshot.
var s = {};
var page = -1;
var tab = 0;
var lastTab = 2;
var detail = '';
var noticeTarget = null;
var records = [];
var version = -1;
var system = null;
var lastDark = null;
var submit = null;

const root = document.documentElement;
const $ = (id) => document.getElementById(id);
let lastMarkup = null;
let lastWarning = '';
let lastRect = null;
let polling = false;
let pollDue = false;
let historyDeferred = false;
let pendingList = null;
let receiveOpen = false;
let toastTimer = 0;
let modalToken = 0;
let sideToggled = false;

function startupMarked() { return root.hasAttribute('data-startup'); }
function dialogOpen() { return !$('veil').hidden; }

// Toasts and errors.
function toast(text) {
  const t = $('toast');
  t.textContent = String(text);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), 3100);
}

function errorText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

function report(e) {
  const text = errorText(e);
  if (dialogOpen()) $('modalError').textContent = text;
  else toast(text);
}
window.addEventListener('unhandledrejection', (ev) => { ev.preventDefault(); report(ev.reason); });

// Dialogs.
function modal(title, body, confirmLabel, confirm, danger, dismissLabel) {
  const token = ++modalToken;
  $('modalTitle').textContent = title;
  $('modalBody').innerHTML = body || '';
  $('modalError').textContent = '';
  const buttons = $('modalButtons');
  buttons.innerHTML = '';
  submit = null;
  if (confirmLabel) {
    const no = document.createElement('button');
    no.type = 'button';
    no.textContent = dismissLabel || '取消';
    no.onclick = closeModal;
    const yes = document.createElement('button');
    yes.type = 'button';
    yes.className = danger ? 'danger' : 'primary';
    yes.textContent = confirmLabel;
    submit = confirm;
    yes.onclick = async () => {
      for (const input of $('modalBody').querySelectorAll('input, select, textarea')) {
        if (!input.checkValidity()) { input.reportValidity(); return; }
      }
      yes.disabled = true;
      try {
        await confirm();
        if (modalToken === token) closeModal();
        poll();
      } catch (e) {
        if (modalToken === token) $('modalError').textContent = errorText(e);
      } finally {
        yes.disabled = false;
      }
    };
    buttons.append(no, yes);
  }
  $('veil').hidden = false;
  sendRect();
}

function closeModal() {
  if (!dialogOpen()) return;
  modalToken++;
  submit = null;
  $('veil').hidden = true;
  $('modalBody').innerHTML = '';
  sendRect();
}

// Derived counts.
function runningBatches(snap) {
  const groups = new Map();
  for (const t of snap.tasks || []) {
    if (t.State === 'failed') continue;
    if (!groups.has(t.Batch)) groups.set(t.Batch, false);
    if (t.State !== 'done') groups.set(t.Batch, true);
  }
  let n = 0;
  for (const running of groups.values()) if (running) n++;
  return n;
}

function needsAttention(snap) {
  return (snap.unsent || []).length > 0 || (snap.lanBatches || []).length > 0 ||
    (snap.tasks || []).some((t) => t.State === 'failed');
}

function badgeText(snap) {
  if (needsAttention(snap)) return '!';
  const n = runningBatches(snap) + (snap.sendWait ? 1 : 0) + (snap.sendPreparations || []).length;
  return n ? String(n) : '';
}

// Theme and accent.
function applyTheme() {
  const theme = s.theme || 'system';
  const dark = theme === 'system'
    ? !!(window.matchMedia && matchMedia('(prefers-color-scheme: dark)').matches)
    : theme !== 'light';
  const accent = ACCENTS[s.accent] || ACCENTS.indigo;
  root.style.setProperty('--accent', dark ? accent[2] : accent[3]);
  root.style.setProperty('--seed', accent[1]);
  if (dark !== lastDark) {
    lastDark = dark;
    root.classList.toggle('light', !dark);
    call('theme', { flag: dark }).catch(report);
  }
}

function drawFooter() {
  $('footName').textContent = s.name || '';
  $('footServer').textContent = serverState(s);
  $('footDot').classList.toggle('on', !!s.online);
}

// The header of each page: title and the page's tools.
function headerTools() {
  if (page === 1) {
    return noticeTarget
      ? '<button type="button" data-action="allTransfers">查看全部传输</button>'
      : '<button type="button" data-action="clearHistory">清除历史</button>';
  }
  if (page === 2) {
    return '<button type="button" data-action="refreshDevices">刷新设备</button>' +
      '<button type="button" class="primary" data-action="pairDialog">扫码配对</button>';
  }
  return '';
}

function pageMarkup() {
  if (page === 0) return homeMarkup();
  if (page === 1) return transfersMarkup();
  if (page === 2) return devicesMarkup();
  if (page === 3) return settingsMarkup();
  return '';
}

function show(p, t, target) {
  leaveDropEditor();
  settingsSub = '';
  page = p;
  detail = '';
  clearSelections();
  noticeTarget = target === undefined ? null : target;
  if (p === 1) {
    if (t !== undefined) tab = t;
    else if (runningBatches(s) || s.sendWait || (s.sendPreparations || []).length || needsAttention(s)) tab = 0;
    else tab = lastTab;
  }
  $('section').scrollTop = 0;
  for (const b of $('nav').querySelectorAll('button')) {
    const on = Number(b.dataset.page) === p;
    b.classList.toggle('on', on);
    if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
  $('title').textContent = TITLES[p];
  // The home page is a dashboard without a page header.
  $('title').parentElement.hidden = p === 0;
  $('tools').innerHTML = headerTools();
  if (!startupMarked()) {
    const sec = $('section');
    sec.classList.remove('fade');
    void sec.offsetWidth;
    sec.classList.add('fade');
  }
  lastMarkup = null;
  if (p === 3) {
    call('system').then((v) => { system = v; lastMarkup = null; render(); }).catch(report);
  }
  render();
}

function focusKey(el) {
  if (!el || !el.dataset) return null;
  const d = el.dataset;
  return [d.action, d.index, d.switch, d.job, d.record].join('\u0001');
}

function render() {
  if (page < 0) return;
  const markup = pageMarkup();
  if (markup === lastMarkup) return;
  lastMarkup = markup;
  const body = $('body');
  const sec = $('section');
  const top = sec.scrollTop;
  const key = focusKey(document.activeElement);
  body.innerHTML = markup;
  sec.scrollTop = top;
  if (key) {
    for (const el of body.querySelectorAll('[data-action]')) {
      if (focusKey(el) === key) { el.focus(); break; }
    }
  }
  sendRect();
  if (startupMarked()) {
    root.removeAttribute('data-startup');
    afterFirstPaint(() => {
      call('firstFrame').catch(report).then(() => {
        if (historyDeferred) { historyDeferred = false; poll(); }
      });
    });
  }
}

function afterFirstPaint(report0) {
  let done = false;
  const once = () => { if (!done) { done = true; report0(); } };
  try {
    requestAnimationFrame(() => setTimeout(() => {
      try {
        const perf = window.performance;
        if (!perf || !perf.getEntriesByType || typeof PerformanceObserver !== 'function' ||
            perf.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')) {
          once();
          return;
        }
        const obs = new PerformanceObserver((list) => {
          if (list.getEntries().some((e) => e.name === 'first-contentful-paint')) { obs.disconnect(); once(); }
        });
        obs.observe({ type: 'paint', buffered: true });
        requestAnimationFrame(() => { obs.disconnect(); once(); });
      } catch (e) { once(); }
    }, 0));
  } catch (e) { once(); }
}

// The drop card's native drop target follows the card on the screen.
function dropRectangle() {
  const card = page === 0 && !dialogOpen() ? document.getElementById('dropCard') : null;
  if (!card) return [0, 0, 0, 0];
  const r = card.getBoundingClientRect();
  const x0 = Math.max(r.left, 0), y0 = Math.max(r.top, 0);
  const x1 = Math.min(r.right, window.innerWidth), y1 = Math.min(r.bottom, window.innerHeight);
  if (x1 <= x0 || y1 <= y0) return [0, 0, 0, 0];
  const k = window.devicePixelRatio || 1;
  return [Math.round(x0 * k), Math.round(y0 * k), Math.round((x1 - x0) * k), Math.round((y1 - y0) * k)];
}

function sendRect() {
  const rect = dropRectangle();
  const fields = Object.assign({ rect: rect }, sendSelection(s));
  const text = JSON.stringify(fields);
  if (text === lastRect) return;
  lastRect = text;
  call('rect', fields).catch(report);
}

// Polling: one at a time; a poll asked for meanwhile runs right after.
async function poll() {
  if (polling) { pollDue = true; return; }
  polling = true;
  try {
    await pollOnce();
  } catch (e) {
    report(e);
  } finally {
    polling = false;
  }
  if (pollDue) { pollDue = false; poll(); }
}

async function pollOnce() {
  const snap = (await call('snapshot')) || {};
  if (snap.historyWarning && snap.historyWarning !== lastWarning) toast(snap.historyWarning);
  lastWarning = snap.historyWarning || '';
  const req = snap.page;
  if (page < 0 && startupMarked() && (!req || req === 'home' || req === 'live')) historyDeferred = true;
  if (req && typeof req === 'object') historyDeferred = false;
  let historyChanged = false;
  if (req !== 'live' && !historyDeferred && snap.version !== undefined && snap.version !== version) {
    const h = (await call('history')) || {};
    records = h.list || [];
    version = h.version;
    historyChanged = true;
  }
  const old = s;
  const stateChanged = serverState(old) !== serverState(snap);
  if (old.server !== snap.server || old.disconnect !== snap.disconnect || old.sendGroup !== snap.sendGroup) {
    pendingList = null;
    pendingStatus = '';
    pendingCounter++;
    receiveOpen = false;
    if (noticeTarget) noticeTarget = {};
  }
  s = snap;
  if (dialogOpen()) refreshDeviceDialog();
  const receiveChanged = JSON.stringify(old.lanReceived) !== JSON.stringify(snap.lanReceived);
  if (old.target !== snap.target || old.listVersion !== snap.listVersion || stateChanged) sendRect();
  pullAnswer(snap, !!req, stateChanged);
  applyTheme();
  $('badge').textContent = badgeText(s);
  drawFooter();
  if (req || page < 0) {
    closeModal();
    if (req && typeof req === 'object') {
      show(1, undefined, req.SendNotice || {});
      call('focus').catch(report);
      return;
    }
    const name = typeof req === 'string' ? req : '';
    if (name === 'live') show(1, 0);
    else if (name === 'devices' || name === 'pair') show(2);
    else if (name === 'settings' || name === 'network') show(3);
    else show(0);
    call('focus').catch(report);
    if (name === 'picker') call('picker', sendSelection(s)).catch(report);
    else if (name === 'pair') openPairing().catch(report);
    else if (name === 'pull') startPull(false).catch(report);
    else if (name === 'network') openSettingsPart('network');
    else if (name === 'quit' && typeof quitDialog === 'function') Promise.resolve().then(quitDialog).catch(report);
    return;
  }
  if (page === 1 && tab >= 1) {
    if (historyChanged || stateChanged || (tab === 2 && receiveChanged)) { lastMarkup = null; render(); }
    return;
  }
  render();
}

// ---------------------------------------------------------------------------
// Page helpers. Every text from a peer or from storage goes through esc()
// before it enters markup; only checked values enter src or style.

// The pages' own look, kept beside the code that draws them.
(() => {
  const style = document.createElement('style');
  style.textContent = `
#body { container-type: inline-size; }
.head[hidden] { display: none; }
.home { display: grid; grid-template-columns: 1.22fr 1fr; gap: 24px; margin-top: 8px; }
@container (max-width: 699.98px) { .home { grid-template-columns: 1fr; } }
.col { display: flex; flex-direction: column; gap: 14px; min-width: 0; }
.card { background: var(--raised); border: 1px solid var(--line); border-radius: 12px; padding: 12px 14px;
  display: flex; flex-direction: column; gap: 6px; min-width: 0; }
.card.row, .row { flex-direction: row; display: flex; align-items: center; gap: 10px; flex-wrap: wrap; }
.grow { flex: 1; min-width: 0; }
.name { font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.sub, small, .hint { color: var(--sub); font-size: 12.5px; }
.warn-text { color: var(--warn); }
.danger-text { color: var(--danger); }
.pill { display: inline-block; border-radius: 10px; padding: 1px 8px; font-size: 12px; background: var(--secondary); }
.tone-good { --tone: var(--ok); } .tone-teal { --tone: var(--teal); } .tone-blue { --tone: var(--blue); }
.tone-warn { --tone: var(--warn); } .tone-accent { --tone: var(--accent); }
.pill[class*="tone-"] { color: var(--tone); border: 1px solid var(--tone); background: none; }
.conn { border-color: var(--tone, var(--line)); }
.brand { display: flex; align-items: center; gap: 12px; }
.brand-icon { width: 44px; height: 44px; }
.brand h2 { margin: 0; font-size: 20px; }
.chips { display: flex; gap: 6px; flex-wrap: wrap; }
.chips button[aria-pressed="true"] { background: var(--active); border-color: var(--accent); }
.qa-grid { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; }
.qa { display: flex; flex-direction: column; align-items: flex-start; gap: 4px; padding: 14px; min-height: 84px;
  border-radius: 12px; text-align: left; background: var(--raised); }
.qa-split { display: flex; gap: 4px; }
.qa-split .qa { flex: 1; }
.drop-card { margin-top: 0; min-height: 84px; padding: 14px; display: flex; flex-direction: column; justify-content: center; }
h3 { font-size: 14px; margin: 6px 0 0; display: flex; align-items: center; gap: 8px; }
h3 .tail { margin-left: auto; display: flex; gap: 6px; }
h3 button, .small { padding: 2px 10px; font-size: 12.5px; }
.bar { height: 6px; border-radius: 3px; background: var(--field); overflow: hidden; }
.bar i { display: block; height: 100%; background: var(--accent); }
.fico { width: 30px; height: 30px; border-radius: 8px; display: grid; place-items: center; background: var(--field); flex: none; }
.items { margin: 0; padding-left: 18px; max-height: calc(12 * 1.45em); overflow: auto; line-height: 1.45em; }
.path { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; color: var(--sub); }
.tabs { display: flex; gap: 4px; margin: 6px 0 12px; border-bottom: 1px solid var(--line); }
.tabs button { border: 0; border-radius: 8px 8px 0 0; background: none; }
.tabs button[aria-selected="true"] { background: var(--active); }
.ctrl { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; margin-bottom: 10px; }
.list { display: flex; flex-direction: column; gap: 8px; }
.empty { color: var(--sub); padding: 24px 0; text-align: center; }
.dev-main { flex: 1; display: flex; align-items: center; gap: 10px; background: none; border: 0; text-align: left; min-width: 0; padding: 0; }
.dot-grey { color: var(--edge); } .dot-green { color: var(--ok); } .dot-blue { color: var(--blue); }
.modal label { display: flex; flex-direction: column; gap: 4px; margin: 8px 0; }
.modal label.check { flex-direction: row; align-items: center; }
.modal input[type="text"], .modal select { font: inherit; color: var(--text); background: var(--field);
  border: 1px solid var(--line); border-radius: 8px; padding: 6px 8px; }
.modal-body { max-height: 70vh; overflow: auto; }
.switch-row { display: flex; gap: 10px; align-items: center; margin: 8px 0; }
[role="switch"] { width: 42px; height: 22px; padding: 0; border-radius: 11px; position: relative; flex: none; }
[role="switch"]::after { content: ''; position: absolute; top: 3px; left: 3px; width: 14px; height: 14px; border-radius: 50%; background: var(--sub); }
[role="switch"][aria-checked="true"] { background: var(--accent); }
[role="switch"][aria-checked="true"]::after { left: 23px; background: var(--ink); }
.qr { display: block; width: 100%; max-width: 265px; margin: 8px auto; image-rendering: pixelated; }
.status { color: var(--sub); }
.copy-field { position: fixed; left: -9999px; top: 0; opacity: 0; }
`;
  document.head.append(style);
})();

const listOf = (v) => (Array.isArray(v) ? v : []);
const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const redrawPage = () => { lastMarkup = null; render(); };
const DEVICE_CHANNELS = [[1, '局域网直连'], [2, 'P2P 直连'], [4, '公网中转']];
const TRANSFER_TABS = ['正在传输', '已发送', '已接收', '待接收'];

function channelMaskName(mask) {
  return DEVICE_CHANNELS.filter(([bit]) => mask & bit).map(([, name]) => name).join(' → ');
}

function visibleDeviceList(snap) { return listOf(snap.devices).filter((d) => d && !d.hidden); }
function findDeviceRow(snap, id) { return listOf(snap.devices).find((d) => d && d.id === id) || null; }

// Who a send from the home page goes to: the default target while it is
// visible, else the only device unless the user wants to be asked.
function homeTarget(snap) {
  const vis = visibleDeviceList(snap);
  if (snap.target) return vis.find((d) => d.id === snap.target) || null;
  if (vis.length === 1 && !snap.confirmTarget) return vis[0];
  return null;
}

// The channels a device can use now: its allowed set, narrowed to the LAN
// while public routes are unusable.
function usableMask(snap, d) {
  const base = d.allowed === undefined || d.allowed === null ? d.mask : d.allowed;
  return (Number(base) || 0) & (publicUsable(snap) ? 7 : 1);
}

function serverValue(snap) { return publicUsable(snap) ? snap.server : ''; }

// A display name with the id hint added where two shown devices share it.
function shownName(d, shown) {
  const name = displayName(d);
  const twin = shown.some((o) => o !== d && displayName(o) === name);
  return twin ? name + ' · ' + idHint(d.id, listOf(s.devices)) : name;
}

// Formatters made once: a long history formats two times per record.
const CLOCK_FORMAT = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });
const FULL_FORMAT = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
});
const DATE_FORMAT = new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric' });

function recordTimeOf(at) {
  const d = new Date(at);
  if (!at || isNaN(d.getTime())) return { short: '', full: '', day: '', date: '' };
  return {
    short: CLOCK_FORMAT.format(d),
    full: FULL_FORMAT.format(d),
    day: d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + d.getDate(),
    date: DATE_FORMAT.format(d),
  };
}

function newestRecordsFirst(recs) {
  return recs.map((r, i) => [r, i, new Date(r.At).getTime() || 0])
    .sort((a, b) => b[2] - a[2] || b[1] - a[1]).map((x) => x[0]);
}

const FILE_KIND_ICONS = { image: '▨', video: '▶', note: '≡', file: '▤' };
function fileIconMarkup(name, sending, route) {
  const tone = ROUTES[route] ? ' tone-' + ROUTES[route].tone : '';
  const arrow = sending === undefined ? '' : sending ? '↑' : '↓';
  return `<span class="fico${tone}" aria-hidden="true">${FILE_KIND_ICONS[fileKind(name)]}${arrow}</span>`;
}

function routeBadgeMarkup(route) {
  const r = ROUTES[route];
  const text = !route ? '正在连接' : r ? r.label : route || '未知通道';
  return `<span class="pill${r ? ' tone-' + r.tone : ''}">${esc(text)}</span>`;
}

function deviceIconMarkup(d, tone) {
  return `<span class="fico ${tone || ''}" aria-hidden="true">${isComputer(d.platform) ? '▭' : '▯'}</span>`;
}

function headingRow(text, tail) {
  return `<h3>${esc(text)}${tail ? '<span class="tail">' + tail + '</span>' : ''}</h3>`;
}

function actionButton(action, text, attrs) {
  return `<button type="button" data-action="${action}"${attrs || ''}>${esc(text)}</button>`;
}
const attrText = (name, value) => ` ${name}="${esc(value)}"`;

function deviceInfoLine(d) {
  return `<p class="sub selectable">${esc(displayName(d))} · ${esc(d.platform || '设备')} · ${esc(d.id)}</p>`;
}

// ---------------------------------------------------------------------------
// Transfer cards, shared by the home and transfers pages.

const GAP_ID = /^gap:[0-9a-fA-F]{32}$/;
const RECONNECT_NOTES = ['等待局域网恢复，', '等待网络，正在自动重试', '等待网络或发送端，正在自动重试', '正在重连'];
const isGapTask = (t) => !t.Sending && t.State !== 'done' && GAP_ID.test(String(t.ID || '')) && Number(t.Size) === 0;

// The tasks grouped by batch in order of first appearance, failed ones left
// out (they belong to the attention list).
function batchGroups(tasks) {
  const groups = new Map();
  for (const t of listOf(tasks)) {
    if (!t || t.State === 'failed') continue;
    if (!groups.has(t.Batch)) groups.set(t.Batch, []);
    groups.get(t.Batch).push(t);
  }
  return Array.from(groups, ([id, members]) => ({ id, tasks: members }));
}

function runningBatchGroups(snap) {
  return batchGroups(snap.tasks).filter((b) => b.tasks.some((t) => t.State !== 'done'));
}

function batchStateText(tasks) {
  const active = tasks.filter((t) => t.State !== 'done');
  if (!active.length) return '已完成';
  if (active.some((t) => t.RemotePaused)) return '对方暂停';
  if (active.every((t) => t.State === 'paused')) return '已暂停';
  const moving = active.filter((t) => t.State !== 'paused' && !t.RemotePaused);
  const idles = moving.map((t) => Number(t.IdleSeconds)).filter((v) => Number.isFinite(v));
  const idle = idles.length ? Math.min(...idles) : 0;
  const suffix = idle >= 2 ? ' · ' + idle + ' 秒' : '';
  const note = String(active[0].Note || '');
  if (note && note !== '等待接收端确认') return note;
  const speed = active.reduce((sum, t) => sum + (Number(t.Speed) > 0 ? Number(t.Speed) : 0), 0);
  if (speed > 0) return sizeText(speed) + '/s';
  if (note) return note + suffix;
  const first = moving[0];
  if (first && first.Route === 'stream') {
    if (suffix) return (first.Sending ? '等待接收进度更新' : '等待分块确认') + suffix;
    return first.Sending ? '正在上传分块' : '正在接收分块';
  }
  return suffix ? '等待传输进度更新' + suffix : '正在传输';
}

// What a progress card shows of a batch (or of one task in an item view).
function batchFigures(tasks, itemView) {
  const size = tasks.reduce((sum, t) => sum + Math.max(Number(t.Size) || 0, 0), 0);
  const done = tasks.reduce((sum, t) => sum + (Number(t.Bytes) || 0), 0);
  const percent = size > 0 ? Math.min(100, Math.floor(done * 100 / size)) : 0;
  const active = tasks.filter((t) => t.State !== 'done');
  const out = {
    percentText: percent + '%', bar: percent, volume: sizeText(done) + ' / ' + sizeText(size),
    state: batchStateText(tasks), danger: false, stateTitle: '',
  };
  const gap = active.find(isGapTask);
  if (gap) {
    if (itemView) {
      out.percentText = '—';
      out.bar = 0;
      out.volume = '等待下一项';
    } else {
      const received = new Set(tasks.filter((t) => t.State === 'done' && !GAP_ID.test(String(t.ID || ''))).map((t) => t.Index)).size;
      const total = Number(gap.Total) || Number(tasks[0].Total) || 0;
      if (total > received) {
        out.percentText = received + ' / ' + total + ' 件';
        out.bar = Math.floor(100 * received / total);
      } else {
        out.percentText = '—';
        out.bar = 0;
      }
      out.volume = '已接收 ' + sizeText(done);
    }
    out.state = gap.Note || '等待下一项';
  }
  const held = active.some((t) => t.RemotePaused) || (gap && gap.State === 'paused');
  const retrying = active.find((t) => t.State === 'running' && !t.RemotePaused &&
    RECONNECT_NOTES.some((p) => String(t.Note || '').startsWith(p)));
  if (retrying && !held) {
    out.state = '正在重连';
    out.danger = true;
    out.stateTitle = String(retrying.Note);
  }
  return out;
}

// opts: key (selection key; none on mini cards), checked, itemView, notice, mini.
function progressCard(tasks, opts) {
  const first = tasks[0];
  const active = tasks.filter((t) => t.State !== 'done');
  const lead = active[0] || first;
  const multi = !opts.itemView && !opts.notice && Number(first.Total) > 1;
  const name = (first.Name || '未命名文件') + (multi ? ' 等 ' + first.Total + ' 个文件' : '');
  const f = batchFigures(tasks, opts.itemView);
  const fallback = tasks.find((t) => t.Fallback);
  const box = opts.key && !opts.mini
    ? `<input type="checkbox" data-action="pick"${attrText('data-job', opts.key)}${attrText('aria-label', name)}${opts.checked ? ' checked' : ''}${active.length ? '' : ' disabled'}>`
    : '';
  const more = multi && !opts.mini ? actionButton('detail', '详情', attrText('data-job', first.Batch) + ' class="small"') : '';
  return `<div class="card prog${box ? ' selcard' : ''}"><div class="row">${box}${fileIconMarkup(first.Name, !!first.Sending, lead.Route)}` +
    `<div class="grow"><div class="name"${attrText('title', name)}>${esc(name)}</div>` +
    `<div class="sub">${esc(first.Peer || '未知设备')} · ${esc(routeLabel(lead.Route))}</div></div>` +
    `<b class="pct">${esc(f.percentText)}</b>${more}</div>` +
    (fallback ? `<div class="warn-text">${esc(fallback.Fallback)}</div>` : '') +
    `<div class="bar"><i style="width:${f.bar}%"></i></div>` +
    `<div class="row sub"><span class="grow">${esc(f.volume)}</span><span class="state${f.danger ? ' danger-text' : ''}"${f.stateTitle ? attrText('title', f.stateTitle) : ''}>${esc(f.state)}</span></div></div>`;
}

// full: the transfers page's card, with the text record's buttons unless
// shown in a notice view.
function recordCard(r, full) {
  const name = r.Name || '未命名文件';
  const t = recordTimeOf(r.At);
  const buttons = full && r.TextID && !noticeTarget
    ? actionButton('copyHistoryText', '复制全文', attrText('data-job', r.TextID) + ' class="small"') +
      actionButton('removeHistoryText', '移除', attrText('data-job', r.TextID) + ' class="small"')
    : '';
  return `<div class="card rec"><div class="row">${fileIconMarkup(name, !!r.Sending, r.Route)}` +
    `<div class="grow"><div class="name"${attrText('title', r.Path || name)}>${esc(name)}</div>` +
    `<div class="sub">${r.Sending ? '发往' : '来自'} ${esc(r.Peer || '未知设备')} · ${esc(sizeText(r.Size))}</div></div>` +
    `${routeBadgeMarkup(r.Route)}<time class="sub"${attrText('title', t.full)}>${esc(t.short)}</time>${buttons}</div>` +
    (r.Fallback ? `<div class="warn-text">${esc(r.Fallback)}</div>` : '') + '</div>';
}

function lanSendCard(b, withButtons) {
  let buttons = '';
  if (withButtons) {
    const job = attrText('data-job', b.ID);
    buttons = actionButton('removeLAN', '移除记录', job);
    if (b.CanCheck) buttons += actionButton('checkLAN', '核对结果', job);
    if (b.CanResume) {
      buttons += b.HasPartial
        ? actionButton('resumeLAN', '继续传输', job + ' class="primary"')
        : actionButton('continueLAN', '仅继续未发送项', job);
    }
    buttons = `<div class="row">${buttons}</div>`;
  }
  return `<div class="card lan"><div class="name">${esc(b.Target)}</div><div class="sub">${esc(b.Hold)}</div>` +
    `<div class="sub">${esc(b.Feedback)}</div><ul class="items">${listOf(b.Items).map((i) => `<li>${esc(i)}</li>`).join('')}</ul>${buttons}</div>`;
}

function lanSendSection(snap) {
  const cards = listOf(snap.lanBatches);
  if (!cards.length) return '';
  return headingRow('局域网发送记录') + '<p class="sub">待确认项不会重发</p>' +
    `<div class="list">${cards.map((b) => lanSendCard(b, true)).join('')}</div>`;
}

function attentionSection(snap) {
  const failed = listOf(snap.tasks).filter((t) => t && t.State === 'failed');
  if (!failed.length) return '';
  const rows = failed.map((t) => {
    let buttons = '<span class="pill">重试中</span>';
    if (t.FailureID) {
      const job = attrText('data-job', t.ID) + attrText('data-failure', t.FailureID) + ' class="small"';
      buttons = actionButton('dismissTask', '移除', job) + (t.Retryable ? actionButton('retryTask', '重试', job) : '');
    }
    return `<div class="card row"><div class="grow"><div class="name">${esc(t.Name || '未命名文件')} · ${esc(t.Peer || '未知设备')}</div>` +
      `<div class="warn-text">${esc(t.Note || '传输中断')}</div><div class="sub">${esc(sizeText(t.Bytes))} / ${esc(sizeText(t.Size))}</div></div>${buttons}</div>`;
  });
  return headingRow('需要处理') + `<div class="list">${rows.join('')}</div>`;
}

// ---------------------------------------------------------------------------
// Home page.

const BRAND_ICON = $('brandIcon') ? $('brandIcon').innerHTML : '';
let probing = false;

function connectionStatus(snap) {
  const t = homeTarget(snap);
  const server = serverState(snap);
  const vis = visibleDeviceList(snap);
  const out = { status: '状态未知', tone: 'warn', hint: server, latency: null, latencyTitle: '' };
  if (!t) return Object.assign(out, { status: snap.target ? '状态未知' : vis.length ? '待选择' : '待配对', tone: 'accent' });
  const mask = Number(t.mask) || 0;
  if (t.lan && (mask & 1) && !t.lanChecking) {
    return Object.assign(out, {
      status: '局域网直连', tone: 'good', latency: t.lanMs,
      latencyTitle: '本机发起局域网发现到收到目标设备首次有效回复的耗时',
    });
  }
  if (publicUsable(snap) && (mask & 6) && !snap.serverUnreachable) {
    out.latency = snap.serverMs;
    out.latencyTitle = '本机与服务器同步传输通道设置的耗时';
  }
  if (snap.serverInvalid) out.status = '服务器地址无效';
  else if (snap.disconnect) out.status = '已断开服务器';
  else if (!usableMask(snap, t)) out.status = snap.server ? '暂无可用通道' : '未配置服务器';
  else if (!snap.server || !(mask & 6)) out.status = '仅局域网';
  else if (!snap.online) {
    out.status = snap.serverUnreachable ? '服务器不可达' : '状态未知';
    if (!snap.serverUnreachable && isCount(snap.serverMs)) out.hint = '服务器可达，设备名单未连接';
  } else if (t.online) Object.assign(out, { status: '公网在线', tone: 'teal', hint: mask === 4 ? '仅公网中转' : server });
  else if (t.publicKnown) {
    out.status = '设备离线';
    if ((mask & 4) && !t.conflict) out.hint = server + '，可公网暂存';
  }
  return out;
}

function connectionCard() {
  const vis = visibleDeviceList(s);
  const t = homeTarget(s);
  const c = connectionStatus(s);
  const latency = isCount(c.latency) && !probing
    ? `<span class="pill"${attrText('title', c.latencyTitle)}>${c.latency}ms</span>` : '';
  const targetText = t ? shownName(t, vis) : s.target ? '目标暂不可用' : vis.length ? '选择目标设备' : '尚未配对设备';
  const targetAction = !vis.length && !s.target ? 'pairDialog' : 'targetDialog';
  const hint = t
    ? (s.target ? '默认发送目标' : '唯一设备') + ' · ' + c.hint
    : vis.length ? '发送时选择设备，点击设备可设置默认' : '用手机打开 Murvane，扫描本机二维码';
  let chips = '';
  if (vis.length > 1) {
    chips = vis.slice(0, 3).map((d) => actionButton('openDevice', shownName(d, vis),
      attrText('data-job', d.id) + ` class="small" aria-pressed="${d.id === s.target}"`)).join('');
    if (vis.length > 3) chips += actionButton('targetDialog', '+' + (vis.length - 3), ' class="small"');
    chips = `<div class="chips">${chips}</div>`;
  }
  const tail = t
    ? `<button type="button" class="row card" data-action="openDevice"${attrText('data-job', t.id)}><span>传输通道</span><span class="sub grow">${esc(channelSummary(t, s))}</span></button>`
    : vis.length ? actionButton('targetDialog', '选择设备', ' class="primary"') : actionButton('pairDialog', '扫码配对', ' class="primary"');
  return `<div class="card conn tone-${c.tone}"><div class="row"><span class="pill tone-${c.tone}">${esc(c.status)}</span>${latency}` +
    `<span class="grow"></span>${actionButton('refreshDevices', probing ? '探测中' : '探测', ' class="small"')}</div>` +
    `${actionButton(targetAction, targetText, ' class="target"')}<div class="sub">${esc(hint)}</div>${chips}${tail}</div>`;
}

function pullCard() {
  if (phoneRequest) {
    const pp = s.phonePull && Number(s.phonePull.ID) === phoneRequest ? s.phonePull : null;
    const progress = (pp && pp.Progress) || '正在拉取剪贴板';
    return `<button type="button" class="qa" data-action="cancelPull"><b>取消拉取</b><small>${esc(progress)}</small></button>`;
  }
  const source = defaultPullSource(s);
  const hint = source ? '来源 · ' + displayName(source) : s.pullKey || '读取手机剪贴板';
  return `<div class="qa-split"><button type="button" class="qa" data-action="pull"><b>拉取剪贴板</b><small>${esc(hint)}</small></button>` +
    '<button type="button" data-action="pullPick" aria-label="临时选择拉取来源" title="临时选择拉取来源">▾</button></div>';
}

function homeMarkup() {
  const receiving = listOf(s.tasks).some((t) => t && !t.Sending && t.State === 'running' && !t.RemotePaused);
  const brand = `<div class="brand">${BRAND_ICON}<div class="grow"><h2>Murvane</h2><div class="sub">${esc(s.name)}</div></div>` +
    `<span class="pill tone-good">${receiving ? '正在接收' : '接收已开启'}</span></div>`;
  const files = headingRow('发送文件', actionButton('pairDialog', '扫码配对')) +
    '<div class="qa-grid"><button type="button" class="qa" data-action="picker"><b>选择文件</b><small>支持多选文件</small></button>' +
    '<div class="card drop-card" id="dropCard"><b>拖到这里发送</b><small>从资源管理器拖入</small></div></div>';
  const clip = headingRow('剪贴板', actionButton('shortcuts', '快捷键')) +
    `<div class="qa-grid"><button type="button" class="qa" data-action="push"><b>发送剪贴板</b><small>${esc(s.clipboardKey || '发送当前剪贴板内容')}</small></button>${pullCard()}</div>`;
  const running = runningBatchGroups(s);
  let right = lanSendSection(s) + attentionSection(s);
  if (running.length) {
    right += headingRow('正在传输', actionButton('allRunning', '查看全部')) +
      `<div class="list">${running.slice(0, 2).map((b) => progressCard(b.tasks, { mini: true })).join('')}</div>`;
  }
  const received = newestRecordsFirst(records.filter((r) => r && !r.Sending)).slice(0, running.length ? 3 : 4);
  right += headingRow('最近收到', actionButton('allReceived', '全部记录'));
  right += received.length
    ? `<div class="list">${received.map((r) => recordCard(r, false)).join('')}</div>`
    : `<p class="empty">${historyDeferred && version < 0 ? '正在读取收件记录…' : '暂无收件'}</p>`;
  right += `<div class="card row">${actionButton('open', '打开接收目录')}<span class="path selectable"${attrText('title', s.dir)}>${esc(s.dir)}</span>${actionButton('changeDir', '更改')}</div>`;
  return `<div class="home"><div class="col">${brand}${connectionCard()}${files}${clip}</div><div class="col">${right}</div></div>`;
}

// ---------------------------------------------------------------------------
// Transfers page.

const selectedBatches = new Set();
const selectedItems = new Set();
const batchOrder = [];
let pendingStatus = '';
let pendingCounter = 0;

function clearSelections() {
  selectedBatches.clear();
  selectedItems.clear();
}

function batchRowKey(b) {
  const names = s.displayBatches && typeof s.displayBatches === 'object' ? s.displayBatches : {};
  const first = b.tasks[0];
  if (first && first.Sending && Object.prototype.hasOwnProperty.call(names, b.id) && names[b.id]) return 'display:' + names[b.id];
  return 'batch:' + b.id;
}

// The rows of tab 0: running batches, or the tasks of the batch in the item
// view (which closes once that batch has ended).
function transferRows() {
  if (detail) {
    const b = batchGroups(s.tasks).find((x) => x.id === detail && x.tasks.some((t) => t.State !== 'done'));
    if (b) return b.tasks.map((t) => ({ key: 'item:' + t.ID, tasks: [t] }));
    detail = '';
    selectedItems.clear();
  }
  return runningBatchGroups(s).map((b) => ({ key: batchRowKey(b), tasks: b.tasks }));
}

function waitingEntries() {
  const key = (w, word) => (w.DisplayID ? 'display:' + w.DisplayID : word + ':' + w.ID);
  const out = [];
  if (s.sendWait && typeof s.sendWait === 'object') out.push({ key: key(s.sendWait, 'wait'), kind: 'wait', w: s.sendWait });
  listOf(s.sendPreparations).forEach((w, i) => {
    if (w) out.push({ key: w.DisplayID ? 'display:' + w.DisplayID : 'prep:' + i, kind: 'prep', w });
  });
  for (const w of listOf(s.unsent)) if (w) out.push({ key: key(w, 'draft'), kind: 'draft', w });
  return out;
}

function expiryText(seconds) {
  const d = new Date(Number(seconds) * 1000);
  return isNaN(d.getTime()) ? '' : d.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
}

function waitingCard(e, checked) {
  const w = e.w;
  let reason, hint, badge, buttons = '';
  if (w.Phase) {
    [reason, hint, badge] = [w.Phase, '当前不可操作，请稍候', '准备中'];
  } else if (e.kind === 'draft') {
    [reason, hint, badge] = ['尚未发送', '仅本机保留 · ' + expiryText(w.Expires) + ' 到期', '未发送'];
    const job = attrText('data-job', w.ID) + ' class="small"';
    buttons = actionButton('discardDraft', '移除', job) + actionButton('resumeDraft', '重新核验', job);
  } else {
    [reason, hint, badge] = ['等待确认通道', '请在独立确认窗口中选择通道或取消发送', '等待中'];
  }
  const box = `<input type="checkbox" data-action="pick"${attrText('data-job', e.key)}${attrText('aria-label', w.Summary || '')}${checked ? ' checked' : ''}>`;
  return `<div class="card prog selcard"><div class="row">${box}${fileIconMarkup(w.Summary, true, '')}` +
    `<div class="grow"><div class="name">${esc(w.Summary)}</div><div class="sub">${esc(w.Target)} · ${esc(reason)}</div></div>` +
    `<span class="pill">${badge}</span>${buttons}</div><div class="bar"><i style="width:0%"></i></div><div class="sub">${esc(hint)}</div></div>`;
}

// Receive records of the LAN server, only when every field is well formed.
function shownReceiveRecords(snap) {
  const out = [];
  for (const r of listOf(snap.lanReceived)) {
    if (out.length === 20) break;
    if (!r || typeof r.Key !== 'string' || typeof r.Revision !== 'string') continue;
    if (!/^[0-9a-f]{12}$/.test(r.Key) || !/^[0-9a-f]{32}$/.test(r.Revision)) continue;
    if (!isCount(r.Total) || !isCount(r.Saved) || !isCount(r.Pending)) continue;
    if (!(r.Saved < r.Total) || !(r.Saved + r.Pending > 0) || r.Saved + r.Pending > r.Total) continue;
    if (typeof r.Cancelled !== 'boolean' || typeof r.Unconfirmed !== 'boolean') continue;
    out.push(r);
  }
  return out;
}

function visibleReceiveRecords() {
  const all = shownReceiveRecords(s);
  return receiveOpen ? all : all.slice(0, 3);
}

function receiveSection() {
  const all = shownReceiveRecords(s);
  if (!all.length) return '';
  let text = '近 7 天的未完成批次，请在发送设备核对。';
  if (all.some((r) => r.Total > r.Saved + r.Pending)) text += '无记录不代表对方未发送。';
  text += '移除记录不影响已收文件和续传。';
  const cards = visibleReceiveRecords().map((r) => {
    const badge = r.Unconfirmed ? '取消未确认' : r.Cancelled ? '已取消' : '接收未完成';
    const missing = r.Total - r.Saved - r.Pending;
    return `<div class="card row"><div class="grow"><div class="name">接收批次 · ${esc(r.Key)}</div>` +
      `<div class="sub">共 ${r.Total} 项 · 已保存 ${r.Saved} · 待确认 ${r.Pending}${missing > 0 ? ' · 无记录 ' + missing : ''}</div></div>` +
      `<span class="pill">${badge}</span>${actionButton('dismissReceived', '移除', attrText('data-record', r.Key) + attrText('data-revision', r.Revision) + ' class="small"')}</div>`;
  });
  const fold = all.length > 3 ? actionButton('foldReceived', receiveOpen ? '收起' : '查看全部 ' + all.length + ' 批', ' class="small"') : '';
  return headingRow('局域网接收记录', fold) + `<p class="sub">${text}</p><div class="list">${cards.join('')}</div>`;
}

function runningTab() {
  const rows = transferRows();
  const inItems = !!detail;
  const waits = inItems ? [] : waitingEntries();
  const sel = inItems ? selectedItems : selectedBatches;
  const selectable = new Set(rows.filter((r) => r.tasks.some((t) => t.State !== 'done')).map((r) => r.key));
  for (const w of waits) selectable.add(w.key);
  for (const k of [...sel]) if (!selectable.has(k)) sel.delete(k);
  const records0 = inItems ? '' : lanSendSection(s) + receiveSection();
  const attention = attentionSection(s);
  if (!selectable.size) {
    if (!records0 && !attention) return '<p class="empty">暂无正在传输的任务</p>';
    return attention + records0;
  }
  const rowKeys = new Set(rows.map((r) => r.key));
  let bar = inItems ? actionButton('backBatches', '返回批次') : '';
  bar += actionButton('selectAll', '全选');
  if (sel.size) bar += `<span>已选 ${sel.size} 项</span>` + actionButton('clearSelection', '清空选择');
  if (rows.length && (!sel.size || [...sel].some((k) => rowKeys.has(k)))) {
    bar += actionButton('pause', '暂停') + actionButton('resume', sel.size ? '继续' : '全部继续') +
      actionButton('cancelTransfers', '取消传输', ' class="danger"');
  }
  let cards = rows.map((r) => ({ key: r.key, html: progressCard(r.tasks, { key: r.key, checked: sel.has(r.key), itemView: inItems }) }))
    .concat(waits.map((w) => ({ key: w.key, html: waitingCard(w, sel.has(w.key)) })));
  if (!inItems) {
    // Keys that left go, so the order list stays as long as the cards.
    const present = new Set(cards.map((c) => c.key));
    for (let i = batchOrder.length - 1; i >= 0; i--) if (!present.has(batchOrder[i])) batchOrder.splice(i, 1);
    for (const c of cards) if (!batchOrder.includes(c.key)) batchOrder.push(c.key);
    cards = cards.sort((a, b) => batchOrder.indexOf(a.key) - batchOrder.indexOf(b.key));
  }
  return attention + `<div class="ctrl">${bar}</div><div class="list">${cards.map((c) => c.html).join('')}</div>` + records0;
}

// Badges per route and the records per local day, newest first.
function historyCards(recs, full) {
  const counts = new Map();
  for (const r of recs) counts.set(r.Route || '', (counts.get(r.Route || '') || 0) + 1);
  const order = Object.keys(ROUTES).filter((k) => counts.has(k)).concat([...counts.keys()].filter((k) => !ROUTES[k]));
  const badges = order.map((k) => routeBadgeMarkup(k).replace('</span>', ' ' + counts.get(k) + '</span>')).join('');
  const now = new Date();
  const today = recordTimeOf(now.toISOString()).day;
  const yesterday = recordTimeOf(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12).toISOString()).day;
  const days = [];
  for (const r of recs) {
    const day = recordTimeOf(r.At).day;
    if (!days.length || days[days.length - 1].day !== day) days.push({ day, at: r.At, recs: [] });
    days[days.length - 1].recs.push(r);
  }
  const body = days.map((d) => {
    const title = d.day === today ? '今天' : d.day === yesterday ? '昨天' : d.day ? recordTimeOf(d.at).date : '时间未知';
    return headingRow(title + ' · ' + d.recs.length + ' 条') + `<div class="list">${d.recs.map((r) => recordCard(r, full)).join('')}</div>`;
  }).join('');
  return `<div class="row">${badges}</div>${body}`;
}

function historyTab(sending) {
  const recs = newestRecordsFirst(records.filter((r) => r && !!r.Sending === sending));
  const head = sending ? '' : receiveSection();
  if (!recs.length) return head || `<p class="empty">暂无${TRANSFER_TABS[sending ? 1 : 2]}记录</p>`;
  return head + historyCards(recs, true);
}

function pendingTab() {
  let body;
  if (pendingList === null) body = `<p class="empty">${esc(pendingStatus || '请点击刷新查看已发出的暂存项目')}</p>`;
  else if (!pendingList.length) body = '<p class="empty">暂无待接收项</p>';
  else {
    const now = Date.now() / 1000;
    body = '<div class="list">' + pendingList.map((p) => {
      const expires = Number(p.expires) || 0;
      const when = expires > 0 ? expiryDateTime(expires) + ' 到期' : '等待对方接收';
      const tail = p.inFlight ? '<span class="pill">领取中</span>'
        : expires > 0 && expires <= now ? '<span class="pill">已过期</span>'
          : actionButton('revokePending', '撤回', attrText('data-job', p.id) + ' class="danger small"');
      return `<div class="card row"><div class="grow"><div class="name">${esc(p.name)}</div><div class="sub">${esc(when)}</div></div>${tail}</div>`;
    }).join('') + '</div>';
  }
  return headingRow('已发送 · 等待对方接收', actionButton('loadPending', '刷新')) + body;
}

function expiryDateTime(seconds) {
  return new Date(seconds * 1000).toLocaleString('zh-CN', { hour12: false });
}

function transfersMarkup() {
  if (noticeTarget) return noticeMarkup();
  const tabs = TRANSFER_TABS.map((name, i) =>
    `<button type="button" role="tab" data-action="tab" data-index="${i}" aria-selected="${i === tab}" tabindex="${i === tab ? 0 : -1}">${name}</button>`).join('');
  let body;
  if (tab === 0) body = runningTab();
  else if (tab === 3) body = pendingTab();
  else body = historyTab(tab === 1);
  return `<div class="tabs" role="tablist" aria-label="传输记录">${tabs}</div><div role="tabpanel">${body}</div>`;
}

async function loadPending() {
  const n = ++pendingCounter;
  pendingList = null;
  pendingStatus = '正在读取…';
  redrawPage();
  try {
    const answer = await call('pending');
    if (n !== pendingCounter) return;
    pendingList = listOf(answer);
    pendingStatus = '';
  } catch (e) {
    if (n !== pendingCounter) return;
    pendingStatus = errorText(e);
  }
  redrawPage();
}

function revokePending(id) {
  const n = pendingCounter;
  const item = listOf(pendingList).find((p) => p.id === id);
  if (!item) return;
  modal('撤回待接收文件？', `<p>${esc(item.name)}</p><p>将从服务器移除暂存文件，保留本机原件。</p>`, '撤回', async () => {
    if (n !== pendingCounter || !listOf(pendingList).some((p) => p.id === id)) throw new Error('列表已变化，请刷新');
    const m = ++pendingCounter;
    const answer = await call('revoke', { value: id });
    if (m !== pendingCounter) return;
    pendingList = listOf(answer);
    pendingStatus = '';
    redrawPage();
  }, true);
}

// The task ids the pause, resume and cancel buttons act on.
function controlTaskIds(resume) {
  const rows = transferRows();
  const sel = detail ? selectedItems : selectedBatches;
  const chosen = !sel.size && resume ? rows : rows.filter((r) => sel.has(r.key));
  return chosen.flatMap((r) => r.tasks.filter((t) => t.State !== 'done').map((t) => t.ID));
}

async function controlTransfers(state) {
  const ids = controlTaskIds(state === 'running');
  if (!ids.length) { toast('请先选择任务'); return; }
  const send = async () => { await call('control', { state, ids, whole: !detail }); };
  if (state !== 'cancelled') { await send(); poll(); return; }
  modal('取消选中的传输？', '<p>保留发送原件和已完成文件。</p>', '取消传输', send, true);
}

async function clearHistory() {
  const review = (await call('review')) || {};
  const count = Number(review.count) || 0, received = Number(review.received) || 0, failed = Number(review.failed) || 0;
  const pendingText = !!review.pending;
  if (!count && !received && !failed && !pendingText) { toast('暂无可清除的记录或失败任务'); return; }
  const parts = [], done = [];
  if (count) { parts.push(count + ' 条收发记录及关联的文字正文'); done.push(count + ' 条收发记录'); }
  else if (pendingText) { parts.push('待清理的文字正文'); done.push('待清理的文字正文'); }
  if (received) { parts.push(received + ' 条局域网接收记录'); done.push(received + ' 条局域网接收记录'); }
  if (failed) { parts.push(failed + ' 个失败任务，并放弃这些任务的重试机会'); done.push(failed + ' 个失败任务'); }
  let keep = '保留已接收文件、发送原件、进行中和暂停的任务、草稿、待核对的发送记录和待接收项。';
  if (received) keep += '移除局域网接收记录不影响该批次的回执和续传数据。';
  modal('清除全部历史记录？', `<p>将清除${esc(parts.join('、'))}。</p><p>${keep}</p>`, '确认清除', async () => {
    try {
      await call('clear', { token: String(review.token || '') });
    } catch (e) {
      closeModal();
      poll();
      toast(errorText(e));
      return;
    }
    toast('已清除 ' + done.join('、'));
  }, true);
}

// The view of one send notice: the first of its traces that still exists.
function noticeMarkup() {
  const t = noticeTarget || {};
  const missing = '<div class="card">找不到原发送记录，通知可能已失效或记录已删除</div>';
  if (!Number.isSafeInteger(t.Group) || t.Group !== s.sendGroup) return missing;
  const validId = (v) => typeof v === 'string' && v !== '' && v.trim() === v;
  const tasks = validId(t.Batch) ? listOf(s.tasks).filter((x) => x && x.Sending && x.Batch === t.Batch) : [];
  const taskSection = () => headingRow('发送任务') + '<div class="list">' + tasks.map((x) => {
    if (x.State === 'failed' || x.State === 'cancelled') {
      return `<div class="card"><div class="name">${esc(x.Name || '未命名文件')}</div><div class="warn-text">${esc(x.Note || (x.State === 'failed' ? '发送失败' : '已取消'))}</div></div>`;
    }
    return progressCard([x], { mini: true, notice: true });
  }).join('') + '</div>';
  if (tasks.some((x) => x.State === 'running' || x.State === 'paused')) return taskSection();
  const lan = validId(t.DeliveryID) && listOf(s.lanBatches).find((b) => b && b.ID === t.DeliveryID);
  if (lan) return headingRow('局域网发送记录') + lanSendCard(lan, false);
  if (tasks.some((x) => x.State === 'failed' || x.State === 'cancelled')) return taskSection();
  const w = s.sendWait;
  if (validId(t.WaitID) && w && w.ID === t.WaitID) {
    return headingRow('等待确认通道') + `<div class="card"><div class="name">${esc(w.Summary)}</div><div class="sub">${esc(w.Target)}</div></div>`;
  }
  const draft = validId(t.DraftID) && listOf(s.unsent).find((d) => d && d.ID === t.DraftID && !(Number(d.Expires) * 1000 <= Date.now()));
  if (draft) {
    return headingRow('未发送') + `<div class="card"><div class="name">${esc(draft.Summary)}</div><div class="sub">${esc(draft.Target)} · 仅本机保留</div></div>`;
  }
  const ids = Array.isArray(t.History) && t.History.length ? t.History : [t.Batch];
  if (!ids.every(validId)) return missing;
  const groups = ids.map((id) => newestRecordsFirst(records.filter((r) => r && r.Sending && r.Batch === id)));
  const found = groups.filter((g) => g.length).length;
  if (!found) return missing;
  let out = found < groups.length ? `<p class="status">有 ${groups.length - found} 批发送记录已不可用</p>` : '';
  groups.forEach((g, i) => {
    if (!g.length) return;
    out += headingRow('发送记录' + (ids.length > 1 ? ' · 第 ' + (i + 1) + ' 批' : '') + ' · ' + g.length + ' 项') + historyCards(g, true);
  });
  return out;
}

// ---------------------------------------------------------------------------
// Devices page and the device dialog.

function reasonText(snap) {
  if (!snap.server) return '未配置服务器，无法开启 P2P 和公网中转';
  if (snap.serverInvalid) return '服务器地址无效，请先修改地址再开启 P2P 或公网中转';
  if (snap.disconnect) return '已完全断开服务器，P2P 和公网中转已停用';
  if (!snap.online) return '服务器暂未连接，公网通道暂不可用，仍可编辑偏好';
  return '';
}

function syncText(snap, d) {
  if (d.conflict) return '通道设置有冲突';
  if (usableMask(snap, d) !== (Number(d.mask) || 0)) return '已保留原通道偏好';
  if (d.pending) return '本机已生效 · 对方连接后自动同步';
  if (!d.source) return '本机生效';
  if (d.source === snap.id) return '本机已生效 · 由本机修改';
  const from = findDeviceRow(snap, d.source);
  return '同步自 ' + (from ? displayName(from) : '设备') + ' · ' + String(d.source).slice(-6);
}

// The settings pages call it with the device alone.
function channelSummary(d, snap = s) {
  const usable = usableMask(snap, d);
  const mask = Number(d.mask) || 0;
  const pub = publicUsable(snap);
  const parts = [channelMaskName(usable) || '暂无可用通道'];
  if (d.conflict) parts.push('通道设置有冲突');
  if (!pub && (mask & 6)) parts.push(reasonText(snap));
  else if ((usable & 6) && !snap.online) parts.push('公网暂不可用');
  if ((pub || !(mask & 6)) && !d.conflict) parts.push(syncText(snap, d));
  return parts.filter(Boolean).join(' · ');
}

function deviceRowMarkup(d) {
  const all = listOf(s.devices);
  const tone = d.hidden ? 'dot-grey' : d.lan ? 'dot-green' : 'dot-blue';
  const label = (d.number ? d.number + ' · ' : '') + displayName(d) + ' · ' + idHint(d.id, all);
  let badges = '';
  if (s.target && s.target === d.id) badges += '<span class="pill">默认发送</span>';
  if (s.pullSource && s.pullSource === d.id) badges += '<span class="pill">默认拉取</span>';
  const summary = d.hidden ? '已隐藏' : channelSummary(d, s);
  const near = d.lan || d.online;
  return `<div class="card row dev"><button type="button" class="dev-main" data-action="openDevice"${attrText('data-job', d.id)}>` +
    `${deviceIconMarkup(d, tone)}<span class="grow"><span class="name">${esc(label)}</span> ${badges}` +
    `<span class="sub${d.conflict ? ' warn-text' : ''}" style="display:block">${esc(summary)}</span>` +
    (near ? '' : `<span class="sub" style="display:block">${esc(d.presence || '离线 · 时间未知')}</span>`) +
    `</span><span class="pill">${esc(near ? d.presence : '离线')}</span></button>` +
    `${actionButton('deviceMenu', '⋯', attrText('data-job', d.id) + ' aria-label="更多操作" title="更多操作" class="small"')}</div>`;
}

function candidateRow(d, action, label) {
  return `<div class="card row"><div class="grow"><div class="name">${esc(d.name)} · ${esc(d.platform || '设备')} · ${esc(d.id)}</div>` +
    `<div class="sub">${esc(d.presence || '离线 · 时间未知')}</div></div>${actionButton(action, label, attrText('data-job', d.id) + ' class="small"')}</div>`;
}

function devicesMarkup() {
  const all = listOf(s.devices).filter(Boolean);
  const shown = all.filter((d) => !d.hidden);
  const hidden = all.filter((d) => d.hidden);
  let out = headingRow('本机') + `<div class="card"><div class="name">${esc(s.name)}</div>` +
    `<div class="sub selectable">${esc(s.id)}</div><div class="sub">${esc(serverState(s))}</div></div>`;
  out += headingRow('已添加设备', actionButton('targetDialog', '默认发送目标'));
  out += shown.length ? `<div class="list">${shown.map(deviceRowMarkup).join('')}</div>`
    : '<p class="empty">请用手机扫码配对，或从其他设备中添加</p>';
  const others = listOf(s.otherDevices).filter(Boolean);
  if (others.length) out += headingRow('其他设备') + `<div class="list">${others.map((d) => candidateRow(d, 'addDevice', '添加')).join('')}</div>`;
  if (hidden.length) out += headingRow('已隐藏') + `<div class="list">${hidden.map(deviceRowMarkup).join('')}</div>`;
  if (s.canRepair) {
    out += headingRow('已移除的设备', actionButton('repairDialog', '重新配对')) +
      `<div class="list">${listOf(s.removedDevices).filter(Boolean).map((d) => candidateRow(d, 'restoreDevice', '恢复')).join('')}</div>`;
  }
  return out;
}

// Adding a candidate or restoring a removed device; from the pairing dialog
// the device must also be the one that was shown there.
function openAddDevice(id, restore, fromPairing) {
  const key = restore ? 'removedDevices' : 'otherDevices';
  const seen = listOf(s[key]).find((d) => d && d.id === id);
  if (!seen) throw new Error('设备列表已变化，请重新选择');
  const text = '仅在本机显示，离线时仍保留在设备列表。' + (restore ? '不会恢复旧备注和默认设置。' : '');
  modal(restore ? '恢复设备' : '添加设备', deviceInfoLine(seen) + `<p>${text}</p>`, restore ? '恢复' : '添加', async () => {
    const d = listOf(s[key]).find((x) => x && x.id === id);
    if (!d || (fromPairing && (d.group !== seen.group || d.peerVersion !== seen.peerVersion))) throw new Error('设备列表已变化，请重新选择');
    await call(restore ? 'restoreDevice' : 'addDevice', deviceRef(d));
  });
}

async function openRepair() {
  const group = s.sendGroup;
  const startPage = page;
  const found = listOf(await call('findRemoved', { version: group || 0 })).filter(Boolean);
  if (dialogOpen() || page !== startPage || s.sendGroup !== group) return;
  const options = found.map((d, i) => `<option value="${i}">${esc(d.name)} · ${esc(d.platform || '设备')} · ${esc(d.id)}</option>`).join('');
  modal('重新配对', '<p>选择同一局域网中要重新添加的设备。设备将排到末尾，不恢复旧备注或默认目标。</p>' +
    `<label>设备<select id="repairChoice"><option value="">请选择设备</option>${options}</select></label>`, '重新配对', async () => {
    const choice = $('repairChoice').value;
    const d = choice === '' ? null : found[Number(choice)];
    if (!d) throw new Error('请选择要重新添加的设备');
    await call('repairDevice', { version: group || 0, id: d.id, peerVersion: d.peerVersion || 0, value: d.fingerprint || '' });
  });
}

function openDeviceMenu(id) {
  const d = findDeviceRow(s, id);
  if (!d) return;
  modal(displayName(d), deviceInfoLine(d) + '<div class="row">' +
    `<button type="button" id="menuHide">${d.hidden ? '恢复显示' : '隐藏'}</button>` +
    '<button type="button" class="danger" id="menuRemove">移除设备</button></div>');
  $('menuHide').onclick = () => (d.hidden ? openRestoreHidden(d) : openHide(d));
  $('menuRemove').onclick = () => openRemove(d);
}

function openHide(d) {
  modal('隐藏此设备？', '<p>隐藏后无法向此设备发送。隐藏默认目标后，下次发送需重新选设备。可在设备页恢复显示。</p>', '隐藏',
    () => call('hide', Object.assign(deviceRef(d), { flag: true })), true);
}

function openRemove(d) {
  modal('移除设备？', deviceInfoLine(d) +
    '<p>仅移除本机记录，清除备注和默认身份，后续设备编号将自动补位。不退出设备组，不删除已收文件。</p>' +
    '<p>设备再次上线也不会自动恢复。可在「已移除的设备」中恢复，或在同一局域网重新配对。</p>', '移除设备',
  () => call('removeDevice', deviceRef(d)), true);
}

function openRestoreHidden(d) {
  modal('恢复显示此设备？', deviceInfoLine(d) + '<div class="row"><button type="button" class="danger" id="hiddenRemove">移除设备</button></div>',
    '恢复显示', () => call('hide', Object.assign(deviceRef(d), { flag: false })));
  $('hiddenRemove').onclick = () => openRemove(d);
}

// The device dialog keeps the snapshot and row it was opened with; every
// poll re-checks them and freezes the dialog once they no longer hold.
const DIALOG_KEYS = ['group', 'peerVersion', 'routeRevision', 'mask', 'conflict', 'hidden', 'alias', 'address', 'keep'];
let deviceDialog = null;

function selectableMask(mask) {
  return mask >= 1 && mask <= 7 && (publicUsable(s) || mask === 1);
}

function deviceDialogStale(dd) {
  const d = findDeviceRow(s, dd.dev.id);
  if (!d) return true;
  if ((s.server || '') !== (dd.snap.server || '') || !!s.disconnect !== !!dd.snap.disconnect) return true;
  return DIALOG_KEYS.some((k) => JSON.stringify(d[k]) !== JSON.stringify(dd.dev[k]));
}

function openDeviceDialog(id) {
  const d = findDeviceRow(s, id);
  if (!d) return;
  if (d.hidden) { openRestoreHidden(d); return; }
  const snap = s;
  const usable = usableMask(snap, d);
  const pub = publicUsable(snap);
  let pullRow = '';
  if (d.id !== snap.id) {
    const block = pullBlock(d);
    const isSource = snap.pullSource === d.id;
    pullRow = '<div class="card"><div class="row">' +
      `<button type="button" id="devPull"${block ? ' disabled' : ''}>拉取剪贴板</button>` +
      `<button type="button" id="devPullSource"${block && !isSource ? ' disabled' : ''}>${isSource ? '取消默认拉取来源' : '设为默认拉取来源'}</button></div>` +
      `<p class="sub">${esc(block || '仅使用已保存的通道设置，可能替换本机剪贴板')}</p>` +
      (publicPullPossible(snap, d) ? '<label class="check"><input type="checkbox" id="devPullPublic"> 本次允许通过公网获取</label>' : '') + '</div>';
  }
  let conflict = '';
  if (d.conflict) {
    conflict = `<p>本机偏好为${esc(channelMaskName(Number(d.mask) || 0))}，对方偏好为${esc(channelMaskName(Number(d.conflict) || 0))}。请选择一方或修改通道后同步。仅保存资料会保留冲突。</p>` +
      '<div class="row"><button type="button" id="presetOwn">采用本机设置</button><button type="button" id="presetOther">采用对方设置</button></div>';
  }
  const hints = ['两台设备在同一局域网时直接传输，无需中转服务器', '由服务器协助建立直连', '支持离线暂存。默认不使用 HTTP 代理，VPN 或 TUN 仍可能接管连接。'];
  const switches = DEVICE_CHANNELS.map(([bit, name], i) =>
    `<div class="switch-row"><button type="button" role="switch" data-switch="${bit}" aria-checked="${!!(usable & bit)}" aria-label="${name}"${bit !== 1 && !pub ? ' disabled' : ''}></button>` +
    `<div><b>${name}</b><div class="sub">${hints[i]}</div></div></div>`).join('');
  let fix = '';
  if (!pub) {
    const label = snap.serverInvalid ? '修改服务器地址' : snap.server ? '连接设置' : '配置服务器';
    fix = `<button type="button" id="devNetwork">${label}</button>` +
      (usable !== (Number(d.mask) || 0) ? '<button type="button" id="presetLan">改为仅局域网</button>' : '');
  }
  const body = deviceInfoLine(d) + pullRow + '<p class="sub">保存后本机立即生效，已开始的批次继续使用原通道。</p>' +
    `<h3>双向传输通道</h3><p class="sub">${esc(syncText(snap, d))}</p>${conflict}${switches}` +
    `<p class="status" id="devStatus"></p><div class="row">${fix}</div>` +
    `<label>对方的虚拟局域网 IP 和端口（可选）<input type="text" id="devAddress" placeholder="10.0.0.2:18443"${attrText('value', d.address || '')}></label>` +
    `<label>本机备注<input type="text" id="devAlias" maxlength="48" placeholder="留空跟随设备名称"${attrText('value', d.alias || '')}></label>` +
    '<p class="sub">设备离线时仍保留在列表中。</p><div class="row">' +
    '<button type="button" id="devHide">隐藏此设备</button>' +
    `<button type="button" id="devDefault">${snap.target === d.id ? '取消默认目标' : '设为默认目标'}</button>` +
    '<button type="button" class="danger" id="devRemove">移除设备</button></div>';
  modal(displayName(d), body, '保存本机资料', saveDeviceDialog);
  const dd = { token: modalToken, snap, dev: d, selection: usable, opening: usable, preset: false };
  deviceDialog = dd;
  const live = (fn) => () => { if (modalToken === dd.token) fn(); };
  for (const sw of $('modalBody').querySelectorAll('[role="switch"]')) {
    sw.onclick = live(() => {
      if (deviceDialogStale(dd)) return;
      dd.selection ^= Number(sw.dataset.switch);
      drawDeviceDialog();
    });
  }
  const preset = (id0, mask) => {
    const el = $(id0);
    if (!el) return;
    el.disabled = !selectableMask(mask);
    el.onclick = live(() => {
      if (deviceDialogStale(dd) || !selectableMask(mask)) return;
      dd.selection = mask;
      dd.preset = true;
      drawDeviceDialog();
    });
  };
  preset('presetOwn', Number(d.mask) || 0);
  preset('presetOther', Number(d.conflict) || 0);
  preset('presetLan', 1);
  const guarded = (fn) => live(() => { Promise.resolve().then(fn).catch(report); });
  if ($('devNetwork')) $('devNetwork').onclick = live(() => { closeModal(); openSettingsPart('network'); });
  $('devHide').onclick = live(() => openHide(d));
  $('devRemove').onclick = live(() => openRemove(d));
  $('devDefault').onclick = guarded(() => setDefaultFromDialog(dd));
  if ($('devPull')) {
    $('devPull').onclick = guarded(() => {
      const pub0 = $('devPullPublic') ? $('devPullPublic').checked : false;
      closeModal();
      return pub0 ? readPull(d, snap, 'device', true, 0) : useSource(d, 'device', false, 0);
    });
    $('devPullSource').onclick = guarded(async () => {
      await call('defaultPull', Object.assign(deviceRef(d), { flag: snap.pullSource !== d.id, value: s.pullSource || '' }));
      poll();
    });
  }
  drawDeviceDialog();
}

function drawDeviceDialog() {
  const dd = deviceDialog;
  if (!dd || modalToken !== dd.token || !dialogOpen()) return;
  const stale = deviceDialogStale(dd);
  for (const sw of $('modalBody').querySelectorAll('[role="switch"]')) {
    sw.setAttribute('aria-checked', String(!!(dd.selection & Number(sw.dataset.switch))));
  }
  const confirm = $('modalButtons').lastElementChild;
  if (confirm) confirm.textContent = dd.preset || dd.selection !== dd.opening ? '保存并同步通道' : '保存本机资料';
  const d = findDeviceRow(s, dd.dev.id) || dd.dev;
  let status;
  if (stale) status = '设备、服务器或通道已变化，请关闭后重新打开。';
  else {
    const usable = usableMask(s, d);
    const parts = [reasonText(s)];
    if (usable !== (Number(d.mask) || 0)) parts.push('已保留偏好「' + channelMaskName(Number(d.mask) || 0) + '」，恢复连接后生效');
    status = parts.filter(Boolean).join('。');
  }
  $('devStatus').textContent = status;
  if (stale) {
    for (const el of $('modalBody').querySelectorAll('button, input, select')) el.disabled = true;
    if (confirm) confirm.disabled = true;
  }
}

// Called by every poll while a dialog is open.
function refreshDeviceDialog() { drawDeviceDialog(); }

async function saveDeviceDialog() {
  const dd = deviceDialog;
  if (!dd || deviceDialogStale(dd)) throw new Error('设备或通道状态已变化，请关闭后重新打开。');
  const changed = dd.preset || dd.selection !== dd.opening;
  if (changed) {
    if (!dd.selection) throw new Error('请至少保留一个通道');
    if (!selectableMask(dd.selection)) throw new Error(reasonText(s) || '无效通道');
  }
  const d = dd.dev;
  const answer = await call('device', Object.assign(deviceRef(d), {
    state: changed ? 'sync' : 'local', mask: changed ? dd.selection : 0, value: d.routeRevision || '',
    alias: $('devAlias').value.trim(), address: $('devAddress').value.trim(), flag: !!d.keep,
  }));
  toast(typeof answer === 'string' && answer ? answer : changed ? '已保存通道设置，当前批次沿用原通道' : '本机资料已保存，通道设置未变');
}

async function setDefaultFromDialog(dd) {
  const d = findDeviceRow(s, dd.dev.id);
  if (!d || d.group !== dd.dev.group || d.peerVersion !== dd.dev.peerVersion || (s.target || '') !== (dd.snap.target || '')) {
    throw new Error('设备已变化，请关闭后重新选择');
  }
  const clearing = s.target === d.id;
  const fields = clearing ? { id: '', version: d.group || 0 } : deviceRef(d);
  await call('default', Object.assign(fields, { state: 'check', value: s.target || '' }));
  closeModal();
  poll();
}

// ---------------------------------------------------------------------------
// Pairing, target and phone pull dialogs.

let phoneRequest = 0;
let lastPullTicket = 0;
let pullAsking = false;

// The editors of the settings script that the home page and the dialogs
// lead to; without them the settings page opens.
function openSettingsPart(name) {
  if (typeof settingsOpen === 'function') settingsOpen(name);
  else show(3);
}

async function openPairing() {
  const group = s.sendGroup;
  const info = (await call('pairInfo', { version: group || 0 })) || {};
  if (s.sendGroup !== group) throw new Error('设备组已变化，请重新打开配对码');
  const uri = String(info.uri || '');
  let params = new URLSearchParams();
  try { params = new URL(uri).searchParams; } catch (e) { /* no parameters to show */ }
  const lan = params.get('lan') || '', url = params.get('url') || '', fp = params.get('fp') || '';
  const png = typeof info.png === 'string' && /^[A-Za-z0-9+/]+={0,2}$/.test(info.png) ? info.png : '';
  const removed = listOf(s.removedDevices).filter(Boolean);
  let restore = '';
  if (removed.length) {
    restore = '<details><summary>扫码后恢复已移除的手机</summary><p class="sub">请核对手机上的完整设备 ID，选择刚扫码的手机。</p>' +
      '<label>已移除的设备<select id="pairRestoreChoice"><option value="">请选择</option>' +
      removed.map((d, i) => `<option value="${i}">${esc(d.name)} · ${esc(d.platform || '设备')} · ${esc(d.id)}</option>`).join('') +
      '</select></label><button type="button" id="pairRestore">恢复显示</button></details>';
  }
  const body = '<p class="sub">二维码和配对链接包含共享密钥，请勿分享。</p>' +
    (!lan && !url ? '<p class="warn-text">未检测到局域网 IP，请连接局域网或配置服务器。</p>' : '') +
    (png ? `<img class="qr" alt="配对二维码" src="data:image/png;base64,${png}">` : '') +
    '<div class="row"><button type="button" id="pairCopy">复制配对链接</button><button type="button" id="pairNetwork">服务器与密钥</button></div>' +
    restore +
    `<details><summary>查看配对信息</summary><p class="selectable">${esc(s.name)} · ${esc(s.id)}</p>` +
    `<p class="selectable">服务器　${esc(url || '纯局域网')}</p><p class="selectable">局域网　${esc(lan || '未检测到地址')}</p>` +
    `<p class="selectable">TLS 指纹　${esc(fp)}</p></details>`;
  modal('用手机 Murvane 扫码配对', body);
  const token = modalToken;
  $('pairCopy').onclick = () => copyText(uri).then(() => {
    if (modalToken === token) $('pairCopy').textContent = '已复制';
  }).catch(report);
  $('pairNetwork').onclick = () => { closeModal(); openSettingsPart('network'); };
  if ($('pairRestore')) {
    $('pairRestore').onclick = () => {
      const i = $('pairRestoreChoice').value;
      const d = i === '' ? null : removed[Number(i)];
      if (!d) { report('请选择刚扫码的手机'); return; }
      try { openAddDevice(d.id, true, true); } catch (e) { report(e); }
    };
  }
}

// The clipboard interface first, else a hidden read-only field and the
// document's copy command; the focus goes back where it was.
async function copyText(text) {
  const back = document.activeElement;
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (e) { /* fall back to the copy command */ }
  const field = document.createElement('input');
  field.type = 'text';
  field.readOnly = true;
  field.value = text;
  field.className = 'copy-field';
  field.setAttribute('aria-hidden', 'true');
  field.tabIndex = -1;
  document.body.append(field);
  field.select();
  let copied = false;
  try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
  field.remove();
  if (back && typeof back.focus === 'function') back.focus();
  if (!copied) throw new Error('复制失败，请使用二维码配对');
}

function radioList(name, entries, chosen) {
  return '<div class="list" role="radiogroup">' + entries.map((e) =>
    `<label class="check"><input type="radio" name="${name}"${attrText('value', e.id)}${e.id === chosen ? ' checked' : ''}${e.disabled ? ' disabled' : ''}> ${esc(e.text)}</label>`).join('') + '</div>';
}

function chosenRadio(name) {
  const el = $('modalBody').querySelector(`input[name="${name}"]:checked`);
  return el ? el.value : null;
}

function openTargetDialog() {
  const snap = s;
  const vis = visibleDeviceList(snap);
  const entries = [{ id: '', text: '多台设备时询问' }];
  if (snap.target && !vis.some((d) => d.id === snap.target)) entries.push({ id: snap.target, text: '未发现 · ' + String(snap.target).slice(-6) });
  for (const d of vis) entries.push({ id: d.id, text: displayName(d) + ' · ' + idHint(d.id, listOf(snap.devices)) + ' · ' + (d.presence || '离线') });
  modal('默认发送目标', radioList('target', entries, snap.target || '') +
    '<p class="sub">仅一台设备时直接发送；多台设备未设默认时，每次发送前选择。默认设备离线且有其他在线设备时，可临时改选。</p>', '确定', async () => {
    const id = chosenRadio('target') || '';
    const d = vis.find((x) => x.id === id);
    await call('default', { id, version: snap.sendGroup || 0, peerVersion: (d && d.peerVersion) || 0, state: 'check', value: snap.target || '' });
  });
}

// Pulling.
function pullCandidates(snap) { return visibleDeviceList(snap).filter((d) => d.id !== snap.id); }

function defaultPullSource(snap) {
  const c = pullCandidates(snap);
  if (snap.pullSource) return c.find((d) => d.id === snap.pullSource) || null;
  return c.length === 1 ? c[0] : null;
}

function pullBlock(d) {
  const platform = String(d.platform || '').toLowerCase();
  const mask = Number(d.mask) || 0;
  if (d.pullUnsupported === true) return '当前版本不支持拉取，请升级对方的 Murvane';
  if (!platform) return '平台未知，请重新探测';
  if (!['android', 'windows', 'macos'].includes(platform)) return '拉取能力未知，请重新探测';
  if (d.conflict) return '请先解决通道设置冲突';
  if (d.pullReason) return String(d.pullReason);
  if (!(mask & 1) && !(platform === 'android' && (mask & 4))) return '请先启用局域网直连';
  return '';
}

function publicPullPossible(snap, d) {
  return String(d.platform || '').toLowerCase() === 'android' && !!d.online && !!((Number(d.mask) || 0) & 4) &&
    !!snap.online && publicUsable(snap) && !pullBlock(d);
}

function openPullSourceDialog() {
  const snap = s;
  const entries = [{ id: '', text: '多台设备时询问' }].concat(pullCandidates(snap).map((d) => {
    const block = pullBlock(d);
    return { id: d.id, text: displayName(d) + (block ? ' · ' + block : ''), disabled: !!block };
  }));
  modal('默认拉取来源', radioList('pullSource', entries, snap.pullSource || '') +
    '<p class="sub">只有一台设备时自动选择。此设置不会更改默认发送目标或立即读取剪贴板。</p>', '确定', async () => {
    const id = chosenRadio('pullSource') || '';
    if (id === (snap.pullSource || '')) return;
    const source = id || snap.pullSource;
    const d = pullCandidates(s).find((x) => x.id === source);
    if ((s.pullSource || '') !== (snap.pullSource || '') || !d || (id && pullBlock(d))) throw new Error('来源设备已变化，请重新选择');
    await call('defaultPull', Object.assign(deviceRef(d), { flag: !!id, value: snap.pullSource || '' }));
  });
}

function takeTicket(answer) {
  const n = Number(answer);
  if (!Number.isSafeInteger(n) || n <= lastPullTicket) return false;
  lastPullTicket = n;
  phoneRequest = n;
  redrawPage();
  return true;
}

function pullRunningGuard() {
  if (phoneRequest || pullAsking) throw new Error('正在拉取剪贴板，请稍候或取消本次拉取');
}

async function askTicket(fields) {
  pullRunningGuard();
  pullAsking = true;
  try {
    return takeTicket(await call('pullPhone', fields));
  } finally {
    pullAsking = false;
  }
}

async function startPull(manual) {
  const candidates = pullCandidates(s);
  if (!candidates.length) {
    modal('拉取剪贴板', '<p>未发现其他设备，请配对或重新探测。</p>');
    return;
  }
  pullRunningGuard();
  const source = defaultPullSource(s);
  if (source && !manual) {
    await useSource(source, s.pullSource ? 'default' : 'sole', false, 0);
    return;
  }
  await askTicket({
    state: manual || s.pullSource ? 'pick' : 'multi', version: s.phoneGroup || 0,
    listVersion: s.listVersion || 0, value: serverValue(s),
  });
}

function sourceHeader(d) {
  const hint = idHint(d.id, listOf(s.devices));
  return `<div class="row">${deviceIconMarkup(d)}<div><div class="name">${esc(displayName(d))}</div>` +
    `<div class="sub">Android · ${hint.length < String(d.id).length ? '…' : ''}${esc(hint)}</div></div></div>`;
}

async function useSource(d, word, relayOnly, choiceTicket) {
  const snap = s;
  const possible = publicPullPossible(snap, d);
  if (relayOnly) {
    if (!possible) { toast('在线中转不可用，本次未拉取'); return; }
    modal('本次通过公网获取？', sourceHeader(d) +
      '<p>本次通过在线中转读取手机剪贴板，仅本次有效，不会保存为通道设置。手机上需要确认本次读取。</p>',
    '允许本次在线中转', () => readPull(d, snap, word, true, choiceTicket));
    return;
  }
  const block = pullBlock(d);
  if (block) { toast(block); return; }
  if ((word === 'chosen' || !((Number(d.mask) || 0) & 1)) && possible) {
    modal('拉取剪贴板', sourceHeader(d) + '<p>读取前手机上需要确认本次请求。</p>' +
      '<label class="check"><input type="checkbox" id="pullPublic"> 本次允许通过公网获取</label>' +
      '<p class="sub">仅局域网不可用时使用在线中转，不会暂存</p>', '拉取',
    () => readPull(d, snap, word, $('pullPublic').checked, choiceTicket));
    return;
  }
  await readPull(d, snap, word, false, choiceTicket);
}

async function readPull(d0, snap0, word, pub, choiceTicket) {
  const d = visibleDeviceList(s).find((x) => x.id === d0.id);
  const same = d && ['group', 'peerVersion', 'platform', 'mask'].every((k) => d[k] === d0[k]) && s.id === snap0.id &&
    (s.server || '') === (snap0.server || '') && !!s.disconnect === !!snap0.disconnect && (!pub || publicPullPossible(s, d));
  if (!same) throw new Error('来源设备或连接已变化，请重新选择');
  const block = pullBlock(d);
  if (block) throw new Error(block);
  if (!((Number(d.mask) || 0) & 1) && !pub) {
    throw new Error(publicPullPossible(s, d) ? '请确认通过公网获取，或先启用局域网直连' : '请先启用局域网直连');
  }
  const fresh = await askTicket(Object.assign(deviceRef(d), {
    state: word, value: serverValue(s), listVersion: word === 'chosen' ? choiceTicket : s.listVersion || 0, flag: !!pub,
  }));
  if (fresh) toast('正在从 ' + displayName(d) + ' 拉取剪贴板');
}

// Poll step: the running request ends with a message or a source the
// tray's picker chose.
function pullAnswer(snap, requestPending, stateChanged) {
  const pp = snap.phonePull;
  if (!phoneRequest || !pp || typeof pp !== 'object' || Number(pp.ID) !== phoneRequest) return;
  if (!pp.Message && !pp.Choice) return;
  const ticket = phoneRequest;
  phoneRequest = 0;
  if (pp.Choice) {
    if (requestPending || stateChanged) toast('已取消本次选择，请重新拉取');
    else takeChoice(pp.Choice, ticket);
  } else if (!pp.Silent) toast(pp.Message);
  redrawPage();
}

function takeChoice(c, ticket) {
  const d = pullCandidates(s).find((x) => x.id === c.ID);
  const cap = s.server ? 7 : 1;
  const same = d && !dialogOpen() && d.group === c.Group && d.peerVersion === c.PeerVersion && d.platform === c.Platform &&
    (s.server || '') === (c.Server || '') && !!s.disconnect === !!c.Disconnect && ((Number(d.mask) || 0) & cap) === c.Mask;
  if (!same) { toast('来源设备或连接已变化，请重新选择'); return; }
  useSource(d, 'chosen', !!c.RelayOnly, ticket).catch(report);
}

async function cancelPull() {
  if (!phoneRequest) return;
  await call('cancelPhone', { version: phoneRequest });
  poll();
}

// ---------------------------------------------------------------------------
// What each action attribute does. Handlers get the element's job (or
// record key), its failure (or revision) and the element itself.

function resolveTask(state) {
  return async (id, failure) => {
    if (!listOf(s.tasks).some((t) => t && t.ID === id && t.FailureID === failure && t.State === 'failed')) {
      throw new Error('任务状态已变化，请刷新后再试');
    }
    await call('resolve', { id, state, value: failure });
    poll();
  };
}

function pollAfter(action, text) {
  return async (id) => {
    await call(action, { id });
    if (text) toast(text);
    poll();
  };
}

function toastAfter(action, text) {
  return async (id) => {
    await call(action, { id });
    toast(text);
  };
}

const handlers = {
  allTransfers: () => show(1),
  allRunning: () => show(1, 0),
  allReceived: () => show(1, 2),
  clearHistory,
  refreshDevices: async () => {
    if (probing) return;
    probing = true;
    redrawPage();
    toast('正在刷新设备');
    try {
      const r = (await call('refresh', { id: s.target || '' })) || {};
      toast('可见 ' + r.visible + ' 台 · 在线 ' + r.online + ' 台');
    } finally {
      probing = false;
      redrawPage();
    }
    poll();
  },
  pairDialog: () => openPairing(),
  targetDialog: () => openTargetDialog(),
  pullSourceDialog: () => openPullSourceDialog(),
  openDevice: (id) => openDeviceDialog(id),
  deviceMenu: (id) => openDeviceMenu(id),
  addDevice: (id) => openAddDevice(id, false, false),
  restoreDevice: (id) => openAddDevice(id, true, false),
  repairDialog: () => openRepair(),
  picker: () => call('picker', sendSelection(s)),
  push: () => call('push', sendSelection(s)),
  // Not awaited, so that a second press meets the running-pull guard.
  pull: () => { startPull(false).catch(report); },
  pullPick: () => { startPull(true).catch(report); },
  cancelPull: () => cancelPull(),
  shortcuts: () => openSettingsPart('shortcuts'),
  changeDir: () => openSettingsPart('directory'),
  open: () => call('open', { id: s.target || '' }),
  removeLAN: (id) => {
    modal('移除局域网记录？', '<p>移除后无法在本机继续或核对这批任务。不删除原件和已收文件。</p>', '移除',
      () => call('removeLAN', { id }), true);
  },
  checkLAN: toastAfter('checkLAN', '正在核对，不会重发文件'),
  resumeLAN: toastAfter('resumeLAN', '正在核对原设备和文件，待确认项不会重发'),
  continueLAN: toastAfter('continueLAN', '正在核对原设备和文件，待确认项不会重发'),
  discardDraft: (id) => {
    modal('移除未发送任务？', '<p>清除本机待发副本，不删除原文件。</p>', '移除', () => call('discardDraft', { id }), true);
  },
  resumeDraft: pollAfter('resumeDraft', '正在核对原任务和原设备'),
  copyHistoryText: toastAfter('copyHistoryText', '已复制全文'),
  removeHistoryText: pollAfter('removeHistoryText'),
  dismissTask: resolveTask('dismiss'),
  retryTask: resolveTask('retry'),
  dismissReceived: async (key, revision) => {
    const shown = page === 1 && (tab === 0 || tab === 2) && !detail && !noticeTarget &&
      visibleReceiveRecords().some((r) => r.Key === key && r.Revision === revision);
    if (!shown) throw new Error('接收记录已变化，请刷新后再试');
    await call('dismissReceived', { id: key, value: revision });
    toast('已移除接收记录');
    poll();
  },
  foldReceived: () => { receiveOpen = !receiveOpen; redrawPage(); },
  tab: (job, failure, el) => {
    tab = Number(el.dataset.index);
    if (tab === 1 || tab === 2) lastTab = tab;
    if (tab === 3) {
      pendingList = null;
      pendingStatus = '';
      pendingCounter++;
    }
    redrawPage();
  },
  pick: (key, failure, el) => {
    const sel = detail ? selectedItems : selectedBatches;
    if (el.checked) sel.add(key); else sel.delete(key);
    redrawPage();
  },
  selectAll: () => {
    const sel = detail ? selectedItems : selectedBatches;
    for (const box of $('body').querySelectorAll('input[data-action="pick"]:not(:disabled)')) sel.add(box.dataset.job);
    redrawPage();
  },
  clearSelection: () => { (detail ? selectedItems : selectedBatches).clear(); redrawPage(); },
  detail: (batch) => { detail = batch; selectedItems.clear(); redrawPage(); },
  backBatches: () => { detail = ''; redrawPage(); },
  pause: () => controlTransfers('paused'),
  resume: () => controlTransfers('running'),
  cancelTransfers: () => controlTransfers('cancelled'),
  loadPending: () => loadPending(),
  revokePending: (id) => revokePending(id),
};


// Clicks: the element's action runs once at a time, marked busy meanwhile.
// In the notice view only the way back works; the card around a check box
// toggles it when the click lands on no control of its own.
document.addEventListener('click', async (ev) => {
  const nav = ev.target.closest('[data-page]');
  if (nav) { closeModal(); show(Number(nav.dataset.page)); return; }
  const el = ev.target.closest('[data-action]');
  if (!el) {
    const card = ev.target.closest('.selcard');
    if (card && !ev.target.closest('button, input, label, select, textarea, a')) {
      const box = card.querySelector('input[type="checkbox"]');
      if (box && !box.disabled) box.click();
    }
    return;
  }
  if (el.disabled || el.classList.contains('busy') || el.onclick) return;
  const action = el.dataset.action;
  if (neverSent(action)) return;
  if (page === 1 && noticeTarget && action !== 'allTransfers' && $('body').contains(el)) return;
  const run = handlers[action];
  if (!run) return;
  el.classList.add('busy');
  try {
    await run(el.dataset.job || el.dataset.record, el.dataset.failure || el.dataset.revision, el);
  } catch (e) {
    report(e);
  } finally {
    el.classList.remove('busy');
  }
});

$('modalClose').onclick = closeModal;
$('menu').onclick = () => {
  const side = $('side');
  const narrow = window.innerWidth <= 720;
  sideToggled = !sideToggled;
  side.classList.toggle(narrow ? 'expanded' : 'collapsed', sideToggled);
  const collapsed = side.classList.contains('collapsed') || (narrow && !side.classList.contains('expanded'));
  $('menu').title = collapsed ? '展开侧栏' : '折叠侧栏';
  sendRect();
};

document.addEventListener('keydown', (ev) => {
  if (dialogOpen() || ev.isComposing) return;
  if (ev.key === 'Escape' || (ev.altKey && ev.key === 'ArrowLeft')) {
    if (leaveSettingsSub()) { lastMarkup = null; render(); return; }
    if (page === 1 && noticeTarget) { show(1); return; }
    if (detail) { detail = ''; lastMarkup = null; render(); }
    return;
  }
  const tabEl = ev.target.closest && ev.target.closest('[role="tab"]');
  if (!tabEl) return;
  const tabs = Array.from(tabEl.parentElement.querySelectorAll('[role="tab"]'));
  const i = tabs.indexOf(tabEl);
  let j = -1;
  if (ev.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
  else if (ev.key === 'ArrowRight') j = (i + 1) % tabs.length;
  else if (ev.key === 'Home') j = 0;
  else if (ev.key === 'End') j = tabs.length - 1;
  if (j < 0) return;
  ev.preventDefault();
  tabs[j].focus();
  tabs[j].click();
});

document.addEventListener('dragover', (ev) => { ev.preventDefault(); ev.dataTransfer.dropEffect = 'none'; });
document.addEventListener('drop', (ev) => ev.preventDefault());
window.addEventListener('resize', sendRect);
$('section').addEventListener('scroll', sendRect);
if (typeof ResizeObserver === 'function') new ResizeObserver(sendRect).observe($('section'));

poll();
setInterval(poll, 650);
