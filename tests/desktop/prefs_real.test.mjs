// The settings pages against the real program: a `murvane` A with its
// desktop window in the loopback page host, the page in headless Chromium,
// driven by role and text as a user clicks; every effect is read back from
// A's config.json, the files, the relay and the X windows.
//
// The C++ runner (desktop_prefs_real_test) runs it in a network namespace of
// its own and gives it an Xvfb display and a private session bus
// (MURVANE_TEST_DISPLAY, MURVANE_TEST_BUS), on which A runs with its GTK
// tray, and the tracked send tool (MURVANE_LAN_TOOL), with which the test
// pushes a file to A as a LAN peer of its group; without a display the drop
// zone's test is skipped and A runs headless.
//
// Values the page's own controls refuse to send (a port of 0, 13 threads, a
// cache of 63 MiB, a day count as text, empty appearance fields, a drop
// position of 101 %) go through the page's own `call`, so that A's own
// checks answer them, as do the relay storage bounds (the fields refuse
// them too) and the staged-item calls, which no control sends directly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { X509Certificate, createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { until } from './tray_double.mjs';
import { RealMurvane, RealRelay } from './real_murvane.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

// Waits that a fully loaded machine still meets.
const WAIT = 30000;
const DISPLAY = process.env.MURVANE_TEST_DISPLAY || '';
const run = promisify(execFile);

const INVALID_SERVER = '请输入有效的 HTTP 或 HTTPS 地址，可含路径和 1–65535 端口，不能含用户信息、空格、查询或片段';

let a;
let relay;
let recorder;
let browser;
let context;
let page;
const errors = [];

before(async () => {
  if (process.env.MURVANE_RELAY_BINARY) {
    relay = new RealRelay();
    await relay.start();
  }
  // A recording xdg-open first on A's PATH: a copy of the file it was
  // handed with that file's mode, then its arguments, one line each, last:
  // once a call's line is there, the copy of its file is whole.
  recorder = mkdtempSync(join(tmpdir(), 'murvane-xdg-'));
  writeFileSync(join(recorder, 'xdg-open'), '#!/bin/sh\n' +
    `for f in "$@"; do stat -c %a "$f" > '${recorder}/mode'; cat "$f" > '${recorder}/page.tmp'; mv '${recorder}/page.tmp' '${recorder}/page.html'; done\n` +
    `printf '%s\\n' "$@" >> '${recorder}/args'\n`, { mode: 0o755 });
  const env = { PATH: recorder + ':/usr/bin:/bin' };
  if (relay) env.SSL_CERT_FILE = relay.cert;
  if (DISPLAY) {
    env.DISPLAY = DISPLAY;
    env.DBUS_SESSION_BUS_ADDRESS = process.env.MURVANE_TEST_BUS || '';
  }
  a = new RealMurvane(env);
  const url = await a.start();
  browser = await chromium.launch({ executablePath: process.env.MURVANE_CHROMIUM, headless: true, args: ['--no-sandbox'] });
  context = await browser.newContext({ viewport: { width: 1040, height: 740 } });
  await openPage(url);
});

async function openPage(url) {
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await until('the home page', () => page.evaluate(() => typeof page !== 'undefined' && page === 0), WAIT);
}

after(async () => {
  if (context) await context.close();
  if (browser) await browser.close();
  if (a) await a.stop();
  if (relay) await relay.stop();
  if (recorder) rmSync(recorder, { recursive: true, force: true });
});

// The config key reaching want, within 10 s.
async function stored(key, want) {
  try {
    await until(`${key} = ${JSON.stringify(want)}`, () => {
      const v = a.config()[key];
      return JSON.stringify(v === undefined ? null : v) === JSON.stringify(want);
    }, WAIT);
  } catch (e) {
    assert.deepEqual(a.config()[key], want, key);
  }
}

// The page's own call: {data} or {error} as the page sees it.
const pageCall = (action, fields) => page.evaluate(([act, f]) => call(act, f)
  .then((d) => ({ data: d }), (e) => ({ error: errorText(e) })), [action, fields]);

async function openSub(job) {
  await page.click('#nav button[data-page="3"]');
  await until('the index', async () => (await page.textContent('#title')) === '设置');
  await page.click(`.set-row[data-job="${job}"]`);
}

const toastIs = (want) => until('the toast ' + want, async () => (await page.textContent('#toast')) === want, WAIT);
const modalErrorIs = (want) => until('the dialog error ' + want, async () => (await page.textContent('#modalError')) === want, WAIT);

async function rowDialog(row, title) {
  await page.locator('.set-row').filter({ has: page.getByText(row, { exact: true }) }).click();
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.waitFor({ timeout: WAIT });
  return dialog;
}

async function closeDialog() {
  await page.click('#modalClose');
  await until('the dialog closed', () => page.isHidden('#veil'), WAIT);
}

test('the whole run shares one network namespace of its own with loopback alone', { skip: !DISPLAY && 'not under the runner' }, async () => {
  const { readlinkSync } = await import('node:fs');
  const { networkInterfaces } = await import('node:os');
  const ns = (pid) => readlinkSync(`/proc/${pid}/ns/net`);
  const own = ns('self');
  // The process that started the runner stayed outside.
  assert.notEqual(own, ns(process.env.MURVANE_OUTSIDE_PID), 'not the namespace the runner was started in');
  assert.deepEqual(Object.keys(networkInterfaces()), ['lo']);
  assert.equal(ns(a.child.pid), own, 'A');
  assert.equal(ns(relay.child.pid), own, 'the relay');
  assert.match(relay.url, /^https:\/\/127\.0\.0\.1:/);
  // A's tray is on the display.
  const tray = await x11('/usr/bin/xdotool', ['search', '--class', 'MurvaneTrayWindowClass']);
  assert.notEqual(tray.trim(), '', 'the tray\'s window');
});

test('"默认仅通过局域网发送" off and on', async () => {
  await openSub('network');
  const sw = page.getByRole('switch', { name: '默认仅通过局域网发送' });
  await until('the switch known', async () => !(await sw.isDisabled()), WAIT);
  const settle = async (want) => {
    await until('the switch at ' + want, async () => (await sw.getAttribute('aria-checked')) === String(want) &&
      (await sw.getAttribute('aria-busy')) === null, WAIT);
  };
  if ((await sw.getAttribute('aria-checked')) !== 'true') {
    await sw.click();
    await settle(true);
    await stored('send_lan_only', true);
  }
  await sw.click();
  await settle(false);
  // false is the default and is left out of the file.
  await stored('send_lan_only', null);
  await sw.click();
  await settle(true);
  await stored('send_lan_only', true);
});

test('values: the page\'s dialogs and slider, and A refusing what they cannot send', async () => {
  await openSub('network');
  let dialog = await rowDialog('局域网直连端口', '局域网直连端口');
  await dialog.getByLabel('局域网直连端口').fill('65535');
  await dialog.getByRole('button', { name: '保存' }).click();
  await until('the port dialog closed', () => page.isHidden('#veil'), WAIT);
  await stored('lan_port', 65535);

  // The slider at 3 with "保存到本机".
  const slider = page.getByLabel('公网大文件并发上限');
  await slider.focus();
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#netThreadsText'), '3 个线程');
  await page.getByRole('button', { name: '保存到本机' }).click();
  await toastIs('并发上限已保存到本机');
  await stored('relay_max_threads', 3);

  await openSub('storage');
  dialog = await rowDialog('缓存与传输记录保留天数', '缓存与历史');
  await dialog.getByLabel('缓存与传输记录保留天数').fill('30');
  await dialog.getByLabel('缓存上限（MiB）').fill('64');
  await dialog.getByRole('button', { name: '保存' }).click();
  await until('the limits dialog closed', () => page.isHidden('#veil'), WAIT);
  await stored('cache_retention_days', 30);
  await stored('cache_max_mb', 64);
  await stored('lan_port', 65535);

  const before = a.config();
  const refused = [
    ['port', { mask: 0 }, '局域网端口范围为 1–65535'],
    ['port', { mask: 65536 }, '局域网端口范围为 1–65535'],
    ['threads', { mask: 13 }, '中转线程数范围为 1–12'],
    ['limits', { state: 'storage', value: JSON.stringify({ cacheDays: 30, cacheMB: 63 }) }, '缓存容量范围为 64–102400 MiB'],
    // With no page named the limits are the port's.
    ['limits', { state: '', value: JSON.stringify({ cacheDays: 30, cacheMB: 64 }) }, '局域网端口范围为 1–65535'],
    ['limits', { state: 'storage', value: '{"cacheDays":"30","cacheMB":64}' }, '端口、缓存和线程数必须为整数'],
    ['appearance', { value: '', state: '' }, '无效的主题'],
  ];
  for (const [action, fields, want] of refused) {
    assert.deepEqual(await pageCall(action, fields), { error: want }, action + ' ' + JSON.stringify(fields));
  }
  assert.deepEqual(a.config(), before, 'nothing refused was stored');

  // "深色" then an accent.
  await openSub('appearance');
  const dark = page.getByRole('button', { name: '深色' });
  await dark.click();
  await until('深色 pressed', async () => (await dark.getAttribute('aria-pressed')) === 'true', WAIT);
  await stored('theme', 'dark');
  // The page takes no second appearance click until A has answered the
  // first; the tray's push after the save can redraw the page before that.
  await until('the theme call answered', () => page.evaluate(() => !settingsView.appearanceBusy), WAIT);
  const teal = page.getByRole('button', { name: '青碧色' });
  await teal.click();
  await until('青碧色 pressed', async () => (await teal.getAttribute('aria-pressed')) === 'true', WAIT);
  await stored('accent', 'teal');
  await stored('theme', 'dark');
});

test('the "本机名称" dialog stores the name and refuses blanks', async () => {
  await openSub('devices');
  let dialog = await rowDialog('本机名称', '本机名称');
  await dialog.getByLabel('本机名称').fill('  书房电脑 ');
  await dialog.getByRole('button', { name: '保存' }).click();
  await until('the name dialog closed', () => page.isHidden('#veil'), WAIT);
  await stored('device_name', '书房电脑');

  dialog = await rowDialog('本机名称', '本机名称');
  await dialog.getByLabel('本机名称').fill('   ');
  await dialog.getByRole('button', { name: '保存' }).click();
  await modalErrorIs('请填写本机名称');
  assert.equal(await dialog.isVisible(), true);
  await closeDialog();
  assert.equal(a.config().device_name, '书房电脑');
});

test('the connection editor refuses "ftp://x" and stores nothing', async () => {
  await openSub('network');
  const before = a.config();
  const server = page.getByLabel('服务器地址');
  await server.fill('ftp://x');
  await page.getByRole('button', { name: '保存连接设置' }).click();
  await toastIs(INVALID_SERVER);
  assert.deepEqual(a.config(), before);
  assert.equal(await server.inputValue(), 'ftp://x');
  assert.deepEqual(errors, []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the connection editor stores a new address and keeps the key; an old address is refused', async () => {
  await openSub('network');
  const token = a.config().token;
  assert.ok(token, 'A has a group key');
  const address = 'http://127.0.0.1:9/relay';
  await page.getByLabel('服务器地址').fill(address);
  assert.equal(await page.getByLabel('共享密钥').inputValue(), '');
  await page.getByRole('button', { name: '保存连接设置' }).click();
  await toastIs('连接设置已保存');
  await stored('server_url', address);
  assert.equal(a.config().token, token);

  // A save bound to the address before the change.
  const before = a.config();
  const version = await page.evaluate(() => s.sendGroup);
  assert.deepEqual(await pageCall('settings', { state: 'connection', version, address: '', value: 'http://127.0.0.1:10' }),
    { error: '服务器或设备组已变化，请重新打开网络与传输' });
  assert.deepEqual(a.config(), before);
});

test('"完全断开服务器" on and off, with the footer following', async () => {
  await openSub('network');
  const sw = page.getByRole('switch', { name: '完全断开服务器' });
  const foot = () => page.textContent('#footServer');
  await until('the server shown', async () => (await foot()) !== '纯局域网', WAIT);
  await sw.click();
  await stored('disconnect', true);
  await until('the footer', async () => (await foot()) === '已断开服务器', WAIT);
  await until('the switch on', async () => (await sw.getAttribute('aria-busy')) === null, WAIT);
  await sw.click();
  await stored('disconnect', null);
  await until('the footer back', async () => (await foot()) !== '已断开服务器', WAIT);
});

test('"开机启动" takes the autostart entry away and puts it back', async () => {
  const { readdirSync } = await import('node:fs');
  const entries = () => { try { return readdirSync(a.home + '/.config/autostart'); } catch (e) { return []; } };
  await openSub('shortcuts');
  const sw = page.getByRole('switch', { name: '开机启动' });
  await until('the switch known', async () => !(await sw.isDisabled()), WAIT);
  const settled = (want) => until('the switch at ' + want, async () => (await sw.getAttribute('aria-checked')) === String(want) &&
    (await sw.getAttribute('aria-busy')) === null, WAIT);
  // A new configuration turns autostart on at the first start.
  await settled(true);
  assert.equal(entries().length, 1);
  assert.equal((await pageCall('system', {})).data.autostart, true);
  await sw.click();
  await settled(false);
  await until('the entry gone', () => entries().length === 0, WAIT);
  assert.equal((await pageCall('system', {})).data.autostart, false);
  await sw.click();
  await settled(true);
  await until('the entry back', () => entries().length === 1, WAIT);
  assert.equal((await pageCall('system', {})).data.autostart, true);
});

test('taskbar, send notices and drag settings through A\'s checks', async () => {
  const notices = { enabled: true, start: true, failure: false, success: true, sound: false };
  const four = Object.assign({}, notices);
  delete four.sound;
  const rows = [
    ['taskbarSettings', { value: 'all', state: '#ff8a1' }, { error: '无效的任务栏统计范围或颜色' }, null],
    ['taskbarSettings', { value: 'all', state: '#ff8a1f' }, { data: null }, ['taskbar_color', '#FF8A1F']],
    ['sendNoticeSettings', { value: JSON.stringify(four) }, { error: '无效的发送通知设置' }, null],
    ['sendNoticeSettings', { value: JSON.stringify(notices) }, { data: null }, ['windows_send_notices', notices]],
    ['dragSettings', { value: 'Ctrl+A', flag: true }, { error: '请选择有效的鼠标拖拽组合' }, null],
  ];
  for (const [action, fields, want, effect] of rows) {
    const before = a.config();
    const got = await pageCall(action, fields);
    assert.deepEqual(got, want, action + ' ' + JSON.stringify(fields));
    if (effect) await stored(effect[0], effect[1]);
    else assert.deepEqual(a.config(), before, action + ' stored nothing');
  }

  // Switched off with no gesture: only the switch changes.
  const before = a.config();
  assert.deepEqual(await pageCall('dragSettings', { value: '', flag: false }), { data: null });
  await stored('hotkey_enabled', false);
  const after = a.config();
  delete before.hotkey_enabled;
  delete after.hotkey_enabled;
  assert.deepEqual(after, before);
});

// The folder the receive folder test stored; the LAN push lands there.
let receiveDir = '';

test('the receive folder dialog: a relative path refused, a clean absolute one stored', async () => {
  const { mkdirSync } = await import('node:fs');
  const dir = a.home + '/received';
  mkdirSync(dir);
  await openSub('storage');
  let dialog = await rowDialog('接收位置', '接收位置');
  const before = a.config();
  await dialog.getByLabel('接收文件保存位置').fill('rel/dir');
  await dialog.getByRole('button', { name: '保存' }).click();
  await modalErrorIs('请选择完整保存路径');
  assert.deepEqual(a.config(), before);
  await dialog.getByLabel('接收文件保存位置').fill(dir + '/./');
  await dialog.getByRole('button', { name: '保存' }).click();
  await until('the folder dialog closed', () => page.isHidden('#veil'), WAIT);
  await stored('receive_dir', dir);
  receiveDir = dir;
  assert.deepEqual(errors, []);
});

test('a file pushed by a LAN peer of A\'s group lands in the new receive folder', { skip: !process.env.MURVANE_LAN_TOOL && 'no LAN send tool' }, async () => {
  const { mkdirSync } = await import('node:fs');
  assert.ok(receiveDir, 'the receive folder was stored');
  const cfg = a.config();
  // The peer pins A's certificate as a paired device does.
  const fingerprint = createHash('sha256').update(new X509Certificate(readFileSync(join(a.data, 'cert.pem'))).raw).digest('hex');
  const outgoing = join(a.home, 'outgoing');
  mkdirSync(outgoing);
  const content = 'pushed to the folder ' + randomBytes(8).toString('hex') + '\n';
  writeFileSync(join(outgoing, 'from-peer.txt'), content);
  const { stdout } = await run(process.env.MURVANE_LAN_TOOL, [
    'send', '--token', cfg.token, '--from', 'android-prefs0peer', '--peer', cfg.device_id, '--fp', fingerprint,
    '--addr', '127.0.0.1:' + a.port(), '--batch', 'b_' + randomBytes(16).toString('hex'), '--total', '1',
    join(outgoing, 'from-peer.txt')], { timeout: 120000 });
  assert.match(stdout, /^result \{"error":"","count":1,/m, stdout);
  const arrived = () => { try { return readFileSync(join(receiveDir, 'from-peer.txt'), 'utf8'); } catch (e) { return ''; } };
  await until('the file in the receive folder', () => arrived() === content, WAIT);
  const { existsSync } = await import('node:fs');
  assert.equal(existsSync(join(a.data, 'Received', 'from-peer.txt')), false, 'not in the default folder');
});

test('shortcuts: recorded and saved, A\'s checks of the record and of the global consent', async () => {
  await openSub('shortcuts');
  await page.getByRole('button', { name: /键盘快捷键/ }).click();
  const dialog = page.getByRole('dialog', { name: '键盘快捷键' });
  await dialog.waitFor({ timeout: WAIT });
  const files = dialog.getByLabel('发送选中的文件');
  await files.click();
  await page.keyboard.press('Control+Shift+KeyF');
  assert.equal(await files.inputValue(), 'Ctrl+Shift+F');
  await dialog.getByLabel('我了解快捷键可能与资源管理器或其他应用冲突').check();
  await dialog.getByRole('button', { name: '保存' }).click();
  await until('the shortcut dialog closed', () => page.isHidden('#veil'), WAIT);
  await stored('files_key', 'Ctrl+Shift+F');

  await until('the snapshot with the key', () => page.evaluate(() => s.filesKey === 'Ctrl+Shift+F'), WAIT);
  const keys = await page.evaluate(() => ({ files: s.filesKey || '', clipboard: s.clipboardKey || '', pull: s.pullKey || '' }));
  const record = (extra) => ({ value: JSON.stringify(Object.assign({}, keys, { global: false, confirmed: false }, extra)) });
  const before = a.config();
  const refused = [
    [record({ extra: '' }), '无效的快捷键设置'],
    [record({ global: 'true' }), '无效的快捷键设置'],
    [record({ global: true }), '请先确认全局快捷键可能冲突或误发送'],
  ];
  for (const [fields, want] of refused) {
    assert.deepEqual(await pageCall('shortcutSettings', fields), { error: want }, fields.value);
  }
  assert.deepEqual(a.config(), before);
  assert.deepEqual(await pageCall('shortcutSettings', record({ global: true, confirmed: true })), { data: null });
  await stored('hotkeys_global', true);
  // The same global set again needs no new consent.
  assert.deepEqual(await pageCall('shortcutSettings', record({ global: true })), { data: null });
  await stored('hotkeys_global', true);
  await stored('files_key', 'Ctrl+Shift+F');
});

test('the drag editor: Ctrl+Alt and a left click saved and switched on', async () => {
  await openSub('dropPosition');
  await page.getByRole('button', { name: /拖拽快捷键/ }).click();
  const dialog = page.getByRole('dialog', { name: '拖拽快捷键' });
  await dialog.waitFor({ timeout: WAIT });
  const field = dialog.getByLabel('拖文件打开投递浮窗');
  await field.click({ modifiers: ['Control', 'Alt'] });
  assert.equal(await field.inputValue(), 'Ctrl+Alt+MouseLeft');
  await dialog.getByLabel('启用拖拽快捷键').check();
  await dialog.getByRole('button', { name: '保存' }).click();
  await until('the drag dialog closed', () => page.isHidden('#veil'), WAIT);
  await stored('quick_send_hotkey', 'Ctrl+Alt+MouseLeft');
  await stored('hotkey_enabled', true);
  assert.deepEqual(errors, []);
});

test('relay storage with the real relay: read, applied and read back, and A\'s refusals', { skip: !process.env.MURVANE_RELAY_BINARY && 'no relay binary' }, async () => {
  await openSub('network');
  const former = a.config().server_url;
  await page.getByLabel('服务器地址').fill(relay.url);
  await page.getByLabel('共享密钥').fill(relay.token);
  await page.getByRole('button', { name: '保存连接设置' }).click();
  await toastIs('连接设置已保存');
  await stored('server_url', relay.url);
  await stored('token', relay.token);
  await until('the snapshot with the relay', () => page.evaluate((u) => s.server === u, relay.url), WAIT);

  const hours = page.getByLabel('保留时间（小时）');
  const mb = page.getByLabel('单文件上限（MB）');
  await page.getByRole('button', { name: '读取设置' }).click();
  await until('the VPS fields', async () => (await hours.inputValue()) === '24' && (await mb.inputValue()) === '50', WAIT);
  await hours.fill('36');
  await mb.fill('200');
  await page.getByRole('button', { name: '应用到 VPS' }).click();
  await toastIs('暂存设置已应用到 VPS');
  const version = await page.evaluate(() => s.sendGroup);
  assert.deepEqual(await pageCall('vps', { state: 'bound', id: relay.url, version }), { data: { mb: 200, hours: 36 } });

  const rows = [
    ['vps', { state: 'bound', id: relay.url, version, value: '49', address: '36' }, { error: 'VPS 暂存容量须为至少 50 MB 的有效整数' }],
    ['vps', { state: 'bound', id: relay.url, version, value: '200', address: '0' }, { error: 'VPS 暂存期限须为至少 1 小时的有效整数' }],
    ['vps', { state: 'bound', id: former, version }, { error: '服务器或设备组已变化，请重新打开网络与传输' }],
    ['pending', {}, { data: [] }],
    ['revoke', { value: 'a/b' }, { error: '缺少有效的暂存文件编号' }],
  ];
  for (const [action, fields, want] of rows) {
    assert.deepEqual(await pageCall(action, fields), want, action + ' ' + JSON.stringify(fields));
  }
  assert.deepEqual(await pageCall('vps', { state: 'bound', id: relay.url, version }), { data: { mb: 200, hours: 36 } });
  assert.deepEqual(errors, []);
});

test('the web pairing launch (--web-pair) hands xdg-open a private file that forwards to the pairing page', async () => {
  const recorded = (name) => { try { return readFileSync(join(recorder, name), 'utf8'); } catch (e) { return ''; } };
  assert.equal(await a.launch(['--web-pair']), 0);
  const calls = () => recorded('args').split('\n').filter(Boolean).length;
  await until('xdg-open started', () => calls() === 1, WAIT);
  const args = recorded('args').trim().split('\n');
  assert.equal(args.length, 1);
  assert.doesNotMatch(args[0], /pair\?k=/, 'the link is not an argument');
  assert.equal(recorded('mode').trim(), '600');
  const m = /http:\/\/127\.0\.0\.1:(\d+)\/pair\?k=([A-Z2-7]{26})(?![A-Za-z0-9])/.exec(recorded('page.html'));
  assert.ok(m, recorded('page.html'));
  const [link, port, key] = [m[0], m[1], m[2]];

  const ok = await fetch(link);
  assert.equal(ok.status, 200);
  assert.match(ok.headers.get('cache-control') || '', /no-store/);
  assert.match(ok.headers.get('referrer-policy') || '', /no-referrer/);
  const nonce = /script-src 'nonce-([^']+)'/.exec(ok.headers.get('content-security-policy') || '');
  assert.ok(nonce, 'a nonce in the policy');
  const body = await ok.text();
  assert.ok(body.includes(`<script nonce="${nonce[1]}"`), "the script carries the policy's nonce");
  // The page carries the group's pairing link, as the settings show it.
  const uri = (await pageCall('pairURI', {})).data;
  assert.match(uri, /^murvane:\/\/pair\?/);
  assert.ok(body.includes(`value="${uri.replace(/&/g, '&amp;')}"`), 'the link, escaped, in the page');
  // Its QR code, as a phone's camera reads it, is that link.
  const qr = /<img src="data:image\/png;base64,([A-Za-z0-9+/=]+)"/.exec(body);
  assert.ok(qr, 'a QR image in the page');
  writeFileSync(join(recorder, 'qr.png'), Buffer.from(qr[1], 'base64'));
  const decoded = await run('/usr/bin/zbarimg', ['--raw', '-q', join(recorder, 'qr.png')], { timeout: WAIT });
  assert.equal(decoded.stdout.trim(), uri);

  const net = await import('node:net');
  const raw = (request) => new Promise((resolve) => {
    const sock = net.connect(Number(port), '127.0.0.1', () => sock.write(request));
    let out = '';
    sock.setTimeout(10000, () => sock.destroy());
    sock.on('data', (d) => { out += d; });
    sock.on('close', () => resolve(out));
    sock.on('error', () => resolve(out));
  });
  const get = (host, path) => `GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`;
  const forbidden = [
    get(`localhost:${port}`, `/pair?k=${key}`),
    get(`127.0.0.1:${port}`, `/pair?k=${key.toLowerCase()}`),
    get(`127.0.0.1:${port}`, `/pair?k=${key.slice(1)}`),
    get(`127.0.0.1:${port}`, '/pair'),
    `POST /pair?k=${key} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`,
  ];
  for (const request of forbidden) {
    const answer = await raw(request);
    assert.match(answer, /^HTTP\/1\.1 403/, request);
    assert.match(answer, /\r\n\r\nForbidden/, request);
  }

  // No process holds the link among its arguments.
  const { readdirSync } = await import('node:fs');
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmdline = '';
    try { cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch (e) { continue; }
    assert.ok(!cmdline.includes(key), 'the key in the arguments of ' + pid);
  }

  // After an address change a reload shows the new one.
  const version = await page.evaluate(() => s.sendGroup);
  const server = await page.evaluate(() => s.server);
  const moved = 'https://127.0.0.1:9/moved';
  assert.equal((await pageCall('settings', { state: 'connection', version, address: server, value: moved })).data.address, moved);
  const reloaded = await (await fetch(link)).text();
  assert.ok(reloaded.includes('url=' + encodeURIComponent(moved)), 'the new address in the link');

  // The launch again: the same link.
  assert.equal(await a.launch(['--web-pair']), 0);
  await until('xdg-open again', () => calls() === 2, WAIT);
  assert.ok(recorded('page.html').includes(link), recorded('page.html'));
});

// The drop zone as the X server has it, read by a second X client: the
// mapped window of the zone's class titled "发送至 Murvane", its place and
// size; null while none is shown.
const X_ENV = { DISPLAY, LANG: 'C.UTF-8', PATH: '/usr/bin:/bin' };
async function x11(cmd, args) {
  // xdotool search ends with 1 when it finds nothing.
  try { return (await run(cmd, args, { env: X_ENV, timeout: WAIT })).stdout; } catch (e) { return e.stdout || ''; }
}
function geometry(info) {
  const n = (label) => Number(new RegExp(label + ':\\s+(-?\\d+)').exec(info)?.[1]);
  return {
    x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height'),
    viewable: /Map State: IsViewable/.test(info),
  };
}
async function shownZone() {
  const ids = (await x11('/usr/bin/xdotool', ['search', '--class', 'MurvaneDropZoneWindowClass'])).split('\n').filter(Boolean);
  for (const id of ids) {
    const name = await x11('/usr/bin/xprop', ['-id', id, '_NET_WM_NAME']);
    if (!name.startsWith('_NET_WM_NAME(UTF8_STRING) = "发送至 Murvane"')) continue;
    const g = geometry(await x11('/usr/bin/xwininfo', ['-id', id]));
    if (g.viewable && g.width > 1 && g.height > 1) return g;
  }
  return null;
}
const zoneWhere = (what, test) => until('the drop zone ' + what, async () => {
  const z = await shownZone();
  return z && test(z) && z;
}, WAIT);
const zoneHidden = (what) => until('the drop zone hidden ' + what, async () => (await shownZone()) === null, WAIT);

test('the drop zone position: previewed on the screen, moved and saved, hidden when the page or the window goes', { skip: !DISPLAY && 'no display' }, async () => {
  const root = geometry(await x11('/usr/bin/xwininfo', ['-root']));
  assert.ok(root.width > 0 && root.height > 0, 'the screen size');
  // The zone keeps 24 px from its edge at 96 dpi (no window manager: the
  // work area is the screen) and sits at percent of the room left along it.
  const along = (room, percent) => Math.floor(percent * room / 100);
  assert.equal(await shownZone(), null, 'no zone before the page opens');

  await openSub('dropPosition');
  let zone = await zoneWhere('at the top centre', (z) => z.y === 24 && z.x === along(root.width - z.width, 50));
  assert.ok(Math.abs(zone.x + zone.width / 2 - root.width / 2) <= 1, JSON.stringify(zone));
  assert.equal(await page.textContent('#dropPercent'), '50%');
  // The preview alone changes nothing stored.
  assert.deepEqual(a.config().windows_drop_position, { edge: 'top', percent: 50 });

  const left = page.getByRole('button', { name: '左侧' });
  await until('the editor ready', async () => !(await left.isDisabled()), WAIT);
  await left.click();
  zone = await zoneWhere('at the left edge', (z) => z.x === 24 && z.y === along(root.height - z.height, 50));
  await stored('windows_drop_position', { edge: 'left', percent: 50 });
  assert.equal(await left.getAttribute('aria-pressed'), 'true');

  await page.getByRole('button', { name: '下移 1%' }).click();
  zone = await zoneWhere('one percent lower', (z) => z.x === 24 && z.y === along(root.height - z.height, 51));
  assert.ok(zone.y > along(root.height - zone.height, 50));
  await stored('windows_drop_position', { edge: 'left', percent: 51 });
  assert.equal(await page.textContent('#dropPercent'), '51%');

  // A position no control can give is refused and moves nothing.
  const before = a.config();
  assert.deepEqual(await pageCall('dropPreview', { state: 'move', value: 'left', mask: 101 }),
    { error: '投递浮窗位置无效，请重新打开位置设置' });
  // A move the tray took would reach the screen within moments.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(await shownZone(), zone);
  assert.deepEqual(a.config(), before);

  // Leaving the sub-page ends the preview; the position stays.
  await page.click('#nav button[data-page="0"]');
  await zoneHidden('after leaving the page');
  assert.deepEqual(a.config().windows_drop_position, { edge: 'left', percent: 51 });

  // Opened again it starts where it was saved; closing the window while it
  // shows hides it too.
  await openSub('dropPosition');
  await zoneWhere('back at the saved place', (z) => z.x === 24 && z.y === along(root.height - z.height, 51));
  const closed = await page.evaluate(() => fetch('close', { method: 'POST', body: '' }).then((r) => r.status));
  assert.equal(closed, 200);
  await zoneHidden('after the window closed');
  assert.deepEqual(a.config().windows_drop_position, { edge: 'left', percent: 51 });

  // A new window opens with the tray still running, and no preview.
  await page.close();
  await openPage(await a.openWindow());
  assert.equal(await shownZone(), null);
  assert.deepEqual(errors, []);
});
