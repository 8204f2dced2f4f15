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
  if (page === 0) return '<div class="drop-card" id="dropCard"></div>';
  if (page === 3) return settingsMarkup();
  return '';
}

function show(p, t, target) {
  leaveDropEditor();
  settingsSub = '';
  page = p;
  detail = '';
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
    receiveOpen = false;
    if (noticeTarget) noticeTarget = {};
  }
  s = snap;
  const receiveChanged = JSON.stringify(old.lanReceived) !== JSON.stringify(snap.lanReceived);
  if (old.target !== snap.target || old.listVersion !== snap.listVersion || stateChanged) sendRect();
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
    return;
  }
  if (page === 1 && tab >= 1) {
    if (historyChanged || stateChanged || (tab === 2 && receiveChanged)) { lastMarkup = null; render(); }
    return;
  }
  render();
}

// Clicks: the element's action runs once at a time, marked busy meanwhile.
const handlers = {
  allTransfers: () => show(1),
  clearHistory: () => call('review'),
  refreshDevices: async () => {
    toast('正在刷新设备');
    const r = (await call('refresh', { id: s.target || '' })) || {};
    toast('可见 ' + r.visible + ' 台 · 在线 ' + r.online + ' 台');
    poll();
  },
  pairDialog: () => {},
};

document.addEventListener('click', async (ev) => {
  const nav = ev.target.closest('[data-page]');
  if (nav) { closeModal(); show(Number(nav.dataset.page)); return; }
  const el = ev.target.closest('[data-action]');
  if (!el || el.disabled || el.classList.contains('busy') || el.onclick) return;
  const action = el.dataset.action;
  if (neverSent(action)) return;
  const run = handlers[action];
  if (!run) return;
  el.classList.add('busy');
  try {
    await run(el.dataset.job || el.dataset.record, el.dataset.failure || el.dataset.revision);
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
