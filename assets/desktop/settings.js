// The settings pages: an index of eight sub-pages with their rows,
// switches and small dialogs, the network editor, and the shortcut, drag
// gesture and drop position editors.
//
// This script is joined after the shared script and before the main one, so
// the shell's names (s, page, system, call, poll, modal, closeModal, toast,
// report, render, show, handlers, lastMarkup) are used only inside
// functions, which run once the whole script has been read. The shell
// reaches this script through settingsSub, settingsMarkup,
// leaveSettingsSub and leaveDropEditor; the actions of the settings rows
// join the shell's click dispatcher on the first draw. Other pages open a
// part of the settings with settingsOpen, and the quit dialog with
// quitDialog.
let settingsSub = '';

const SETTINGS_PAGES = [
  ['devices', '本机与设备'], ['network', '网络与传输'], ['clipboard', '剪贴板'], ['dropPosition', '投递浮窗'],
  ['shortcuts', '快捷键与系统'], ['storage', '存储与历史'], ['appearance', '通知与外观'], ['about', '关于'],
];
const DROP_EDGES = { top: '顶部', bottom: '底部', left: '左侧', right: '右侧' };
const NOTICE_EVENTS = [['start', '开始发送'], ['failure', '失败或中断'], ['success', '发送成功']];
const TASKBAR_SCOPES = { all: '全部', send: '仅发送', receive: '仅接收' };
const TASKBAR_DEFAULT = '#FF8A1F';
const TASKBAR_PRESETS = [['橙色', '#FF8A1F'], ['蓝色', '#4285FF'], ['青色', '#00C8D7'], ['绿色', '#22C55E'],
  ['紫色', '#A879FF'], ['红色', '#FF5266']];
const SETTINGS_CHANNELS = [[1, '局域网直连'], [2, 'P2P 直连'], [4, '公网中转']];
const SERVER_INVALID_TEXT = '服务器地址无效。请使用包含主机的 HTTP 或 HTTPS 地址，端口范围为 1–65535，可包含反代路径。请移除用户信息、查询和片段。';
const RETENTION_NOTE = '到期自动清理临时缓存、收发记录、文字记录及正文和已失败任务，保留已接收文件和发送原件。容量上限仅限制缓存，公网暂存时间单独设置。';
const CAPTURE_MS = 20000;

// What the settings page keeps between draws. Editors that must not be
// redrawn by polls (the network editor, the drop position panel) live
// outside the page body, in `panel`, while their sub-page is open.
const settingsView = {
  indexScroll: 0,
  appearanceBusy: false,
  switches: new Map(),
  net: null,
  drop: null,
  dropSeq: 0,
  registered: false,
};

function own(table, key) { return Object.prototype.hasOwnProperty.call(table, key); }
function settingsRedraw() { if (page === 3) { lastMarkup = null; render(); } }

// Snapshot readings.
function visibleDevices() { return (s.devices || []).filter((d) => d && !d.hidden); }

function deviceSummary(id) {
  if (!id) return '多台时询问';
  const d = visibleDevices().find((x) => x.id === id);
  return d ? displayName(d) : '未发现 · ' + String(id).slice(-6);
}

function dropPositionOf(snap) {
  const p = snap.dropPosition || {};
  if (!own(DROP_EDGES, p.edge)) return { edge: 'top', percent: 50 };
  const n = Number(p.percent);
  return { edge: p.edge, percent: Number.isInteger(n) && n >= 0 && n <= 100 ? n : 50 };
}

function validPosition(r) {
  return !!r && typeof r === 'object' && own(DROP_EDGES, r.edge) && Number.isInteger(r.percent) && r.percent >= 0 && r.percent <= 100;
}

function noticeChoices(snap) {
  const c = { enabled: true, start: false, failure: true, success: true, sound: true };
  const n = snap.sendNotices || {};
  for (const k of Object.keys(c)) if (typeof n[k] === 'boolean') c[k] = n[k];
  return c;
}

function noticeSummary(c) {
  if (!c.enabled) return '已关闭';
  const events = NOTICE_EVENTS.filter(([k]) => c[k]).map(([, t]) => t);
  return (events.length ? events.join('、') : '未选择通知场景') + (c.sound ? ' · 有声' : ' · 静音');
}

function taskbarScopeOf(v) { return own(TASKBAR_SCOPES, v) ? v : 'all'; }
function taskbarColorOf(v) { return /^#[0-9a-fA-F]{6}$/.test(String(v || '')) ? String(v).toUpperCase() : TASKBAR_DEFAULT; }
function themeOf(snap) { return own(THEMES, snap.theme) ? snap.theme : 'dark'; }
function accentOf(snap) { return own(ACCENTS, snap.accent) ? snap.accent : 'indigo'; }
function keyOrOff(k) { return k || '未启用'; }

function settingsMaskName(mask) {
  return SETTINGS_CHANNELS.filter(([bit]) => (Number(mask) & bit) !== 0).map(([, n]) => n).join(' → ');
}

// The devices page owns the full channel summary; until it offers one the
// row names the channels the device asks for.
function settingsChannelText(d) {
  if (typeof channelSummary === 'function') return channelSummary(s, d);
  return settingsMaskName(d.mask) || '暂无可用通道';
}

function switchValue(name) {
  if (name === 'autostart' || name === 'sendTo') return system && typeof system[name] === 'boolean' ? system[name] : undefined;
  return typeof s[name] === 'boolean' ? s[name] : undefined;
}

// Index.
function settingsSummaries() {
  const drop = dropPositionOf(s);
  const theme = themeOf(s);
  const notices = noticeChoices(s);
  const shortcuts = (s.clipboardKey ? '发送剪贴板 ' + s.clipboardKey : '发送剪贴板快捷键未启用') +
    (system && typeof system.autostart === 'boolean' ? ' · 开机启动' + (system.autostart ? '已开启' : '已关闭') : '');
  return {
    devices: (s.name || '') + ' · ' + (s.target ? '默认发送至 ' + deviceSummary(s.target) : '多台设备时询问发送目标'),
    network: serverState(s) + ' · ' + (s.lanOnly ? '默认仅局域网' : '按设备选择通道') + ' · 并发上限 ' + (s.relayThreads == null ? '' : s.relayThreads),
    clipboard: (s.autoCopy === false ? '自动写入已关闭' : (s.atomic ? '整批' : '逐个') + '自动写入') +
      ' · 单张图片按' + (s.bitmap ? '位图' : '文件') + '写入',
    dropPosition: DROP_EDGES[drop.edge] + ' · ' + (drop.percent === 50 ? '居中' : drop.percent + '%') + ' · ' +
      (s.dragEnabled && s.dragKey ? s.dragKey : '拖拽快捷键未启用'),
    shortcuts: shortcuts,
    storage: '缓存与记录保留 ' + (s.cacheDays == null ? '' : s.cacheDays) + ' 天 · 缓存上限 ' + (s.cacheMB == null ? '' : s.cacheMB) + ' MiB',
    appearance: THEMES[theme] + ' · ' + ACCENTS[accentOf(s)][0] + ' · ' + (notices.enabled ? noticeSummary(notices) : '发送通知已关闭'),
    about: 'v' + VERSION + ' · Windows 客户端',
  };
}

function settingsIndexMarkup() {
  const sums = settingsSummaries();
  const seed = ACCENTS[accentOf(s)][1];
  const row = ([key, title]) => '<button type="button" class="set-row" data-action="settingsOpen" data-job="' + key + '">' +
    '<span class="set-text"><span class="set-title">' + esc(title) + '</span><span class="set-sum">' + esc(sums[key]) + '</span></span>' +
    (key === 'appearance' ? '<span class="set-dot" style="background:' + seed + '"></span>' : '') +
    '<span class="set-go" aria-hidden="true">›</span></button>';
  return '<div class="set-group">' + SETTINGS_PAGES.slice(0, 4).map(row).join('') + '</div>' +
    '<div class="set-group">' + SETTINGS_PAGES.slice(4).map(row).join('') + '</div>';
}

// Building blocks of the sub-pages.
function settingsGroup(title, inner, badge) {
  const head = title || badge
    ? '<h2 class="set-head">' + esc(title) + (badge ? ' <span class="set-badge">' + esc(badge) + '</span>' : '') + '</h2>'
    : '';
  return '<section class="set-group">' + head + inner + '</section>';
}

function settingsRow(action, title, sum, opts) {
  const o = opts || {};
  return '<button type="button" class="set-row" data-action="' + action + '"' + (o.job ? ' data-job="' + esc(o.job) + '"' : '') +
    (o.hover ? ' title="' + esc(o.hover) + '"' : '') + '><span class="set-text"><span class="set-title">' + esc(title) + '</span>' +
    (sum ? '<span class="set-sum' + (o.warn ? ' set-warnText' : '') + '">' + esc(sum) + '</span>' : '') + '</span>' +
    (o.dot ? '<span class="set-dot" style="background:' + o.dot + '"></span>' : '') +
    '<span class="set-go" aria-hidden="true">›</span></button>';
}

function settingsSwitch(name, title, hint) {
  const pending = settingsView.switches.get(name);
  const value = switchValue(name);
  const on = pending !== undefined ? pending : value === true;
  return '<div class="set-row set-static"><span class="set-text"><span class="set-title">' + esc(title) + '</span>' +
    (hint ? '<span class="set-sum">' + esc(hint) + '</span>' : '') + '</span>' +
    '<button type="button" class="set-switch" role="switch" aria-checked="' + on + '" aria-label="' + esc(title) +
    '" data-action="settingsToggle" data-switch="' + name + '" data-job="' + name + '"' +
    (value === undefined ? ' disabled' : '') + (pending !== undefined ? ' aria-busy="true"' : '') + '></button></div>';
}

function settingsNote(text) { return '<p class="set-note">' + esc(text) + '</p>'; }

// Sub-pages.
const SETTINGS_SUBPAGES = {
  devices: () => settingsGroup('快速配对', '<div class="set-card"><h3>连接手机</h3>' +
      settingsNote('打开手机 Murvane 扫码，或在手机上导入配对链接。二维码和链接内含共享密钥，请勿分享。') +
      '<div class="set-buttons"><button type="button" class="primary" data-action="pairDialog">显示二维码</button>' +
      '<button type="button" data-action="settingsCopyLink">复制配对链接</button></div></div>') +
    settingsGroup('设备与默认选择', settingsRow('settingsRename', '本机名称', s.name || '') +
      settingsRow('settingsDevices', '设备管理', visibleDevices().length + ' 台可见设备 · 备注、隐藏与移除') +
      settingsRow('targetDialog', '默认发送目标', deviceSummary(s.target)) +
      settingsRow('settingsPullSource', '默认拉取来源', deviceSummary(s.pullSource))),

  network: () => {
    const devices = visibleDevices();
    const channels = devices.length
      ? devices.map((d) => settingsRow('openDevice', displayName(d), (d.conflict ? '⚠ ' : '') + settingsChannelText(d),
        { job: d.id, warn: !!d.conflict })).join('')
      : settingsRow('pairDialog', '扫码配对', '配对后可为每台设备分别设置通道');
    return settingsGroup('连接',
      settingsSwitch('disconnect', '完全断开服务器', '停止服务器同步、P2P 和中转，局域网仍可交换通道设置') +
      settingsSwitch('lanOnly', '默认仅通过局域网发送', '仅适用于未单独设置通道的设备') +
      settingsRow('settingsPort', '局域网直连端口', s.lanPort == null ? '' : String(s.lanPort)), serverState(s)) +
      settingsGroup('双向传输通道', channels);
  },

  clipboard: () => settingsGroup('接收时写入剪贴板',
    settingsSwitch('autoCopy', '自动写入剪贴板', '关闭后仅保存收件，仍可主动拉取和手动复制') +
    settingsSwitch('atomic', '整批收齐后写入剪贴板', '关闭后每个文件到达时立即写入') +
    settingsSwitch('bitmap', '单张图片优先写入位图', '关闭后按文件写入')),

  dropPosition: () => settingsGroup('',
    settingsRow('settingsDropzone', '打开投递浮窗', '结束预览，拖入文件即可发送') +
    settingsRow('settingsDrag', '拖拽快捷键', '按住组合键拖拽文件时显示浮窗 · ' + (s.dragEnabled && s.dragKey ? s.dragKey : '未启用'))),

  shortcuts: () => settingsGroup('', settingsRow('settingsShortcuts', '键盘快捷键', '文件 ' + keyOrOff(s.filesKey) +
      ' · 剪贴板 ' + keyOrOff(s.clipboardKey) + ' · 拉取 ' + keyOrOff(s.pullKey) + ' · ' + (s.hotkeysGlobal ? '全局' : '仅窗口内'))) +
    settingsGroup('', settingsSwitch('autostart', '开机启动', '登录 Windows 后自动运行 Murvane') +
      settingsSwitch('sendTo', '添加到右键「发送到」菜单', '从资源管理器直接发送选中的文件')),

  storage: () => settingsGroup('接收文件', settingsRow('settingsDirectory', '接收位置', s.dir || '', { hover: s.dir || '' }) +
      settingsRow('settingsOpenDir', '打开接收位置', '在文件资源管理器中查看')) +
    settingsGroup('自动清理', settingsRow('settingsLimits', '缓存与传输记录保留天数',
      (s.cacheDays == null ? '' : s.cacheDays) + ' 天 · 缓存上限 ' + (s.cacheMB == null ? '' : s.cacheMB) + ' MiB') +
      settingsRow('settingsClean', '清理临时缓存', '保留运行中及最近一小时的缓存') + settingsNote(RETENTION_NOTE)),

  appearance: () => {
    const theme = themeOf(s);
    const accent = accentOf(s);
    const scope = taskbarScopeOf(s.taskbarScope);
    const color = taskbarColorOf(s.taskbarColor);
    const themes = Object.keys(THEMES).map((k) => '<button type="button" class="set-choice" data-action="settingsTheme" data-job="' + k +
      '" aria-pressed="' + (k === theme) + '">' + esc(THEMES[k]) + '</button>').join('');
    const accents = Object.keys(ACCENTS).map((k) => '<button type="button" class="set-choice set-accent" data-action="settingsAccent" data-job="' + k +
      '" aria-pressed="' + (k === accent) + '"><span class="set-swatch" style="background:' + ACCENTS[k][1] + '" aria-hidden="true">' +
      (k === accent ? '✓' : '') + '</span>' + esc(ACCENTS[k][0]) + '</button>').join('');
    return settingsGroup('', settingsRow('settingsNotices', '发送通知', noticeSummary(noticeChoices(s)))) +
      settingsGroup('深浅外观', '<div class="set-buttons">' + themes + '</div>') +
      settingsGroup('主题强调色', '<div class="set-buttons">' + accents + '</div>') +
      settingsGroup('Windows 任务栏', settingsRow('settingsTaskbar', '任务栏传输进度', TASKBAR_SCOPES[scope] + ' · ' + color, { dot: color }));
  },

  about: () => {
    const logo = document.getElementById('brandIcon');
    return '<div class="set-about"><span class="set-logo">' + (logo ? logo.innerHTML : '') + '</span><span><b>Murvane</b>' +
      '<span class="set-sum">v' + esc(VERSION) + ' · Windows</span></span></div>' +
      settingsGroup('应用', settingsRow('settingsOpenConfig', '配置文件所在目录', s.configPath || '', { hover: s.configPath || '' }) +
        settingsRow('settingsQuit', '退出 Murvane', '停止后台收发和快捷键服务'));
  },
};

// The shell draws the settings page with this on every poll.
function settingsMarkup() {
  registerSettingsHandlers();
  if (!own(SETTINGS_SUBPAGES, settingsSub)) settingsSub = '';
  followSettingsPanels();
  return settingsSub ? SETTINGS_SUBPAGES[settingsSub]() : settingsIndexMarkup();
}

function settingsHeader() {
  const entry = SETTINGS_PAGES.find(([k]) => k === settingsSub);
  document.getElementById('title').textContent = entry ? entry[1] : TITLES[3];
  document.getElementById('tools').innerHTML = entry ? '<button type="button" data-action="settingsBack">返回设置</button>' : '';
}

function openSettingsSub(key) {
  if (!own(SETTINGS_SUBPAGES, key)) return;
  if (page !== 3) show(3);
  if (settingsSub === key) return;
  if (settingsSub) leaveSettingsSub();
  const sec = document.getElementById('section');
  settingsView.indexScroll = sec.scrollTop;
  settingsSub = key;
  settingsHeader();
  settingsRedraw();
  sec.scrollTop = 0;
  const back = document.querySelector('#tools [data-action="settingsBack"]');
  if (back) back.focus();
}

// Other pages and the tray's page requests open a part of the settings:
// a sub-page by its key ("network" with the server address focused), or
// "directory" for the receive folder dialog.
function settingsOpen(name) {
  if (name === 'directory') {
    openSettingsSub('storage');
    directoryDialog();
    return;
  }
  openSettingsSub(name);
  const net = settingsView.net;
  if (name === 'network' && net) net.server.focus();
}

// Back to the index (Escape, Alt+Left, the back tool); the index comes back
// at its scroll position with the focus on the row just left.
function leaveSettingsSub() {
  if (!settingsSub) return false;
  const key = settingsSub;
  const top = settingsView.indexScroll;
  leaveDropEditor();
  settingsSub = '';
  settingsHeader();
  queueMicrotask(() => {
    if (page !== 3 || settingsSub) return;
    document.getElementById('section').scrollTop = top;
    const row = document.querySelector('#body [data-action="settingsOpen"][data-job="' + key + '"]');
    if (row) row.focus();
  });
  return true;
}

// The shell calls this before it shows any page: the sub-page's mounted
// editors go with it, and a running drop zone preview ends.
function leaveDropEditor() {
  unmountNetworkEditor();
  const drop = settingsView.drop;
  if (!drop) return false;
  settingsView.drop = null;
  drop.el.remove();
  const seq = settingsView.dropSeq;
  drop.ended = call('dropPreview', { state: 'end' }).then((r) => {
    if (validPosition(r) && settingsView.dropSeq === seq) {
      s.dropPosition = { edge: r.edge, percent: r.percent };
      settingsRedraw();
    }
  }).catch(report);
  settingsView.dropEnded = drop.ended;
  return true;
}

function followSettingsPanels() {
  if (settingsSub !== 'network') unmountNetworkEditor();
  else if (!settingsView.net) mountNetworkEditor();
  if (settingsSub !== 'dropPosition') { if (settingsView.drop) leaveDropEditor(); } else if (!settingsView.drop) mountDropEditor();
  const net = settingsView.net;
  if (net) net.invalid.hidden = !s.serverInvalid || net.invalidCleared === s;
}

function mountPanel(html) {
  const el = document.createElement('div');
  el.className = 'set-panel';
  el.innerHTML = html;
  document.getElementById('body').after(el);
  return el;
}

// A button of a mounted editor: one run at a time, its error reported.
function settingsButton(btn, run) {
  btn.onclick = async () => {
    if (btn.classList.contains('busy')) return;
    btn.classList.add('busy');
    try { await run(); } catch (e) { report(e); } finally { btn.classList.remove('busy'); }
  };
}

// The network editor: mounted once per visit, outside the redrawn body, so
// that polls never touch what the user types or composes.
function mountNetworkEditor() {
  const el = mountPanel(
    settingsGroup('服务器与共享密钥',
      '<label class="set-label" for="netServer">服务器地址</label>' +
      '<input id="netServer" class="set-input" type="text" spellcheck="false" autocomplete="off" placeholder="留空时仅使用局域网">' +
      '<p class="set-warn" id="netInvalid" hidden>' + esc(SERVER_INVALID_TEXT) + '</p>' +
      '<label class="set-label" for="netKey">共享密钥</label>' +
      '<input id="netKey" class="set-input" type="password" spellcheck="false" autocomplete="off" placeholder="留空保持原值">' +
      settingsNote('更换密钥后，其他设备也需要更新。') +
      '<div class="set-buttons"><button type="button" id="netShowKey">显示密钥</button><button type="button" id="netRandomKey">随机生成</button>' +
      '<button type="button" class="primary" id="netSave">保存连接设置</button></div>') +
    settingsGroup('VPS 离线暂存',
      '<div class="set-buttons"><button type="button" id="vpsRead">读取设置</button></div>' +
      '<label class="set-label" for="vpsHours">保留时间（小时）</label><input id="vpsHours" class="set-input" type="number" min="1" step="1" required disabled>' +
      '<label class="set-label" for="vpsMB">单文件上限（MB）</label><input id="vpsMB" class="set-input" type="number" min="50" step="1" required disabled>' +
      '<p class="set-note" id="vpsHint">读取服务器设置后可修改。缩短保留时间可能清理已过期的文件。</p>' +
      '<div class="set-buttons"><button type="button" id="vpsApply" disabled>应用到 VPS</button></div>') +
    settingsGroup('并发与性能',
      '<label class="set-label" for="netThreads">公网大文件并发上限</label>' +
      '<div class="set-slide"><input id="netThreads" type="range" min="1" max="12" step="1"><output id="netThreadsText"></output></div>' +
      settingsNote('按文件大小自动调整，建议上限为 6 个线程。') +
      '<div class="set-buttons"><button type="button" id="netThreadsSave">保存到本机</button></div>'));
  const q = (id) => el.querySelector('#' + id);
  const net = {
    el, server: q('netServer'), key: q('netKey'), invalid: q('netInvalid'), showKey: q('netShowKey'),
    hours: q('vpsHours'), mb: q('vpsMB'), hint: q('vpsHint'), apply: q('vpsApply'), threads: q('netThreads'),
    connection: { version: s.sendGroup || 0, address: s.server || '' },
    keyEdits: 0, keyEdited: false, vps: null, vpsEdits: 0, invalidCleared: null,
  };
  net.server.value = s.server || '';
  net.threads.value = String(s.relayThreads || 1);
  const threadsText = () => { q('netThreadsText').textContent = net.threads.value + ' 个线程'; };
  threadsText();
  net.threads.addEventListener('input', threadsText);
  net.key.addEventListener('input', () => { net.keyEdited = true; net.keyEdits++; });
  for (const f of [net.hours, net.mb]) f.addEventListener('input', () => { net.vpsEdits++; });
  settingsButton(net.showKey, () => toggleSharedKey(net));
  settingsButton(q('netRandomKey'), async () => {
    net.key.value = randomSharedKey();
    net.keyEdited = true;
    net.keyEdits++;
    net.key.type = 'text';
    net.showKey.textContent = '隐藏密钥';
  });
  settingsButton(q('netSave'), () => saveConnection(net));
  settingsButton(q('vpsRead'), () => readVps(net));
  settingsButton(net.apply, () => applyVps(net));
  settingsButton(q('netThreadsSave'), async () => {
    await call('threads', { mask: Number(net.threads.value) });
    toast('并发上限已保存到本机');
    poll();
  });
  settingsView.net = net;
}

function unmountNetworkEditor() {
  const net = settingsView.net;
  if (!net) return;
  settingsView.net = null;
  net.el.remove();
}

// 24 random bytes in URL-safe Base64: 32 characters, no padding.
function randomSharedKey() {
  const bytes = new Uint8Array(24);
  crypto.getRandomValues(bytes);
  return btoa(String.fromCharCode.apply(null, bytes)).replace(/\+/g, '-').replace(/\//g, '_');
}

async function toggleSharedKey(net) {
  if (net.key.type === 'text') {
    net.key.type = 'password';
    net.showKey.textContent = '显示密钥';
    return;
  }
  if (!net.key.value && !net.keyEdited) {
    const edits = net.keyEdits;
    const conn = net.connection;
    const stored = await call('token', { state: 'connection', version: conn.version, address: conn.address });
    if (settingsView.net !== net || net.keyEdits !== edits || net.connection !== conn) return;
    net.key.value = stored == null ? '' : String(stored);
  }
  net.key.type = 'text';
  net.showKey.textContent = '隐藏密钥';
}

async function saveConnection(net) {
  const typed = net.server.value;
  const edits = net.keyEdits;
  const conn = net.connection;
  const r = await call('settings', {
    state: 'connection', version: conn.version, address: conn.address,
    value: typed.trim(), token: net.keyEdited ? net.key.value.trim() : '',
  });
  if (settingsView.net !== net) return;
  if (r && typeof r === 'object' && Number.isInteger(r.version)) {
    net.connection = { version: r.version, address: String(r.address == null ? '' : r.address) };
  }
  net.invalidCleared = s;
  net.invalid.hidden = true;
  if (net.server.value === typed) net.server.value = net.connection.address;
  if (net.keyEdits === edits) {
    net.key.value = '';
    net.key.type = 'password';
    net.keyEdited = false;
    net.showKey.textContent = '显示密钥';
  }
  toast('连接设置已保存');
  poll();
}

async function readVps(net) {
  if (!publicUsable(s)) {
    net.server.focus();
    toast('请先配置并启用服务器');
    return;
  }
  const at = { server: s.server, disconnect: !!s.disconnect, group: s.sendGroup || 0 };
  const edits = net.vpsEdits;
  const r = (await call('vps', { state: 'bound', id: at.server, version: at.group })) || {};
  if (settingsView.net !== net || s.server !== at.server || !!s.disconnect !== at.disconnect || (s.sendGroup || 0) !== at.group) return;
  if (net.vpsEdits !== edits) { toast('已保留正在编辑的暂存设置'); return; }
  net.hours.value = r.hours == null ? '' : String(r.hours);
  net.mb.value = r.mb == null ? '' : String(r.mb);
  net.hours.disabled = net.mb.disabled = net.apply.disabled = false;
  net.vps = { server: at.server, version: at.group };
  net.hint.textContent = '对方离线时，小于上限的文件可暂存。缩短保留时间可能清理已过期的文件。';
}

async function applyVps(net) {
  const b = net.vps;
  if (!b || !publicUsable(s) || s.server !== b.server || (s.sendGroup || 0) !== b.version) {
    throw new Error('服务器已变更或断开，请重新读取设置');
  }
  for (const f of [net.hours, net.mb]) if (!f.checkValidity()) { f.reportValidity(); return; }
  await call('vps', { state: 'bound', id: b.server, version: b.version, value: net.mb.value.trim(), address: net.hours.value.trim() });
  toast('暂存设置已应用到 VPS');
}

// Dialogs of the rows.
function settingsField(id, label, attrs) {
  return '<label class="set-label" for="' + id + '">' + esc(label) + '</label><input id="' + id + '" class="set-input" ' + attrs + '>';
}

function settingsCheck(id, label, checked, hint) {
  return '<label class="set-check"><input type="checkbox" id="' + id + '"' + (checked ? ' checked' : '') + '> ' + esc(label) + '</label>' +
    (hint ? '<small class="set-hint">' + esc(hint) + '</small>' : '');
}

const modalField = (id) => document.getElementById(id);

function renameDialog() {
  modal('本机名称', settingsField('renameField', '本机名称', 'type="text" required maxlength="64" value="' + esc(s.name || '') + '"'), '保存',
    () => call('settings', { state: 'rename', alias: modalField('renameField').value.trim() }));
}

function portDialog() {
  modal('局域网直连端口', settingsField('portField', '局域网直连端口', 'type="number" min="1" max="65535" step="1" required value="' +
    esc(s.lanPort == null ? '' : s.lanPort) + '"') + settingsNote('修改后请重启 Murvane。'), '保存',
  () => call('port', { mask: Number(modalField('portField').value) }));
}

function directoryDialog() {
  modal('接收位置', settingsField('dirField', '接收文件保存位置', 'type="text" required value="' + esc(s.dir || '') + '"') +
    '<div class="set-buttons"><button type="button" id="dirPick">选择目录</button></div>' +
    settingsNote('更改仅影响后续收件，同名文件自动编号。'), '保存',
  () => call('settings', { state: 'directory', address: modalField('dirField').value.trim() }));
  const field = modalField('dirField');
  settingsButton(modalField('dirPick'), async () => {
    const path = await call('folder');
    if (path && field.isConnected) field.value = String(path);
  });
}

function limitsDialog() {
  modal('缓存与历史', settingsField('limDays', '缓存与传输记录保留天数', 'type="number" min="1" max="365" step="1" required value="' +
    esc(s.cacheDays == null ? '' : s.cacheDays) + '"') +
    settingsField('limMB', '缓存上限（MiB）', 'type="number" min="64" max="102400" step="1" required value="' + esc(s.cacheMB == null ? '' : s.cacheMB) + '"') +
    settingsNote(RETENTION_NOTE) + settingsNote('可设置 1–365 天。缩短期限会自动清理已过期的内容。'), '保存',
  () => call('limits', { state: 'storage', value: JSON.stringify({ cacheDays: Number(modalField('limDays').value), cacheMB: Number(modalField('limMB').value) }) }));
}

function noticeDialog() {
  const c = noticeChoices(s);
  modal('发送通知', settingsCheck('noticeOn', '启用发送通知', c.enabled, '关闭后保留以下选择，不影响接收通知。') +
    '<fieldset class="set-fieldset"><legend>通知场景</legend>' + NOTICE_EVENTS.map(([k, t]) => settingsCheck('notice_' + k, t, c[k])).join('') + '</fieldset>' +
    settingsCheck('noticeSound', '提示音', c.sound, '所有已选场景共用，遵循 Windows 静音和勿扰设置。关闭声音不影响弹窗。仅支持点击定位的系统通知可打开原任务。'), '保存',
  () => {
    const v = { enabled: modalField('noticeOn').checked };
    for (const [k] of NOTICE_EVENTS) v[k] = modalField('notice_' + k).checked;
    v.sound = modalField('noticeSound').checked;
    return call('sendNoticeSettings', { value: JSON.stringify(v) });
  });
  const on = modalField('noticeOn');
  const follow = () => {
    for (const id of NOTICE_EVENTS.map(([k]) => 'notice_' + k).concat('noticeSound')) modalField(id).disabled = !on.checked;
  };
  on.addEventListener('change', follow);
  follow();
}

function taskbarDialog() {
  let color = taskbarColorOf(s.taskbarColor);
  const scope = taskbarScopeOf(s.taskbarScope);
  modal('任务栏传输进度',
    '<div class="set-ring"><canvas id="tbRing" width="56" height="56" aria-hidden="true"></canvas><span>图标预览 · 65%</span></div>' +
    settingsNote('进度按传输字节计算。点击任务栏图标始终查看全部收发任务。') +
    '<fieldset class="set-fieldset"><legend>显示范围</legend>' + Object.keys(TASKBAR_SCOPES).map((k) =>
      '<label class="set-check"><input type="radio" name="tbScope" value="' + k + '"' + (k === scope ? ' checked' : '') + '> ' +
      esc(TASKBAR_SCOPES[k]) + '</label>').join('') + '</fieldset>' +
    '<fieldset class="set-fieldset"><legend>进度环颜色</legend><div class="set-buttons"><button type="button" id="tbReset">恢复默认</button>' +
    TASKBAR_PRESETS.map(([n, c]) => '<button type="button" class="set-choice" data-color="' + c + '"><span class="set-swatch" style="background:' + c +
      '" aria-hidden="true"></span>' + esc(n) + '</button>').join('') + '</div>' +
    '<label class="set-label" for="tbCustom">自定义颜色</label><div class="set-slide"><input type="color" id="tbCustom"><output id="tbHex"></output></div></fieldset>',
  '保存', () => {
    const picked = document.querySelector('#modalBody input[name="tbScope"]:checked');
    const v = picked ? picked.value : '';
    if (!own(TASKBAR_SCOPES, v) || !/^#[0-9A-F]{6}$/.test(color)) throw new Error('请选择有效的显示范围和颜色');
    return call('taskbarSettings', { value: v, state: color });
  });
  const body = document.getElementById('modalBody');
  const custom = modalField('tbCustom');
  const setColor = (c) => {
    color = c;
    for (const b of body.querySelectorAll('[data-color]')) b.setAttribute('aria-pressed', String(b.dataset.color === c));
    custom.value = c.toLowerCase();
    modalField('tbHex').textContent = c;
    drawTaskbarRing(modalField('tbRing'), c, 0.65);
  };
  for (const b of body.querySelectorAll('[data-color]')) b.onclick = () => setColor(b.dataset.color);
  custom.addEventListener('input', () => setColor(custom.value.toUpperCase()));
  modalField('tbReset').onclick = () => {
    body.querySelector('input[name="tbScope"][value="all"]').checked = true;
    setColor(TASKBAR_DEFAULT);
  };
  setColor(color);
}

// The taskbar icon with its progress ring, drawn at the screen's pixel
// density so the ring stays crisp.
function drawTaskbarRing(canvas, color, part) {
  if (!canvas || !canvas.getContext) return;
  const css = 56;
  const k = window.devicePixelRatio || 1;
  canvas.width = Math.round(css * k);
  canvas.height = Math.round(css * k);
  canvas.style.width = css + 'px';
  canvas.style.height = css + 'px';
  const g = canvas.getContext('2d');
  if (!g) return;
  const style = getComputedStyle(document.documentElement);
  g.setTransform(k, 0, 0, k, 0, 0);
  g.clearRect(0, 0, css, css);
  g.fillStyle = style.getPropertyValue('--raised').trim() || '#201f25';
  g.beginPath();
  g.arc(28, 28, 27, 0, Math.PI * 2);
  g.fill();
  g.lineWidth = 5;
  g.strokeStyle = style.getPropertyValue('--edge').trim() || '#50515f';
  g.beginPath();
  g.arc(28, 28, 21, 0, Math.PI * 2);
  g.stroke();
  g.strokeStyle = color;
  g.lineCap = 'round';
  g.beginPath();
  g.arc(28, 28, 21, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * part);
  g.stroke();
}

async function quitDialog() {
  const running = await call('exitStatus');
  if (running === true) {
    modal('还有传输任务，退出 Murvane？', settingsNote('关闭窗口不会中断传输。暂停并退出后，可重新核对局域网发送记录，旧任务不会自动继续；旧版设备和部分通道可能无法续传。已保存的文件不受影响。'),
      '暂停并退出', () => call('quit', { flag: true }), true, '继续传输');
  } else {
    modal('退出 Murvane？', settingsNote('退出后将停止后台收发和快捷键服务。'), '退出', () => call('quit'), true);
  }
}

// The row actions, joined to the shell's click dispatcher.
const SETTINGS_HANDLERS = {
  settingsOpen: (key) => openSettingsSub(key),
  settingsBack: () => { if (leaveSettingsSub()) settingsRedraw(); },
  settingsToggle: async (name) => {
    const v = settingsView;
    const current = switchValue(name);
    if (v.switches.has(name) || typeof current !== 'boolean') return;
    const flag = !current;
    v.switches.set(name, flag);
    settingsRedraw();
    try {
      await call('toggle', { id: name, flag: flag });
    } catch (e) {
      v.switches.delete(name);
      settingsRedraw();
      throw e;
    }
    if (name === 'autostart' || name === 'sendTo') system = Object.assign({}, system, { [name]: flag });
    v.switches.delete(name);
    poll();
  },
  settingsTheme: (key) => changeAppearance({ value: key }, THEMES, key),
  settingsAccent: (key) => changeAppearance({ state: key }, ACCENTS, key),
  settingsRename: renameDialog,
  settingsPort: portDialog,
  settingsDirectory: directoryDialog,
  settingsLimits: limitsDialog,
  settingsNotices: noticeDialog,
  settingsTaskbar: taskbarDialog,
  settingsQuit: quitDialog,
  settingsDevices: () => show(2),
  settingsOpenDir: () => call('open', { id: s.target || '' }),
  settingsOpenConfig: () => call('openConfig', { id: s.target || '' }),
  settingsClean: async () => {
    const r = (await call('clean')) || {};
    toast('已清理 ' + (Number(r.RemovedDirs) || 0) + ' 个旧会话，释放 ' + sizeText(r.FreedBytes) + '。保留运行中及最近一小时的缓存');
  },
  // The pairing dialogs belong to the devices page; these rows reach them
  // once it offers them.
  settingsCopyLink: () => (typeof copyPairingLink === 'function' ? copyPairingLink() : undefined),
  settingsPullSource: () => (typeof openPullSourceDialog === 'function' ? openPullSourceDialog() : undefined),
  settingsShortcuts: () => openCaptureEditor(shortcutEditor),
  settingsDrag: () => openCaptureEditor(dragEditor),
  settingsDropzone: openDropZone,
};

async function changeAppearance(fields, table, key) {
  if (settingsView.appearanceBusy || !own(table, key)) return;
  settingsView.appearanceBusy = true;
  try {
    await call('appearance', fields);
    poll();
  } finally {
    settingsView.appearanceBusy = false;
  }
}

function registerSettingsHandlers() {
  if (settingsView.registered) return;
  settingsView.registered = true;
  for (const name of Object.keys(SETTINGS_HANDLERS)) if (!own(handlers, name)) handlers[name] = SETTINGS_HANDLERS[name];
}

// Key capture. The tray suspends the program's own shortcuts while an
// editor records keys; every capture command waits for the one before it,
// so an "off" always follows its "on" and any save queued before it.
const capture = {
  queue: Promise.resolve(), active: false, opening: false, generation: 0, openGeneration: -1,
  deadline: 0, timer: 0, saved: false, saving: false, closeHandled: false, dialog: null,
};

function captureStep(run) {
  const step = capture.queue.then(run);
  capture.queue = step.catch(() => {});
  return step;
}

function setCapture(on) {
  return captureStep(async () => {
    if (capture.active === on) return;
    await call('shortcutCapture', { flag: on });
    capture.active = on;
  });
}

function clearCaptureDeadline() {
  clearTimeout(capture.timer);
  capture.timer = 0;
  capture.deadline = 0;
}

function stopCapture() {
  capture.generation++;
  clearCaptureDeadline();
  return setCapture(false);
}

function armCaptureDeadline() {
  clearCaptureDeadline();
  capture.deadline = Date.now() + CAPTURE_MS;
  capture.timer = setTimeout(() => { if (capture.deadline && Date.now() >= capture.deadline) expireCapture(); }, CAPTURE_MS);
}

function expireCapture() {
  const dialog = capture.dialog;
  if (!dialog) return;
  capture.closeHandled = true;
  capture.dialog = null;
  if (dialog.isConnected) closeModal();
  stopCapture().catch(report);
  report('快捷键编辑已超时，请重新打开设置');
}

// Keys and clicks count only while capture is on and time is left.
function captureLive() {
  const c = capture;
  if (!c.active || c.saving || !c.deadline || !c.dialog || !c.dialog.isConnected) return false;
  if (Date.now() >= c.deadline) { expireCapture(); return false; }
  return true;
}

function captureReady() {
  return capture.active && capture.openGeneration === capture.generation && !!capture.dialog && capture.dialog.isConnected;
}

async function openCaptureEditor(build) {
  const c = capture;
  if (c.opening) return;
  c.opening = true;
  const generation = c.generation;
  try {
    await setCapture(true);
  } finally {
    c.opening = false;
  }
  if (c.generation !== generation) return;
  c.saved = false;
  c.saving = false;
  c.closeHandled = false;
  c.openGeneration = generation;
  c.dialog = build();
  armCaptureDeadline();
}

// A dialog closed any other way than by its save ends the capture.
function watchCaptureDialog() {
  const dialog = capture.dialog;
  if (!dialog || dialog.isConnected) return;
  capture.dialog = null;
  if (!capture.closeHandled) stopCapture().catch(report);
}
new MutationObserver(watchCaptureDialog).observe(document.getElementById('modalBody'), { childList: true });

function setDialogInputs(dialog, enabled) {
  if (!dialog) return;
  for (const el of dialog.querySelectorAll('input')) el.disabled = !enabled;
}

// Saving either editor: the save goes behind the capture commands, and
// capture ends after it whatever the outcome.
async function saveCaptureEditor(action, fields) {
  const c = capture;
  if (c.saving) throw new Error('正在保存快捷键设置');
  if (!c.saved && !captureReady()) throw new Error('快捷键编辑已结束，请重新打开设置');
  const dialog = c.dialog;
  c.closeHandled = true;
  setDialogInputs(dialog, false);
  clearCaptureDeadline();
  if (!c.saved) {
    c.saving = true;
    try {
      await captureStep(() => call(action, fields));
    } catch (e) {
      c.saving = false;
      if (dialog && dialog.isConnected) {
        setDialogInputs(dialog, true);
        armCaptureDeadline();
        c.closeHandled = false;
        throw e;
      }
      await stopCapture().catch(() => {});
      report(e);
      return;
    }
    c.saving = false;
  }
  c.saved = true;
  c.dialog = null;
  closeModal();
  try {
    await stopCapture();
  } catch (e) {
    toast('设置已保存，快捷键恢复失败：' + errorText(e) + '。请重新打开并关闭快捷键设置以重试。');
  }
}

// Key names come from the physical key, so the layout does not matter.
const KEY_NAMES = new Set([].concat(
  'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'.split(''),
  Array.from({ length: 12 }, (_, i) => 'F' + (i + 1)),
  ['Left', 'Right', 'Up', 'Down', 'Space', 'Home', 'End', 'PageUp', 'PageDown'],
  Array.from({ length: 10 }, (_, i) => 'Numpad' + i),
  ['NumpadAdd', 'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide', 'NumpadDecimal', 'Backquote', 'Minus', 'Equal',
    'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash']));
const NAVIGATION_KEYS = new Set(['Left', 'Right', 'Up', 'Down', 'Home', 'End', 'PageUp', 'PageDown']);
const EDITING_KEYS = new Set(['C', 'V', 'X', 'A', 'Z']);

function keyName(code) {
  const c = String(code || '');
  const m = /^(?:Key([A-Z])|Digit([0-9])|Arrow(Left|Right|Up|Down))$/.exec(c);
  return m ? (m[1] || m[2] || m[3]) : c;
}

// The combination a key press records, or '' for none.
function keyCombo(ev) {
  if (ev.metaKey || ev.key === 'Meta' || ev.key === 'OS' || ev.isComposing || ev.repeat) return '';
  const name = keyName(ev.code);
  if (!KEY_NAMES.has(name)) return '';
  const fn = /^F\d+$/.test(name);
  if (!fn && !ev.ctrlKey && !ev.altKey && !(ev.shiftKey && NAVIGATION_KEYS.has(name))) return '';
  if (ev.ctrlKey && !ev.shiftKey && !ev.altKey && EDITING_KEYS.has(name)) return '';
  return [ev.ctrlKey && 'Ctrl', ev.shiftKey && 'Shift', ev.altKey && 'Alt', name].filter(Boolean).join('+');
}

function plainErase(ev) {
  return (ev.key === 'Backspace' || ev.key === 'Delete') && !ev.ctrlKey && !ev.shiftKey && !ev.altKey && !ev.metaKey;
}

// A recording field: Tab and Escape keep their meaning, every other key is
// swallowed and handed on while capture is live.
function recordKeys(field, onKey) {
  field.addEventListener('keydown', (ev) => {
    if (ev.key === 'Tab') return;
    if (ev.key === 'Escape') { field.blur(); return; }
    ev.preventDefault();
    if (captureLive()) onKey(ev);
  });
}

function shortcutEditor() {
  const at = { files: s.filesKey || '', clipboard: s.clipboardKey || '', pull: s.pullKey || '', global: s.hotkeysGlobal === true };
  const keyField = (id, label, value) => settingsField(id, label, 'type="text" readonly placeholder="未启用" value="' + esc(value) + '"');
  modal('键盘快捷键', '<div id="shortcutEditor">' +
    settingsNote('点击输入框录制，退格或 Delete 清除。组合键录制后需点击保存；Tab 或 Escape 取消录制。') +
    keyField('keyFiles', '发送选中的文件', at.files) + keyField('keyClipboard', '发送剪贴板', at.clipboard) + keyField('keyPull', '拉取剪贴板', at.pull) +
    settingsCheck('keyGlobal', '启用全局快捷键', at.global, '全局快捷键可能与其他应用冲突，也可能在其他窗口触发发送或拉取。') +
    settingsCheck('keyConflictOk', '我了解快捷键可能与资源管理器或其他应用冲突', false, '更改快捷键时请确认，冲突可能影响其他操作。') +
    settingsCheck('keyGlobalOk', '我了解全局快捷键可能在其他窗口触发操作', false, '启用全局快捷键或修改已启用的全局快捷键时必须确认。') +
    '</div>', '保存', () => {
    const v = { files: modalField('keyFiles').value, clipboard: modalField('keyClipboard').value, pull: modalField('keyPull').value };
    const global = modalField('keyGlobal').checked;
    const changed = v.files !== at.files || v.clipboard !== at.clipboard || v.pull !== at.pull;
    if (changed && !modalField('keyConflictOk').checked) throw new Error('请确认快捷键可能与其他应用冲突');
    const needsConsent = global && (!at.global || changed);
    if (needsConsent && !modalField('keyGlobalOk').checked) throw new Error('请确认全局快捷键的提示');
    return saveCaptureEditor('shortcutSettings', {
      value: JSON.stringify({ files: v.files, clipboard: v.clipboard, pull: v.pull, global: global, confirmed: needsConsent }),
    });
  });
  for (const id of ['keyFiles', 'keyClipboard', 'keyPull']) {
    const field = modalField(id);
    recordKeys(field, (ev) => {
      if (plainErase(ev)) { field.value = ''; return; }
      const combo = keyCombo(ev);
      if (combo) field.value = combo;
    });
  }
  return modalField('shortcutEditor');
}

function dragEditor() {
  modal('拖拽快捷键', '<div id="dragEditor">' + settingsNote('按住修饰键并点击鼠标左键或右键，退格或 Delete 清除。') +
    settingsField('dragField', '拖文件打开投递浮窗', 'type="text" readonly placeholder="例如 Ctrl+Shift+MouseLeft" value="' + esc(s.dragKey || '') + '"') +
    settingsCheck('dragOn', '启用拖拽快捷键', s.dragEnabled === true) + '</div>', '保存',
  () => saveCaptureEditor('dragSettings', { value: modalField('dragField').value, flag: modalField('dragOn').checked }));
  const field = modalField('dragField');
  const box = modalField('dragOn');
  recordKeys(field, (ev) => {
    if (plainErase(ev)) { field.value = ''; box.checked = false; }
  });
  field.addEventListener('contextmenu', (ev) => ev.preventDefault());
  field.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 && ev.button !== 2) return;
    if (ev.metaKey || !(ev.ctrlKey || ev.shiftKey || ev.altKey)) return;
    ev.preventDefault();
    if (!captureLive()) return;
    field.value = [ev.ctrlKey && 'Ctrl', ev.shiftKey && 'Shift', ev.altKey && 'Alt', ev.button === 0 ? 'MouseLeft' : 'MouseRight'].filter(Boolean).join('+');
    box.checked = true;
  });
  return modalField('dragEditor');
}

// The drop position editor: the tray previews the drop zone while the
// sub-page is open; buttons save at once, the slider saves on release.
function mountDropEditor() {
  const start = dropPositionOf(s);
  const el = mountPanel(settingsGroup('位置与实时预览',
    '<fieldset class="set-fieldset" id="dropPanel" disabled><div class="set-edges">' +
    Object.keys(DROP_EDGES).map((k) => '<button type="button" class="set-choice" data-edge="' + k + '">' + DROP_EDGES[k] + '</button>').join('') +
    '</div><p class="set-label"><span id="dropAxis"></span> <output id="dropPercent"></output></p>' +
    '<div class="set-slide"><button type="button" id="dropDown"></button><input type="range" id="dropSlider" min="0" max="100" step="1">' +
    '<button type="button" id="dropUp"></button></div><p class="set-note" id="dropHint"></p>' +
    '<div class="set-buttons"><button type="button" id="dropCenter">恢复居中</button></div></fieldset>' +
    settingsNote('预览跟随鼠标所在屏幕，预览期间不接收文件。调整自动保存，切换边缘后从中点开始。')));
  const q = (id) => el.querySelector('#' + id);
  const drop = {
    el, panel: q('dropPanel'), slider: q('dropSlider'), down: q('dropDown'), up: q('dropUp'),
    edge: start.edge, percent: start.percent, confirmed: null, seq: ++settingsView.dropSeq,
  };
  settingsView.drop = drop;
  for (const b of el.querySelectorAll('[data-edge]')) b.onclick = () => changeDrop(drop, 'step', b.dataset.edge, drop.percent);
  drop.down.onclick = () => changeDrop(drop, 'step', drop.edge, drop.percent - 1);
  drop.up.onclick = () => changeDrop(drop, 'step', drop.edge, drop.percent + 1);
  q('dropCenter').onclick = () => changeDrop(drop, 'step', drop.edge, 50);
  drop.slider.addEventListener('input', () => changeDrop(drop, 'move', drop.edge, Number(drop.slider.value)));
  drop.slider.addEventListener('change', () => {
    call('dropPreview', { state: 'save' }).then((r) => { if (validPosition(r)) drop.confirmed = r; }).catch(report);
  });
  paintDrop(drop);
  call('dropPreview', { state: 'begin' }).then((r) => {
    if (settingsView.drop !== drop) return;
    if (!validPosition(r)) throw new Error('投递浮窗位置无效，请重新打开位置设置');
    drop.edge = r.edge;
    drop.percent = r.percent;
    drop.confirmed = { edge: r.edge, percent: r.percent };
    drop.panel.disabled = false;
    paintDrop(drop);
  }).catch(report);
}

function paintDrop(drop) {
  const el = drop.el;
  const flat = drop.edge === 'top' || drop.edge === 'bottom';
  for (const b of el.querySelectorAll('[data-edge]')) b.setAttribute('aria-pressed', String(b.dataset.edge === drop.edge));
  el.querySelector('#dropAxis').textContent = flat ? '水平位置' : '垂直位置';
  el.querySelector('#dropPercent').textContent = drop.percent + '%';
  drop.slider.value = String(drop.percent);
  drop.slider.setAttribute('aria-label', flat ? '水平位置' : '垂直位置');
  drop.down.textContent = flat ? '←' : '↑';
  drop.up.textContent = flat ? '→' : '↓';
  drop.down.setAttribute('aria-label', flat ? '左移 1%' : '上移 1%');
  drop.up.setAttribute('aria-label', flat ? '右移 1%' : '下移 1%');
  drop.down.disabled = drop.percent <= 0;
  drop.up.disabled = drop.percent >= 100;
  el.querySelector('#dropHint').textContent = flat ? '从左到右 · 每次微调 1%' : '从上到下 · 每次微调 1%';
}

// One change: the same edge keeps its clamped percent, another edge starts
// at its centre. A refused change goes back to what the tray last saved.
async function changeDrop(drop, state, edge, percent) {
  if (settingsView.drop !== drop || drop.panel.disabled || !own(DROP_EDGES, edge)) return;
  const p = edge === drop.edge ? Math.min(100, Math.max(0, Math.round(percent))) : 50;
  drop.edge = edge;
  drop.percent = p;
  paintDrop(drop);
  try {
    const r = await call('dropPreview', { state: state, value: edge, mask: p });
    if (state === 'step' && validPosition(r)) drop.confirmed = { edge: r.edge, percent: r.percent };
  } catch (e) {
    if (settingsView.drop === drop && drop.confirmed) {
      drop.edge = drop.confirmed.edge;
      drop.percent = drop.confirmed.percent;
      paintDrop(drop);
    }
    report(e);
  }
}

// "打开投递浮窗": end the preview, back to the index, then open the real
// drop zone unless the editor was opened again meanwhile.
async function openDropZone() {
  leaveSettingsSub();
  settingsRedraw();
  const seq = settingsView.dropSeq;
  if (settingsView.dropEnded) await settingsView.dropEnded;
  if (settingsView.dropSeq !== seq || settingsView.drop) return;
  await call('dropzone', { id: s.target || '' });
}

(function settingsStyles() {
  const style = document.createElement('style');
  style.textContent = `
.set-group { margin: 14px 0 18px; display: flex; flex-direction: column; gap: 2px; }
.set-head { font-size: 13px; font-weight: 600; color: var(--sub); margin: 0 0 6px; display: flex; align-items: center; gap: 8px; }
.set-badge { font-weight: 400; font-size: 12px; padding: 1px 8px; border-radius: 9px; background: var(--secondary); color: var(--text); }
.set-row { display: flex; align-items: center; gap: 12px; width: 100%; text-align: left; background: var(--panel);
  border: 0; border-radius: 10px; padding: 10px 14px; min-height: 52px; }
.set-row:hover { background: var(--raised); }
.set-static:hover { background: var(--panel); }
.set-text { display: flex; flex-direction: column; flex: 1; min-width: 0; }
.set-title { font-weight: 500; }
.set-sum { color: var(--sub); font-size: 12.5px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.set-warnText { color: var(--warn); }
.set-go { color: var(--sub); font-size: 18px; }
.set-dot { width: 12px; height: 12px; border-radius: 50%; flex: none; }
.set-switch { width: 42px; height: 24px; border-radius: 12px; padding: 0; position: relative; flex: none; background: var(--secondary); }
.set-switch::after { content: ''; position: absolute; top: 3px; left: 3px; width: 16px; height: 16px; border-radius: 50%; background: var(--sub); transition: left .12s; }
.set-switch[aria-checked="true"] { background: var(--accent); }
.set-switch[aria-checked="true"]::after { left: 21px; background: var(--ink); }
.set-switch:disabled { opacity: .45; }
.set-buttons { display: flex; flex-wrap: wrap; gap: 8px; margin: 6px 0; }
.set-choice[aria-pressed="true"] { outline: 2px solid var(--accent); }
.set-swatch { display: inline-flex; width: 16px; height: 16px; border-radius: 50%; margin-right: 6px; vertical-align: -3px;
  align-items: center; justify-content: center; font-size: 11px; color: #fff; }
.set-card { background: var(--panel); border-radius: 10px; padding: 12px 14px; }
.set-card h3 { margin: 0 0 4px; font-size: 15px; }
.set-note, .set-hint { color: var(--sub); font-size: 12.5px; margin: 4px 0; display: block; }
.set-warn { color: var(--warn); font-size: 12.5px; margin: 4px 0; }
.set-panel { padding-bottom: 18px; }
.set-label { display: block; margin: 10px 0 4px; color: var(--sub); font-size: 12.5px; }
.set-input { width: 100%; font: inherit; color: var(--text); background: var(--field); border: 1px solid var(--line); border-radius: 8px; padding: 7px 10px; }
.set-input:disabled { opacity: .55; }
.set-slide { display: flex; align-items: center; gap: 10px; }
.set-slide input[type=range] { flex: 1; accent-color: var(--accent); }
.set-check input { accent-color: var(--accent); }
.set-check { display: flex; align-items: center; gap: 8px; margin: 8px 0 2px; }
.set-fieldset { border: 1px solid var(--line); border-radius: 10px; margin: 10px 0; padding: 6px 12px 10px; }
.set-fieldset:disabled { opacity: .55; }
.set-about { display: flex; align-items: center; gap: 14px; margin: 14px 0; }
.set-about > span:last-child { display: flex; flex-direction: column; }
.set-logo img { width: 56px; height: 56px; border-radius: 14px; }
.set-ring { display: flex; align-items: center; gap: 12px; margin: 6px 0; }
.set-edges { display: flex; gap: 8px; flex-wrap: wrap; }
`;
  document.head.append(style);
})();
