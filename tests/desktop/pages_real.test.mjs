// The desktop window's pages against the real program, driven in headless
// Chromium by role and text as a user clicks. The launcher
// (desktop_pages_real_test.cpp) starts A with its loopback page host and B,
// a real murvane in a second network namespace, whose own name and A's
// stored name for it are markup; it passes the page's address, A's
// config.json, A's pid, A's LAN address and link, B's id, LAN port and
// Received folder, and the id of E (a listed Windows device never seen) in
// the environment.
// The steps run in order on one page: what one step saves, the next sees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { until } from './tray_double.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

const EVIL = '<img src=x onerror="window.__pwned=1">B';
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + ' is not set: run this through desktop_pages_real_test');
  return v;
};
const URL_A = env('MURVANE_PAGE_URL');
const CONFIG_A = env('MURVANE_A_CONFIG');
const PID_A = Number(env('MURVANE_A_PID'));
const ADDRESS_A = env('MURVANE_A_ADDRESS');
const LINK_A = env('MURVANE_A_LINK');
const ID_B = env('MURVANE_B_ID');
const PORT_B = env('MURVANE_B_PORT');
const RECEIVED_B = env('MURVANE_B_RECEIVED');
const ID_E = env('MURVANE_E_ID');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const config = () => JSON.parse(readFileSync(CONFIG_A, 'utf8'));
const running = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const hasZbar = (() => { try { execFileSync('sh', ['-c', 'command -v zbarimg'], { stdio: 'ignore' }); return true; } catch { return false; } })();

let browser;
let page;
const errors = [];
const scratch = mkdtempSync(join(tmpdir(), 'murvane-pages-real-'));

before(async () => {
  browser = await chromium.launch({ executablePath: process.env.MURVANE_CHROMIUM, headless: true, args: ['--no-sandbox'] });
  page = await (await browser.newContext({ viewport: { width: 1200, height: 900 } })).newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(URL_A);
});
after(async () => {
  if (page) {
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no markup from a name ran');
  }
  if (browser) await browser.close();
  rmSync(scratch, { recursive: true, force: true });
  assert.deepEqual(errors, []);
});

const nav = (name) => page.locator('#nav').getByRole('button', { name, exact: true }).click();
const toast = (want) => page.waitForFunction((w) => document.getElementById('toast').textContent === w, want, { timeout: 10000 });
const noMarkupRan = async () => {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img:not(.brand-icon):not(.qr)').count(), 0, 'no image from a name');
};

test('home: B found by discovery, the card reads LAN direct, B\'s name as text', async () => {
  await nav('首页');
  // Discovery over the veth finds B within a few announcements; "探测"
  // asks again meanwhile.
  await until('B on the LAN', async () => {
    const card = await page.locator('.conn').first().innerText().catch(() => '');
    if (card.includes('局域网直连')) return true;
    const probe = page.locator('.conn').getByRole('button', { name: '探测' });
    if (await probe.count()) await probe.click().catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    return false;
  }, 45000);
  assert.equal(await page.locator('.conn button.target').innerText(), EVIL);
  await noMarkupRan();
  // The latency of the discovery pass that found B, in whole milliseconds;
  // a LAN recheck hides it meanwhile, the next pass (every 10 s) shows it.
  const badge = page.locator('.conn .pill[title="本机发起局域网发现到收到目标设备首次有效回复的耗时"]');
  await until('the LAN latency badge', async () => /^\d+ms$/.test(await badge.innerText({ timeout: 1000 }).catch(() => '')), 60000);
  assert.match(await page.locator('.conn').first().innerText(), /局域网直连/);
});

const hostState = async () => (await fetch(URL_A + 'state')).json();
const drop = async (files) => {
  const r = await fetch(URL_A + 'drop', { method: 'POST', body: JSON.stringify({ files }) });
  return { status: r.status, body: await r.text() };
};

test('home: the drop target stands over the drop card; a drop reaches B; none while a dialog is open', async () => {
  await nav('首页');
  // The card's text box, in the window's pixels (device pixel ratio 1).
  const box = await page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('dropCard'));
    const r = range.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom];
  });
  assert.ok(box[2] > box[0] && box[3] > box[1], 'the card has text');
  const rect = await until('the drop rectangle', async () => {
    const r = (await hostState()).rect;
    return r[0] <= box[0] && r[1] <= box[1] && r[0] + r[2] >= box[2] && r[1] + r[3] >= box[3] ? r : null;
  }, 10000);
  assert.ok(rect[2] > 0 && rect[3] > 0);

  const content = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 131 + (i >> 9)) & 0xff));
  const file = join(scratch, 'dropped.bin');
  writeFileSync(file, content);
  const sent = await drop([file]);
  assert.deepEqual([sent.status, JSON.parse(sent.body)], [200, { sent: true }]);
  await toast('已提交发送');
  await until('the file at B', () => {
    try { return readFileSync(join(RECEIVED_B, 'dropped.bin')).equals(content); } catch { return false; }
  }, 30000);

  // With a dialog over the page the rectangle is empty and a drop is refused.
  await page.getByRole('button', { name: '扫码配对' }).first().click();
  const dialog = page.getByRole('dialog', { name: '用手机 Murvane 扫码配对' });
  await dialog.waitFor({ timeout: 10000 });
  await until('an empty rectangle', async () => JSON.stringify((await hostState()).rect) === '[0,0,0,0]', 10000);
  const late = join(scratch, 'refused.txt');
  writeFileSync(late, 'refused');
  const refused = await drop([late]);
  assert.notEqual(refused.status, 200, refused.body);
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'hidden', timeout: 10000 });
  await new Promise((r) => setTimeout(r, 2000));
  assert.throws(() => readFileSync(join(RECEIVED_B, 'refused.txt')));
});

// Slows what A sends to B's LAN port (the transfers) to rate; discovery and
// everything else keep the full link, as unclassified packets bypass the
// htb root. The leaf is a tbf with a queue of a few hundred milliseconds: it
// cuts large segments and drops beyond that, so the wire paces the
// connection instead of a deep queue. Run as root in A's namespace.
const tc = (...args) => execFileSync('tc', args, { stdio: 'pipe', timeout: 20000 });
function fullLink() {
  try { tc('qdisc', 'del', 'dev', LINK_A, 'root'); } catch { /* none set */ }
}
function slowLink(rate) {
  fullLink();
  tc('qdisc', 'add', 'dev', LINK_A, 'root', 'handle', '1:', 'htb');
  tc('class', 'add', 'dev', LINK_A, 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '1gbit');
  tc('qdisc', 'add', 'dev', LINK_A, 'parent', '1:20', 'handle', '20:', 'tbf', 'rate', rate, 'burst', '4kb', 'latency', '300ms');
  tc('filter', 'add', 'dev', LINK_A, 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32',
    'match', 'ip', 'protocol', '6', '0xff', 'match', 'ip', 'dport', PORT_B, '0xffff', 'flowid', '1:20');
}
// Far slower than any wait below needs: 3 MB take about 100 s at this rate,
// so no step can race the send's end; the full link comes back only after
// "继续" or the cancel.
const SLOW = '256kbit';

const bytesOf = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * seed + (i >> 11)) & 0xff;
  return b;
};
const atB = (name) => { try { return readFileSync(join(RECEIVED_B, name)); } catch { return null; } };
// The snapshot's tasks of the file called name.
const tasksOf = (name) => page.evaluate((n) => (s.tasks || []).filter((t) => t && t.Name === n)
  .map((t) => ({ state: t.State, bytes: Number(t.Bytes) || 0, size: Number(t.Size) || 0 })), name);
const stopped = (tasks) => tasks.every((t) => t.state !== 'running' && t.state !== 'paused');
// For a failed wait: the tasks as the page last saw them, and as a
// snapshot asked now says, to tell a page that stopped polling from A.
const taskReport = async (name) => {
  const asked = page.evaluate((n) => call('snapshot').then((x) => (x.tasks || []).filter((t) => t && t.Name === n)
    .map((t) => ({ state: t.State, remotePaused: !!t.RemotePaused, bytes: Number(t.Bytes) || 0 }))), name);
  const now = await Promise.race([asked.catch((e) => 'failed: ' + e), sleep(5000).then(() => 'no answer within 5 s')]);
  return 'the page shows ' + JSON.stringify(await tasksOf(name)) + ', a snapshot asked now ' + JSON.stringify(now);
};
const dropFromHome = async (file) => {
  await nav('首页');
  await until('the drop rectangle', async () => (await hostState()).rect[2] > 0, 30000);
  const sent = await drop([file]);
  assert.deepEqual([sent.status, JSON.parse(sent.body)], [200, { sent: true }]);
  await toast('已提交发送');
};
const transferTab = async (name) => {
  await nav('传输');
  await page.getByRole('tab', { name, exact: true }).click();
};
const progressCard = (name) => page.locator('.card.prog').filter({ hasText: name });
const controlBar = () => page.locator('.ctrl');
const selectAll = async (card) => {
  await controlBar().getByRole('button', { name: '全选', exact: true }).click();
  await until('the card selected', () => card.getByRole('checkbox').isChecked().catch(() => false), 10000);
};

test('transfers: a 3 MB send over a slowed link pauses, resumes and reaches B whole', async () => {
  const content = bytesOf(3 * 1024 * 1024, 197);
  const file = join(scratch, 'slow-3mb.bin');
  writeFileSync(file, content);
  slowLink(SLOW);
  try {
    await dropFromHome(file);
    await transferTab('正在传输');
    const card = progressCard('slow-3mb.bin');
    await card.waitFor({ timeout: 60000 });
    await until('the card with its route and a percent', async () => {
      const text = await card.innerText().catch(() => '');
      return text.includes('局域网直连') && /\d+%/.test(await card.locator('.pct').innerText().catch(() => ''));
    }, 30000);
    assert.match(await card.locator('.name').innerText(), /^slow-3mb\.bin/);

    await selectAll(card);
    await controlBar().getByRole('button', { name: '暂停', exact: true }).click();
    await until('the card paused', async () => (await card.locator('.state').innerText().catch(() => '')) === '已暂停', 30000);
    assert.deepEqual((await tasksOf('slow-3mb.bin')).map((t) => t.state), ['paused']);
    assert.equal(atB('slow-3mb.bin'), null, 'not at B while paused');

    // The link opens only once the task runs again: a body that reached
    // the wire whole meanwhile cannot end the task under a paused card.
    // A pause B agreed to ends only through an exchange with B within a
    // moment of the click, else the click is dropped and the card stays
    // paused. This link is full with the body A's socket already holds, so
    // exchanges come through only now and then: the user clicks again until
    // the card runs.
    const resume = () => controlBar().getByRole('button', { name: '继续', exact: true }).click();
    await resume();
    let clickAgain = Date.now() + 2000;
    await until('the card running again', async () => {
      if ((await tasksOf('slow-3mb.bin')).every((t) => t.state !== 'paused')) return true;
      if (Date.now() >= clickAgain) {
        await resume();
        clickAgain = Date.now() + 2000;
      }
      return false;
    }, 90000).catch(async (e) => { throw new Error(e.message + '; ' + await taskReport('slow-3mb.bin')); });
    fullLink();
    await until('the file at B, byte for byte', () => { const got = atB('slow-3mb.bin'); return got && got.equals(content); }, 90000);
    await card.waitFor({ state: 'detached', timeout: 30000 });
  } finally {
    fullLink();
  }
});

// A's LAN connections keep megabytes in their socket buffers, so a 3 MB
// body is out of A's hands at once and would still reach B after a cancel.
// The cancelled file is the largest sent in one request, so most of it
// stays unread by A while the link is slow.
test('transfers: a send cancelled through "取消传输" stops and never reaches B', async () => {
  const file = join(scratch, 'cancelled-8mb.bin');
  writeFileSync(file, bytesOf(8 * 1024 * 1024, 89));
  slowLink(SLOW);
  try {
    await dropFromHome(file);
    await transferTab('正在传输');
    const card = progressCard('cancelled-8mb.bin');
    await card.waitFor({ timeout: 60000 });
    await selectAll(card);
    const sending = await until('its task', async () => (await tasksOf('cancelled-8mb.bin'))[0], 30000);
    assert.ok(sending.bytes < sending.size, 'cancelled before its end: ' + JSON.stringify(sending));
    await controlBar().getByRole('button', { name: '取消传输', exact: true }).click();
    const ask = page.getByRole('dialog', { name: '取消选中的传输？' });
    await ask.waitFor({ timeout: 10000 });
    await ask.getByRole('button', { name: '取消传输', exact: true }).click();
    await ask.waitFor({ state: 'hidden', timeout: 30000 });
    await until('the task neither running nor paused', async () => stopped(await tasksOf('cancelled-8mb.bin')), 30000);
    await card.waitFor({ state: 'detached', timeout: 30000 });
  } finally {
    fullLink();
  }
  // With the full link back, nothing of it moves on: it stays stopped and B
  // never has the file.
  for (let i = 0; i < 8; i++) {
    await sleep(1000);
    const tasks = await tasksOf('cancelled-8mb.bin');
    assert.ok(stopped(tasks), JSON.stringify(tasks));
  }
  assert.equal(atB('cancelled-8mb.bin'), null);
});

test('transfers: "已发送" lists the sends to B; "清除历史" empties it', async () => {
  await transferTab('已发送');
  const record = page.locator('.card.rec').filter({ hasText: 'slow-3mb.bin' });
  await record.waitFor({ timeout: 30000 });
  assert.match(await record.locator('.sub').first().innerText(), /^发往 /);
  await noMarkupRan();

  await page.getByRole('button', { name: '清除历史', exact: true }).click();
  const ask = page.getByRole('dialog', { name: '清除全部历史记录？' });
  await ask.waitFor({ timeout: 10000 });
  await ask.getByRole('button', { name: '确认清除', exact: true }).click();
  await ask.waitFor({ state: 'hidden', timeout: 30000 });
  await page.getByText('暂无已发送记录', { exact: true }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.card.rec').count(), 0);
});

test('devices: B\'s row as text with "默认发送"; its dialog keeps a channel and saves the note', async () => {
  await nav('设备');
  const row = page.locator('.dev').filter({ hasText: EVIL }).first();
  await row.waitFor({ timeout: 10000 });
  assert.match(await row.locator('.name').innerText(), new RegExp(EVIL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.match(await row.innerText(), /默认发送/);
  await noMarkupRan();

  await row.locator('.dev-main').click();
  const dialog = page.getByRole('dialog', { name: EVIL });
  await dialog.waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#modalTitle').innerText(), EVIL);
  await noMarkupRan();

  // Without the only channel the dialog refuses and keeps the stored one.
  const lan = dialog.getByRole('switch', { name: '局域网直连' });
  assert.equal(await lan.getAttribute('aria-checked'), 'true');
  await lan.click();
  assert.equal(await lan.getAttribute('aria-checked'), 'false');
  await dialog.getByRole('button', { name: '保存并同步通道' }).click();
  await page.waitForFunction(() => document.getElementById('modalError').textContent === '请至少保留一个通道', null, { timeout: 10000 });
  assert.equal(config().routes[ID_B].mask ?? 1, 1, 'the route keeps its channel');
  await lan.click();

  await dialog.getByLabel('本机备注').fill('书房');
  await dialog.getByRole('button', { name: '保存本机资料' }).click();
  await toast('本机资料已保存，通道设置未变');
  await until('the alias in config.json', () => (config().device_aliases || {})[ID_B] === '书房', 10000);
});

test('devices: E, listed as a Windows device off the LAN with the relay only, cannot be pulled from', async () => {
  await nav('设备');
  const row = await until('E in the snapshot', () => page.evaluate((id) => (s.devices || []).find((d) => d.id === id) || null, ID_E), 10000);
  assert.deepEqual([row.platform, row.lan, row.mask & 1], ['windows', false, 0]);
  // Its row reads "<number> · E · <id hint>".
  await page.locator('#body .dev').filter({ has: page.locator('.name', { hasText: /^(\d+ · )?E · / }) }).locator('.dev-main').click();
  const dialog = page.getByRole('dialog', { name: 'E', exact: true });
  await dialog.waitFor({ timeout: 10000 });
  await dialog.getByText('电脑来源需启用局域网直连', { exact: true }).waitFor({ timeout: 10000 });
  assert.equal(await dialog.getByRole('button', { name: '拉取剪贴板', exact: true }).isDisabled(), true);
  await dialog.getByRole('button', { name: '关闭' }).last().click();
  await page.locator('#veil').waitFor({ state: 'hidden', timeout: 10000 });
});

// One command through the host's bridge, as another window of A would send.
async function bridge(command) {
  const doc = await (await fetch(URL_A)).text();
  const key = /murvane\('([0-9a-f]{48})'/.exec(doc)[1];
  const r = await fetch(URL_A + 'call', { method: 'POST', body: JSON.stringify({ key, command }) });
  return r.json();
}

test('devices: B\'s note changed elsewhere while its dialog is open makes the dialog stale', async () => {
  await nav('设备');
  await page.locator('.dev').filter({ hasText: '书房' }).first().locator('.dev-main').click();
  const dialog = page.locator('#modal');
  await dialog.getByRole('button', { name: '保存本机资料' }).waitFor({ timeout: 10000 });
  const seen = await page.evaluate((id) => {
    const d = s.devices.find((x) => x.id === id);
    return { version: s.sendGroup, listVersion: s.listVersion, peerVersion: d.peerVersion, value: d.routeRevision };
  }, ID_B);
  const answer = await bridge(Object.assign({ action: 'device', id: ID_B, state: 'local', alias: '别处改了', mask: 0 }, seen));
  assert.deepEqual(answer, { data: null });
  await page.waitForFunction(() => document.getElementById('devStatus').textContent === '设备、服务器或通道已变化，请关闭后重新打开。', null, { timeout: 15000 });
  assert.equal(await dialog.getByRole('button', { name: '保存本机资料' }).isDisabled(), true);
  assert.equal(config().device_aliases[ID_B], '别处改了');
  await dialog.getByRole('button', { name: '关闭' }).last().click();
  await page.locator('#veil').waitFor({ state: 'hidden', timeout: 10000 });
});

test('pairing: the QR decodes to a link with the token and A\'s LAN address', async () => {
  await nav('设备');
  await page.getByRole('button', { name: '扫码配对' }).first().click();
  const dialog = page.getByRole('dialog', { name: '用手机 Murvane 扫码配对' });
  await dialog.waitFor({ timeout: 10000 });
  const img = dialog.getByRole('img', { name: '配对二维码' });
  await img.waitFor({ timeout: 10000 });
  assert.ok(!(await page.locator('#modalBody').innerText()).includes('未检测到局域网 IP'));
  if (hasZbar) {
    const src = await img.getAttribute('src');
    const prefix = 'data:image/png;base64,';
    assert.ok(src.startsWith(prefix), src.slice(0, 40));
    const file = join(scratch, 'pair.png');
    writeFileSync(file, Buffer.from(src.slice(prefix.length), 'base64'));
    const link = execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8', timeout: 20000 }).trim();
    const parsed = new URL(link);
    assert.equal(parsed.protocol, 'murvane:');
    assert.equal(parsed.searchParams.get('token'), config().token, link);
    assert.ok((parsed.searchParams.get('lan') || '').startsWith(ADDRESS_A + ':'), link);
  }
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'hidden', timeout: 10000 });
});

test('target dialog: "多台设备时询问" and "确定" clear the default target', async () => {
  assert.equal(config().default_target_id, ID_B);
  await nav('设备');
  await page.getByRole('button', { name: '默认发送目标', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: '默认发送目标' });
  await dialog.waitFor({ timeout: 10000 });
  await dialog.getByRole('radio', { name: '多台设备时询问' }).check();
  await dialog.getByRole('button', { name: '确定' }).click();
  await until('the default target cleared', () => !config().default_target_id, 10000);
});

test('settings: summaries, Escape, reading VPS without a server, a random key, slow typing', async () => {
  await nav('设置');
  const row = (name) => page.getByRole('button', { name: new RegExp('^' + name) });
  assert.match(await row('网络与传输').locator('.set-sum').innerText(), /^纯局域网 · 默认仅局域网 · 并发上限 \d+$/);
  assert.equal(await row('关于').locator('.set-sum').innerText(), 'v1.8.0 · Windows 客户端');
  await row('关于').click();
  await page.getByRole('button', { name: /退出 Murvane/ }).waitFor({ timeout: 10000 });
  await page.keyboard.press('Escape');
  await row('网络与传输').waitFor({ timeout: 10000 });

  // The launcher stored the taskbar colour in lower case.
  await row('通知与外观').click();
  await until('the taskbar colour', async () => (await row('任务栏传输进度').locator('.set-sum').innerText()) === '全部 · #22C55E', 10000);
  await page.keyboard.press('Escape');
  await row('网络与传输').waitFor({ timeout: 10000 });

  await row('网络与传输').click();
  await page.getByRole('button', { name: '读取设置' }).click();
  await toast('请先配置并启用服务器');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'netServer');
  await page.getByRole('button', { name: '随机生成' }).click();
  assert.match(await page.getByLabel('共享密钥').inputValue(), /^[A-Za-z0-9_-]{32}$/);
  // Typed slowly across several polls, the address keeps every character
  // (about seven polls at the page's 650 ms; it is left unsaved).
  const typed = 'https://relay.example:8443/mv';
  await page.getByLabel('服务器地址').click();
  await page.keyboard.type(typed, { delay: 150 });
  assert.equal(await page.getByLabel('服务器地址').inputValue(), typed);
  await page.keyboard.press('Escape');
  await row('网络与传输').waitFor({ timeout: 10000 });
  assert.ok(!config().server_url, 'nothing was saved');
});

test('key capture: what "发送剪贴板" records, and the 20-s deadline', async () => {
  const keys = () => { const c = config(); return [c.files_key, c.clipboard_key, c.pull_key, c.hotkeys_global]; };
  const before = keys();
  await nav('设置');
  await page.getByRole('button', { name: /^快捷键与系统/ }).click();
  await page.getByRole('button', { name: /键盘快捷键/ }).click();
  const dialog = page.getByRole('dialog', { name: '键盘快捷键' });
  await dialog.waitFor({ timeout: 10000 });
  const field = dialog.getByLabel('发送剪贴板');
  await field.click();
  const first = await field.inputValue();
  // [keys, what the field holds after them]
  const presses = [
    ['Control+KeyC', first],
    ['Control+Shift+KeyC', 'Ctrl+Shift+C'],
    ['Shift+ArrowLeft', 'Shift+Left'],
    ['Shift+KeyA', 'Shift+Left'],
  ];
  for (const [keys, want] of presses) {
    await page.keyboard.press(keys);
    assert.equal(await field.inputValue(), want, keys);
  }
  // Left open, the dialog ends itself and says so; nothing was saved.
  await page.waitForFunction(() => document.getElementById('toast').textContent === '快捷键编辑已超时，请重新打开设置', null, { timeout: 30000 });
  assert.equal(await page.locator('#veil').isHidden(), true);
  assert.deepEqual(keys(), before);
  await page.keyboard.press('Escape');
});

test('settings: "退出 Murvane" asks first, and "取消" leaves A running', async () => {
  await nav('设置');
  await page.getByRole('button', { name: /^关于/ }).click();
  await page.getByRole('button', { name: /退出 Murvane/ }).click();
  const ask = page.getByRole('dialog', { name: '退出 Murvane？' });
  await ask.waitFor({ timeout: 10000 });
  await ask.getByRole('button', { name: '取消' }).click();
  await ask.waitFor({ state: 'hidden', timeout: 10000 });
  // A keeps serving: a poll still draws, and its process runs.
  await new Promise((r) => setTimeout(r, 2000));
  assert.ok(running(PID_A), 'A still runs');
  assert.equal(await page.locator('#veil').isHidden(), true);
});
