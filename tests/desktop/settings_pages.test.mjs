// The settings pages and the shortcut, drag gesture and drop position
// editors, in the loopback page host of a real `murvane --desktop-ui`
// driven by headless Chromium; the test plays the tray with fixture
// snapshots and scripted answers (the tray's stand-ins answer errors).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { TrayDouble, sleep, until } from './tray_double.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: process.env.MURVANE_CHROMIUM, headless: true, args: ['--no-sandbox'] });
});
after(async () => { if (browser) await browser.close(); });

const XSS = '<img src=x onerror="window.__pwned=1">';
const BASE = {
  name: 'PC', id: 'pc-0000000001', page: '', theme: 'dark', accent: 'indigo', server: '', sendGroup: 3, listVersion: 1,
  lanOnly: true, relayThreads: 4, autoCopy: true, atomic: true, bitmap: false, lanPort: 18443,
  dropPosition: { edge: 'top', percent: 50 }, dragKey: 'Ctrl+Shift+MouseLeft', dragEnabled: true,
  filesKey: 'Ctrl+Alt+F', clipboardKey: 'Ctrl+Shift+V', pullKey: '', hotkeysGlobal: false,
  cacheDays: 7, cacheMB: 2048, taskbarScope: 'all', taskbarColor: '#22c55e',
  sendNotices: { enabled: true, start: false, failure: true, success: true, sound: true },
  dir: '/home/u/Murvane', configPath: '/home/u/.config/murvane/config.json', devices: [], target: '',
};
const STAND_IN = { error: '未知的设置操作' };

// Plays the tray: the test's snapshot, then per action a fixed answer or a
// function of the command; anything else answers null.
function scripted(tray, table = {}) {
  tray.answer = (cmd) => {
    if (cmd.Action === 'snapshot') {
      const snap = tray.snapshot;
      tray.snapshot = Object.assign({}, snap, { page: '' });
      return { data: snap };
    }
    const a = table[cmd.Action];
    if (a === undefined) return { data: null };
    return typeof a === 'function' ? a(cmd) : a;
  };
}

async function start(snapshot, table, { viewport = { width: 1040, height: 740 }, clock = false } = {}) {
  const tray = new TrayDouble();
  tray.snapshot = Object.assign({}, BASE, snapshot);
  scripted(tray, table);
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.goto(await tray.url());
  await until('the home page', () => page.evaluate(() => page === 0));
  return {
    tray, page,
    sent: (action) => tray.forwarded(action).map((c) => c.cmd),
    stop: async () => { await context.close(); await tray.stop(); },
  };
}

async function openSettings(page, sub) {
  await page.click('#nav button[data-page="3"]');
  if (sub) await page.click(`.set-row[data-job="${sub}"]`);
}

const rowSum = (page, sel) => page.locator(sel + ' .set-sum').first().textContent();
const toastText = (page) => page.textContent('#toast');

test('index and sub-page summaries read exactly, stored strings as text', async () => {
  const phone = { id: 'dev-00abcdef', name: 'Phone', alias: XSS + '书房', platform: 'android' };
  const rig = await start({ name: XSS }, { system: { data: { autostart: true, sendTo: false } } });
  const { tray, page } = rig;
  try {
    await openSettings(page);
    const index = [
      [{}, 'network', '纯局域网 · 默认仅局域网 · 并发上限 4'],
      [{ server: 'https://s.example', online: true, lanOnly: false, relayThreads: 6 }, 'network', '服务器已连接 · 按设备选择通道 · 并发上限 6'],
      [{}, 'about', 'v1.8.0 · Windows 客户端'],
      [{}, 'devices', XSS + ' · 多台设备时询问发送目标'],
      [{ target: phone.id, devices: [phone] }, 'devices', XSS + ' · 默认发送至 ' + XSS + '书房'],
      [{ target: 'gone-00123456' }, 'devices', XSS + ' · 默认发送至 未发现 · 123456'],
      [{}, 'clipboard', '整批自动写入 · 单张图片按文件写入'],
      [{ atomic: false }, 'clipboard', '逐个自动写入 · 单张图片按文件写入'],
      [{ autoCopy: false, bitmap: true }, 'clipboard', '自动写入已关闭 · 单张图片按位图写入'],
      [{}, 'dropPosition', '顶部 · 居中 · Ctrl+Shift+MouseLeft'],
      [{ dropPosition: { edge: 'left', percent: 30 }, dragEnabled: false }, 'dropPosition', '左侧 · 30% · 拖拽快捷键未启用'],
      [{ dropPosition: null }, 'dropPosition', '顶部 · 居中 · Ctrl+Shift+MouseLeft'],
      [{}, 'shortcuts', '发送剪贴板 Ctrl+Shift+V · 开机启动已开启'],
      [{ clipboardKey: '' }, 'shortcuts', '发送剪贴板快捷键未启用 · 开机启动已开启'],
      [{}, 'storage', '缓存与记录保留 7 天 · 缓存上限 2048 MiB'],
      [{}, 'appearance', '深色 · 靛青蓝 · 失败或中断、发送成功 · 有声'],
      [{ theme: 'light', accent: 'rose', sendNotices: { enabled: false } }, 'appearance', '浅色 · 玫瑰红 · 发送通知已关闭'],
      [{ theme: '', accent: 'nope', sendNotices: { start: true, failure: false, success: false, sound: false } }, 'appearance', '深色 · 靛青蓝 · 开始发送 · 静音'],
      [{ sendNotices: { failure: false, success: false } }, 'appearance', '深色 · 靛青蓝 · 未选择通知场景 · 有声'],
    ];
    for (const [change, key, want] of index) {
      tray.snapshot = Object.assign({}, BASE, { name: XSS }, change);
      await until(`${key}: ${want}`, async () => (await rowSum(page, `.set-row[data-job="${key}"]`)) === want);
    }

    // Rows inside the sub-pages.
    const rows = [
      ['appearance', {}, '任务栏传输进度', '全部 · #22C55E'],
      ['appearance', { taskbarColor: 'red', taskbarScope: 'receive' }, '任务栏传输进度', '仅接收 · #FF8A1F'],
      ['shortcuts', { pullKey: 'Ctrl+Alt+P', hotkeysGlobal: true, filesKey: '' }, '键盘快捷键', '文件 未启用 · 剪贴板 Ctrl+Shift+V · 拉取 Ctrl+Alt+P · 全局'],
      ['storage', { dir: XSS }, '接收位置', XSS],
      ['devices', { devices: [phone, Object.assign({}, phone, { id: 'dev-hidden01', hidden: true })] }, '设备管理', '1 台可见设备 · 备注、隐藏与移除'],
      ['devices', { pullSource: phone.id, devices: [phone] }, '默认拉取来源', XSS + '书房'],
    ];
    for (const [sub, change, title, want] of rows) {
      tray.snapshot = Object.assign({}, BASE, change);
      await page.click('#nav button[data-page="3"]');
      await page.click(`.set-row[data-job="${sub}"]`);
      const row = page.locator('.set-row').filter({ has: page.getByText(title, { exact: true }) });
      await until(`${title}: ${want}`, async () => (await row.locator('.set-sum').textContent()) === want);
    }
    await page.getByRole('button', { name: '本机名称' }).click();
    assert.equal(await page.getByRole('dialog', { name: '本机名称' }).getByLabel('本机名称').inputValue(), 'PC');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await rig.stop();
  }
});

test('a sub-page goes back with Escape, Alt+Left or its tool, restoring scroll and focus', async () => {
  const rig = await start({}, {}, { viewport: { width: 900, height: 260 } });
  const { page } = rig;
  try {
    await openSettings(page);
    for (const leave of ['Escape', 'Alt+ArrowLeft', 'tool']) {
      await page.evaluate(() => { document.getElementById('section').scrollTop = 10000; });
      const top = await page.evaluate(() => document.getElementById('section').scrollTop);
      assert.ok(top > 0, 'the index scrolls');
      await page.focus('.set-row[data-job="storage"]');
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('#title'), '存储与历史');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), '返回设置');
      if (leave === 'tool') await page.getByRole('button', { name: '返回设置' }).click();
      else await page.keyboard.press(leave);
      await until('the index', async () => (await page.textContent('#title')) === '设置');
      assert.equal(await page.textContent('#tools'), '');
      assert.equal(await page.evaluate(() => document.getElementById('section').scrollTop), top);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.job), 'storage');
    }
  } finally {
    await rig.stop();
  }
});

test('the network editor: mounted once, untouched by polls; key, save and VPS reading', async () => {
  const rig = await start({}, {
    settings: (cmd) => ({ data: { version: 4, address: cmd.Value } }),
    vps: { data: { hours: 36, mb: 200 } },
  });
  const { tray, page, sent } = rig;
  try {
    await openSettings(page, 'network');
    const server = page.getByLabel('服务器地址');
    await server.evaluate((el) => { el.dataset.mark = 'first'; });
    await page.evaluate(() => {
      window.__redraws = 0;
      new MutationObserver(() => { window.__redraws++; }).observe(document.getElementById('body'), { childList: true });
    });
    // Every poll changes the page around the editor while the user types.
    let port = 20000;
    const plain = tray.answer;
    tray.answer = (cmd) => {
      if (cmd.Action === 'snapshot') tray.snapshot = Object.assign({}, tray.snapshot, { lanPort: port++ });
      return plain(cmd);
    };

    // Reading VPS limits needs a usable server: the address gets the focus.
    await page.getByRole('button', { name: '读取设置' }).click();
    await until('the toast', async () => (await toastText(page)) === '请先配置并启用服务器');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'netServer');
    assert.equal(sent('vps').length, 0);

    // The invalid-address warning follows the snapshot in place.
    const warning = page.getByText('服务器地址无效。请使用包含主机的', { exact: false });
    assert.equal(await warning.isVisible(), false);
    tray.snapshot = Object.assign({}, tray.snapshot, { serverInvalid: true });
    await warning.waitFor();
    tray.snapshot = Object.assign({}, tray.snapshot, { serverInvalid: false });
    await warning.waitFor({ state: 'hidden' });

    const typed = 'https://relay.example.com:8443/base';
    await server.pressSequentially(typed, { delay: 70 });
    assert.ok(await page.evaluate(() => window.__redraws) >= 3, 'polls redrew the page meanwhile');
    assert.equal(await server.inputValue(), typed);
    assert.equal(await server.evaluate((el) => el.dataset.mark), 'first');

    await page.getByRole('button', { name: '随机生成' }).click();
    const key = page.getByLabel('共享密钥');
    const generated = await key.inputValue();
    assert.match(generated, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(await key.getAttribute('type'), 'text');
    await page.getByRole('button', { name: '保存连接设置' }).click();
    await until('saved', async () => (await toastText(page)) === '连接设置已保存');
    const save = sent('settings')[0];
    assert.deepEqual([save.State, save.Version, save.Address, save.Value, save.Token], ['connection', 3, '', typed, generated]);
    assert.equal(await key.inputValue(), '');
    assert.equal(await key.getAttribute('type'), 'password');

    // The second save carries the connection the first one answered and
    // keeps the stored key.
    await page.getByRole('button', { name: '保存连接设置' }).click();
    await until('a second save', () => sent('settings').length === 2);
    const again = sent('settings')[1];
    assert.deepEqual([again.Version, again.Address, again.Token], [4, typed, '']);

    tray.snapshot = Object.assign({}, tray.snapshot, { server: typed, sendGroup: 4 });
    await sleep(800);
    assert.equal(await page.getByLabel('保留时间（小时）').isDisabled(), true);
    await page.getByRole('button', { name: '读取设置' }).click();
    await until('the VPS fields', async () => (await page.getByLabel('单文件上限（MB）').inputValue()) === '200');
    assert.equal(await page.getByLabel('保留时间（小时）').inputValue(), '36');
    const read = sent('vps')[0];
    assert.deepEqual([read.State, read.ID, read.Version], ['bound', typed, 4]);
  } finally {
    await rig.stop();
  }
});

test('switches: disabled while unknown, locked while running, flipped back on failure', async () => {
  const rig = await start({ bitmap: undefined }, { system: { error: '无法读取开机启动状态：denied' }, toggle: STAND_IN });
  const { tray, page, sent } = rig;
  try {
    await openSettings(page, 'shortcuts');
    for (const name of ['开机启动', '添加到右键「发送到」菜单']) {
      assert.equal(await page.getByRole('switch', { name }).isDisabled(), true, name);
    }
    await page.getByRole('button', { name: '返回设置' }).click();
    await page.click('.set-row[data-job="clipboard"]');
    assert.equal(await page.getByRole('switch', { name: '单张图片优先写入位图' }).isDisabled(), true);

    const copy = page.getByRole('switch', { name: '自动写入剪贴板' });
    assert.equal(await copy.getAttribute('aria-checked'), 'true');
    tray.hold = (cmd) => cmd.Action === 'toggle';
    await copy.click();
    await until('the held toggle', () => tray.held.size === 1);
    assert.equal(await copy.getAttribute('aria-checked'), 'false');
    await copy.click({ force: true });
    await sleep(200);
    assert.equal(sent('toggle').length, 1, 'a running switch ignores changes');
    const [seq, cmd] = [...tray.held.entries()][0];
    assert.deepEqual([cmd.ID, cmd.Flag], ['autoCopy', false]);
    tray.reply(seq, null, '未知的设置操作');
    await until('flipped back', async () => (await copy.getAttribute('aria-checked')) === 'true');
    assert.equal(await toastText(page), '未知的设置操作');
  } finally {
    await rig.stop();
  }

  // A system switch that succeeds keeps the new state.
  const ok = await start({}, { system: { data: { autostart: false, sendTo: true } } });
  try {
    await openSettings(ok.page, 'shortcuts');
    const auto = ok.page.getByRole('switch', { name: '开机启动' });
    await until('known', async () => !(await auto.isDisabled()));
    await auto.click();
    await until('on', async () => (await auto.getAttribute('aria-checked')) === 'true');
    assert.deepEqual([ok.sent('toggle')[0].ID, ok.sent('toggle')[0].Flag], ['autostart', true]);
  } finally {
    await ok.stop();
  }
});

test('quit asks first, in the words that fit running transfers', async () => {
  let running = false;
  const rig = await start({}, { exitStatus: () => ({ data: running }) });
  const { page, sent } = rig;
  try {
    await openSettings(page, 'about');
    await page.getByRole('button', { name: /退出 Murvane/ }).click();
    const plain = page.getByRole('dialog', { name: '退出 Murvane？' });
    await plain.waitFor();
    await plain.getByRole('button', { name: '取消' }).click();
    assert.equal(await page.isHidden('#veil'), true);
    assert.equal(sent('quit').length, 0);

    running = true;
    await page.getByRole('button', { name: /退出 Murvane/ }).click();
    const busy = page.getByRole('dialog', { name: '还有传输任务，退出 Murvane？' });
    await busy.waitFor();
    assert.equal(await busy.getByRole('button', { name: '继续传输' }).count(), 1);
    await busy.getByRole('button', { name: '暂停并退出' }).click();
    await until('quit', () => sent('quit').length === 1);
    assert.equal(sent('quit')[0].Flag, true);
  } finally {
    await rig.stop();
  }
});

test('key capture: the recorded combinations and the key-name rules', async () => {
  const rig = await start({ clipboardKey: '' });
  const { page } = rig;
  try {
    await openSettings(page, 'shortcuts');
    await page.getByRole('button', { name: /键盘快捷键/ }).click();
    const dialog = page.getByRole('dialog', { name: '键盘快捷键' });
    const field = dialog.getByLabel('发送剪贴板');
    await field.click();
    const presses = [
      ['Control+KeyC', ''],
      ['Control+Shift+KeyC', 'Ctrl+Shift+C'],
      ['Shift+ArrowLeft', 'Shift+Left'],
      ['Shift+KeyA', 'Shift+Left'],
      ['Backspace', ''],
      ['F7', 'F7'],
    ];
    for (const [keys, want] of presses) {
      await page.keyboard.press(keys);
      assert.equal(await field.inputValue(), want, keys);
    }

    const rules = [
      [{ code: 'KeyA', ctrlKey: true, altKey: true }, 'Ctrl+Alt+A'],
      [{ code: 'KeyZ', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+Z'],
      [{ code: 'KeyV', ctrlKey: true }, ''],
      [{ code: 'KeyS', ctrlKey: true }, 'Ctrl+S'],
      [{ code: 'Digit1', altKey: true }, 'Alt+1'],
      [{ code: 'Numpad5', ctrlKey: true }, 'Ctrl+Numpad5'],
      [{ code: 'Slash', ctrlKey: true, shiftKey: true, altKey: true }, 'Ctrl+Shift+Alt+Slash'],
      [{ code: 'PageDown', shiftKey: true }, 'Shift+PageDown'],
      [{ code: 'Space', shiftKey: true }, ''],
      [{ code: 'Home' }, ''],
      [{ code: 'F12', shiftKey: true }, 'Shift+F12'],
      [{ code: 'F13', ctrlKey: true }, ''],
      [{ code: 'Enter', ctrlKey: true }, ''],
      [{ code: 'ControlLeft', ctrlKey: true }, ''],
      [{ code: 'KeyS', ctrlKey: true, metaKey: true }, ''],
      [{ code: 'KeyS', ctrlKey: true, repeat: true }, ''],
      [{ code: 'KeyS', ctrlKey: true, isComposing: true }, ''],
    ];
    const got = await page.evaluate((evs) => evs.map((ev) => keyCombo(ev)), rules.map(([ev]) => ev));
    assert.deepEqual(got, rules.map(([, want]) => want));
  } finally {
    await rig.stop();
  }
});

test('the capture queue: an off after its on, saves in between, failures keep capture', async () => {
  const rig = await start({ clipboardKey: '' }, { shortcutSettings: STAND_IN });
  const { tray, page, sent } = rig;
  const flags = () => tray.commands.filter((c) => ['shortcutCapture', 'shortcutSettings'].includes(c.cmd.Action))
    .map((c) => (c.cmd.Action === 'shortcutSettings' ? 'save' : c.cmd.Flag));
  const row = page.getByRole('button', { name: /键盘快捷键/ });
  const dialog = page.getByRole('dialog', { name: '键盘快捷键' });
  try {
    await openSettings(page, 'shortcuts');

    // Closed and reopened while the "off" is unanswered: the next "on"
    // waits for it.
    await row.click();
    await dialog.waitFor();
    tray.hold = (cmd) => cmd.Action === 'shortcutCapture' && cmd.Flag === false;
    await page.click('#modalClose');
    await until('the held off', () => tray.held.size === 1);
    await row.click();
    await sleep(300);
    assert.deepEqual(flags(), [true, false]);
    tray.hold = () => false;
    tray.reply([...tray.held.keys()][0]);
    await dialog.waitFor();
    assert.deepEqual(flags(), [true, false, true]);

    // A change needs the first confirmation; a global set the second.
    await dialog.getByLabel('发送剪贴板').click();
    await page.keyboard.press('Control+Shift+KeyC');
    const confirm = dialog.getByRole('button', { name: '保存' });
    const errorLine = page.locator('#modalError');
    await confirm.click();
    assert.equal(await errorLine.textContent(), '请确认快捷键可能与其他应用冲突');
    await dialog.getByLabel('我了解快捷键可能与资源管理器或其他应用冲突').check();
    await dialog.getByLabel('启用全局快捷键').check();
    await confirm.click();
    assert.equal(await errorLine.textContent(), '请确认全局快捷键的提示');
    await dialog.getByLabel('我了解全局快捷键可能在其他窗口触发操作').check();

    // The tray refuses: the dialog stays with its error, capture stays on.
    await confirm.click();
    await until('the error line', async () => (await errorLine.textContent()) === '未知的设置操作');
    assert.deepEqual(JSON.parse(sent('shortcutSettings')[0].Value),
      { files: 'Ctrl+Alt+F', clipboard: 'Ctrl+Shift+C', pull: '', global: true, confirmed: true });
    await sleep(200);
    assert.deepEqual(flags(), [true, false, true, 'save']);
    assert.equal(await dialog.getByLabel('发送剪贴板').isEnabled(), true);
    await page.click('#modalClose');
    await until('the off', () => flags().length === 5);
    assert.deepEqual(flags(), [true, false, true, 'save', false]);

    // Saved, then restoring the shortcuts fails.
    scripted(tray, { shortcutCapture: (cmd) => (cmd.Flag ? { data: null } : { error: '恢复失败' }) });
    await row.click();
    await dialog.waitFor();
    await confirm.click();
    await until('the restore toast', async () => (await toastText(page)) === '设置已保存，快捷键恢复失败：恢复失败。请重新打开并关闭快捷键设置以重试。');
    assert.equal(await page.isHidden('#veil'), true);
    assert.deepEqual(flags().slice(5), [true, 'save', false]);
  } finally {
    await rig.stop();
  }
});

test('an editor left open for 20 s closes and restores the shortcuts', async () => {
  const rig = await start({}, {}, { clock: true });
  const { page, tray } = rig;
  try {
    await openSettings(page, 'dropPosition');
    await page.getByRole('button', { name: /拖拽快捷键/ }).click();
    const dialog = page.getByRole('dialog', { name: '拖拽快捷键' });
    await dialog.waitFor();
    const field = dialog.getByLabel('拖文件打开投递浮窗');
    await field.click({ button: 'right', modifiers: ['Alt'] });
    assert.equal(await field.inputValue(), 'Alt+MouseRight');
    await field.press('Backspace');
    assert.equal(await field.inputValue(), '');
    assert.equal(await dialog.getByLabel('启用拖拽快捷键').isChecked(), false);
    await page.clock.fastForward(20000);
    await until('closed', () => page.isHidden('#veil'));
    assert.equal(await toastText(page), '快捷键编辑已超时，请重新打开设置');
    await until('the off', () => tray.forwarded('shortcutCapture').length === 2);
    assert.deepEqual(tray.forwarded('shortcutCapture').map((c) => c.cmd.Flag), [true, false]);
  } finally {
    await rig.stop();
  }
});

test('the drop position editor: begin, a new edge at 50, steps, end, and the panel disabled when refused', async () => {
  const rig = await start({}, {
    dropPreview: (cmd) => {
      if (cmd.State === 'begin') return { data: { edge: 'top', percent: 30 } };
      if (cmd.State === 'step') return { data: { edge: cmd.Value, percent: cmd.Mask } };
      return { data: { edge: 'left', percent: 51 } };
    },
  });
  const { page, sent } = rig;
  try {
    await openSettings(page, 'dropPosition');
    await until('enabled', () => page.getByRole('button', { name: '左侧' }).isEnabled());
    assert.equal(await page.textContent('#dropPercent'), '30%');
    assert.equal(await page.textContent('#dropAxis'), '水平位置');
    await page.getByRole('button', { name: '左侧' }).click();
    await until('a step', () => sent('dropPreview').some((c) => c.State === 'step'));
    const step = sent('dropPreview').find((c) => c.State === 'step');
    assert.deepEqual([step.Value, step.Mask], ['left', 50]);
    assert.equal(await page.textContent('#dropAxis'), '垂直位置');
    await page.getByRole('button', { name: '下移 1%' }).click();
    await until('a second step', () => sent('dropPreview').filter((c) => c.State === 'step').length === 2);
    assert.equal(sent('dropPreview').filter((c) => c.State === 'step')[1].Mask, 51);
    await page.getByRole('button', { name: /打开投递浮窗/ }).click();
    await until('the drop zone', () => rig.sent('dropzone').length === 1);
    assert.deepEqual(sent('dropPreview').map((c) => c.State), ['begin', 'step', 'step', 'end']);
    assert.equal(await page.textContent('#title'), '设置');
  } finally {
    await rig.stop();
  }

  const refused = await start({}, { dropPreview: STAND_IN });
  try {
    await openSettings(refused.page, 'dropPosition');
    await until('the toast', async () => (await toastText(refused.page)) === '未知的设置操作');
    assert.equal(await refused.page.getByRole('button', { name: '左侧' }).isDisabled(), true);
  } finally {
    await refused.stop();
  }
});

test('row dialogs send their commands; a refusal stays in the dialog and changes nothing shown', async () => {
  const rig = await start({}, {
    settings: STAND_IN, port: STAND_IN, limits: STAND_IN, sendNoticeSettings: STAND_IN, taskbarSettings: STAND_IN,
    appearance: STAND_IN,
  });
  const { page, sent } = rig;
  const dialogs = [
    ['devices', '本机名称', '本机名称', async (d) => { await d.getByLabel('本机名称').fill('  书房 '); },
      'settings', (c) => [c.State, c.Alias], ['rename', '书房']],
    ['network', '局域网直连端口', '局域网直连端口', async (d) => { await d.getByLabel('局域网直连端口').fill('18500'); },
      'port', (c) => c.Mask, 18500],
    ['storage', '接收位置', '接收位置', async (d) => { await d.getByLabel('接收文件保存位置').fill(' /mnt/in '); },
      'settings', (c) => [c.State, c.Address], ['directory', '/mnt/in']],
    ['storage', '缓存与传输记录保留天数', '缓存与历史', async (d) => { await d.getByLabel('缓存与传输记录保留天数').fill('30'); },
      'limits', (c) => [c.State, JSON.parse(c.Value)], ['storage', { cacheDays: 30, cacheMB: 2048 }]],
    ['appearance', '发送通知', '发送通知', async (d) => {
      await d.getByLabel('启用发送通知').uncheck();
      assert.equal(await d.getByLabel('发送成功').isDisabled(), true);
    }, 'sendNoticeSettings', (c) => JSON.parse(c.Value), { enabled: false, start: false, failure: true, success: true, sound: true }],
    ['appearance', '任务栏传输进度', '任务栏传输进度', async (d) => {
      await d.getByLabel('仅发送').check();
      await d.getByRole('button', { name: '蓝色' }).click();
      assert.equal(await d.locator('#tbHex').textContent(), '#4285FF');
    }, 'taskbarSettings', (c) => [c.Value, c.State], ['send', '#4285FF']],
  ];
  try {
    for (const [sub, row, title, fill, action, pick, want] of dialogs) {
      await openSettings(page, sub);
      await page.locator('.set-row').filter({ has: page.getByText(row, { exact: true }) }).click();
      const dialog = page.getByRole('dialog', { name: title });
      await fill(dialog);
      const before = sent(action).length;
      await dialog.getByRole('button', { name: '保存' }).click();
      await until(title + ' refused', async () => (await page.textContent('#modalError')) === '未知的设置操作');
      assert.deepEqual(pick(sent(action)[before]), want, title);
      assert.equal(await dialog.isVisible(), true);
      await page.click('#modalClose');
    }

    // A theme press that fails leaves the current theme pressed.
    await page.getByRole('button', { name: '浅色' }).click();
    await until('the refusal', async () => (await toastText(page)) === '未知的设置操作');
    assert.deepEqual([sent('appearance')[0].Value, sent('appearance')[0].State], ['light', '']);
    assert.equal(await page.getByRole('button', { name: '深色' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByRole('button', { name: '浅色' }).getAttribute('aria-pressed'), 'false');
  } finally {
    await rig.stop();
  }
});
