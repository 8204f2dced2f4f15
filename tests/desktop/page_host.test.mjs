// The desktop window's channel and page shell, in the loopback page host
// of a real `murvane --desktop-ui`, driven by headless Chromium; the test
// plays the tray on the process's standard input and output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { TrayDouble, sleep, until } from './tray_double.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.MURVANE_CHROMIUM,
    headless: true,
    args: ['--no-sandbox'],
  });
});
after(async () => { if (browser) await browser.close(); });

async function open(tray, viewport = { width: 1040, height: 740 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(await tray.url());
  return { page, close: () => context.close() };
}

const NATIVE = '{"Seq":0,"Action":"nativeWindow","ID":"","Address":"","State":"","Value":"","Alias":"","Token":"","Mask":0,"Version":0,"PeerVersion":0,"ListVersion":0,"Flag":false,"Whole":false,"IDs":null,"Files":null,"Rect":[0,0,0,0]}';

test('the host answers only its own address and key', async () => {
  const tray = new TrayDouble();
  try {
    const url = await tray.url();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
    await until('the first line', () => tray.lines.length > 0);
    assert.equal(tray.lines[0], NATIVE);
    const port = new URL(url).port;
    const net = await import('node:net');
    const raw = (host, path) => new Promise((resolve) => {
      const s = net.connect(Number(port), '127.0.0.1', () => {
        s.write(`GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      });
      let out = '';
      s.on('data', (d) => { out += d; });
      s.on('end', () => resolve(out));
      s.on('error', () => resolve(out));
    });
    const path = new URL(url).pathname;
    assert.match(await raw(`localhost:${port}`, path), /^HTTP\/1\.1 403/);
    assert.match(await raw(`127.0.0.1:${port}`, '/' + '0'.repeat(32) + '/'), /^HTTP\/1\.1 403/);
    const ok = await raw(`127.0.0.1:${port}`, path);
    assert.match(ok, /^HTTP\/1\.1 200/);
    assert.match(ok, /Cache-Control: no-store/i);
    assert.match(ok, /connect-src 'self'/);
    const drop = await fetch(url + 'drop', { method: 'POST', body: '{"files":["/tmp/x"]}' });
    assert.equal(drop.status, 409);
    const big = await fetch(url + 'call', { method: 'POST', body: 'x'.repeat((1 << 20) + 1) });
    assert.equal(big.status, 413);
    assert.deepEqual(await tray.state(), { dark: null, themeCalls: 0, focusCalls: 0, revealed: false, rect: [0, 0, 0, 0] });
  } finally {
    await tray.stop();
  }
});

test('page calls cross the channel', async () => {
  const tray = new TrayDouble();
  const { page, close } = await open(tray);
  try {
    await until('the first snapshot', () => tray.forwarded('snapshot').length > 0);
    const forwarded = tray.commands.filter((c) => c.cmd.Action !== 'nativeWindow');
    assert.equal(forwarded[0].cmd.Action, 'snapshot');
    assert.equal(forwarded[0].cmd.Seq, 1);
    await until('a few calls', () => tray.commands.length > 4);
    const seqs = tray.commands.slice(1).map((c) => c.cmd.Seq);
    seqs.forEach((s, i) => assert.equal(s, i + 1));

    // Refused calls forward nothing.
    const before = tray.commands.length;
    const refusals = await page.evaluate(async () => {
      const out = [];
      for (const [key, cmd] of [['wrong', { action: 'snapshot' }], [null, { action: 'drop', files: ['/x'] }],
        [null, { action: 'nativeWindow' }], [null, { action: 'port', mask: '18443' }]]) {
        try {
          await (key ? murvane(key, cmd) : call(cmd.action, cmd));
          out.push('resolved');
        } catch (e) { out.push(e); }
      }
      return out;
    });
    assert.deepEqual(refusals.slice(0, 3), ['无效的窗口请求', '无效的窗口请求', '无效的窗口请求']);
    assert.equal(typeof refusals[3], 'string');
    assert.match(refusals[3], /Mask/);
    assert.ok(tray.commands.slice(before).every((c) => c.cmd.Action === 'snapshot' || c.cmd.Action === 'rect'),
      'none of the refused calls was forwarded');

    // Fields by their lower camel keys, markup escaped on the pipe, the
    // tray's error unchanged, null as null.
    tray.answer = (cmd) => {
      if (cmd.Action === 'device') return { error: ' 保存失败：<原因> ' };
      if (cmd.Action === 'review') return { data: null };
      if (cmd.Action === 'snapshot') return { data: tray.snapshot };
      return { data: { echo: cmd.Action } };
    };
    const results = await page.evaluate(async () => {
      const r = [];
      try { await call('device', { id: 'd1', peerVersion: 7, listVersion: 9, alias: '<a&b>', ids: ['x'], rect: [1, 2, 3, 4], flag: true }); } catch (e) { r.push(e); }
      r.push(await call('review'));
      r.push(await call('pending'));
      return r;
    });
    assert.deepEqual(results, [' 保存失败：<原因> ', null, { echo: 'pending' }]);
    const line = tray.lines.find((l) => l.includes('"Action":"device"'));
    assert.ok(line.includes('"Alias":"\\u003ca\\u0026b\\u003e"'), line);
    const dev = JSON.parse(line);
    assert.equal(dev.ID, 'd1');
    assert.equal(dev.PeerVersion, 7);
    assert.equal(dev.ListVersion, 9);
    assert.deepEqual(dev.IDs, ['x']);
    assert.deepEqual(dev.Rect, [1, 2, 3, 4]);
    assert.equal(dev.Flag, true);
    assert.equal(dev.Files, null);

    // A reply for a Seq nobody waits for is dropped.
    tray.reply(99999, 'stray');
    assert.deepEqual(await page.evaluate(() => call('pending')), { echo: 'pending' });
  } finally {
    await close();
    await tray.stop();
  }
});

test('polls: one at a time, about every 650 ms, and the push polls at once', async () => {
  const tray = new TrayDouble();
  const { page, close } = await open(tray);
  try {
    await until('four snapshots', () => tray.forwarded('snapshot').length >= 5, 8000);
    const times = tray.forwarded('snapshot').map((c) => c.at);
    const gaps = times.slice(2).map((t, i) => t - times[i + 1]);
    const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
    assert.ok(mean > 450 && mean < 950, `mean gap ${mean}`);

    // A held answer: no second poll meanwhile, the due one right after.
    let holding = true;
    tray.hold = (cmd) => cmd.Action === 'snapshot' && holding;
    await until('a held snapshot', () => tray.held.size === 1);
    const heldSeq = [...tray.held.keys()][0];
    await sleep(2000);
    assert.equal(tray.forwarded('snapshot').filter((c) => c.cmd.Seq > heldSeq).length, 0);
    holding = false;
    const answeredAt = Date.now();
    tray.reply(heldSeq, tray.snapshot);
    const next = await until('the due poll', () => tray.forwarded('snapshot').find((c) => c.cmd.Seq > heldSeq));
    assert.ok(next.at - answeredAt < 300, `due poll after ${next.at - answeredAt} ms`);

    // Right after a poll, the push polls at once; other data do nothing.
    const count = () => tray.forwarded('snapshot').length;
    let n = count();
    await until('a poll', () => count() > n);
    n = count();
    tray.push('somethingElse');
    await sleep(250);
    assert.equal(count(), n, 'other push data do nothing');
    await until('the next poll', () => count() > n);
    n = count();
    const pushedAt = Date.now();
    tray.push();
    const after = await until('the pushed poll', () => tray.forwarded('snapshot')[n]);
    assert.ok(after.at - pushedAt < 250, `push polled after ${after.at - pushedAt} ms`);
    assert.equal(await page.evaluate(() => typeof poll), 'function');
  } finally {
    await close();
    await tray.stop();
  }
});

test('page requests, theme, first frame and the footer', async () => {
  const tray = new TrayDouble();
  tray.snapshot = { name: '<img src=x onerror="window.__ran=1">', page: '', theme: 'dark', online: true, server: 'https://s', target: '' };
  const { page, close } = await open(tray);
  try {
    await until('the first frame', async () => (await tray.state()).revealed);
    let st = await tray.state();
    assert.equal(st.dark, true);
    assert.equal(st.themeCalls, 1, 'the first poll sends the theme');
    assert.ok(tray.commands.every((c) => !['theme', 'firstFrame', 'rect', 'focus'].includes(c.cmd.Action)),
      'the window answers its own actions');
    assert.equal(await page.evaluate(() => page), 0);
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-startup')), false);
    assert.equal(await page.textContent('#footName'), '<img src=x onerror="window.__ran=1">');
    assert.equal(await page.evaluate(() => window.__ran), undefined);

    const requests = [['live', 1], ['devices', 2], ['network', 3], [{ SendNotice: { Group: 1, Batch: 'b1', WaitID: '', DraftID: '', DeliveryID: '', History: null } }, 1]];
    for (const [request, want] of requests) {
      const focusBefore = (await tray.state()).focusCalls;
      await page.evaluate(() => show(0));
      tray.snapshot = Object.assign({}, tray.snapshot, { page: request });
      await until('page ' + want, async () => (await page.evaluate(() => page)) === want);
      await until('a focus', async () => (await tray.state()).focusCalls > focusBefore);
      if (typeof request === 'object') {
        assert.deepEqual(await page.evaluate(() => noticeTarget), request.SendNotice);
        assert.equal(await page.textContent('#tools'), '查看全部传输');
      }
    }
    assert.equal(await page.textContent('#title'), '传输记录');

    // The five server states in the footer.
    const states = [
      [{ server: '' }, '纯局域网'],
      [{ server: 'x', serverInvalid: true }, '服务器地址无效'],
      [{ server: 'x', serverInvalid: false, disconnect: true }, '已断开服务器'],
      [{ server: 'x', disconnect: false, online: true }, '服务器已连接'],
      [{ server: 'x', online: false }, '服务器未连接'],
    ];
    for (const [change, text] of states) {
      tray.snapshot = Object.assign({}, tray.snapshot, change);
      await until(text, async () => (await page.textContent('#footServer')) === text);
    }

    // Light: the root class, and the window told once.
    tray.snapshot = Object.assign({}, tray.snapshot, { theme: 'light' });
    await until('the light class', () => page.evaluate(() => document.documentElement.classList.contains('light')));
    await until('the window told', async () => (await tray.state()).dark === false);
    st = await tray.state();
    assert.equal(st.themeCalls, 2);
  } finally {
    await close();
    await tray.stop();
  }
});

test('badge and toasts', async () => {
  const tray = new TrayDouble();
  const { page, close } = await open(tray);
  try {
    const task = (batch, state) => ({ ID: batch + state, Batch: batch, State: state });
    tray.snapshot = Object.assign({}, tray.snapshot, {
      tasks: [task('a', 'running'), task('a', 'done'), task('b', 'paused'), task('c', 'done')],
      sendWait: { ID: 'w' }, sendPreparations: [{ ID: 'p' }],
    });
    await until('badge 4', async () => (await page.textContent('#badge')) === '4');
    tray.snapshot = Object.assign({}, tray.snapshot, { tasks: [task('a', 'running'), task('d', 'failed')] });
    await until('badge !', async () => (await page.textContent('#badge')) === '!');
    tray.snapshot = Object.assign({}, tray.snapshot, { tasks: [], sendWait: null, sendPreparations: [] });
    await until('no badge', async () => (await page.textContent('#badge')) === '');

    await page.evaluate(() => toast('第一条'));
    await sleep(2000);
    await page.evaluate(() => toast('第二条'));
    const shownAt = Date.now();
    await sleep(2900 - (Date.now() - shownAt));
    assert.equal(await page.isVisible('#toast'), true);
    assert.equal(await page.textContent('#toast'), '第二条');
    await sleep(3700 - (Date.now() - shownAt));
    assert.equal(await page.isVisible('#toast'), false);
  } finally {
    await close();
    await tray.stop();
  }
});

test('drops go to the tray with the drop card target; the picker has no dialog here', async () => {
  const tray = new TrayDouble();
  tray.snapshot = Object.assign({}, tray.snapshot, { target: 'dev1', sendGroup: 5, listVersion: 8, devices: [{ id: 'dev1', peerVersion: 3 }] });
  const { page, close } = await open(tray);
  try {
    await until('the drop card shown', async () => (await tray.state()).rect[2] > 0);
    const url = await tray.url();
    const r = await (await fetch(url + 'drop', { method: 'POST', body: JSON.stringify({ files: ['/tmp/a.txt'] }) })).json();
    assert.deepEqual(r, { sent: true });
    const drop = tray.forwarded('drop')[0].cmd;
    assert.deepEqual([drop.ID, drop.Version, drop.PeerVersion, drop.ListVersion, drop.Files], ['dev1', 5, 3, 8, ['/tmp/a.txt']]);
    await until('the toast', async () => (await page.textContent('#toast')) === '已提交发送');

    tray.answer = (cmd) => (cmd.Action === 'drop' ? { error: '设备已离线' } : { data: cmd.Action === 'snapshot' ? tray.snapshot : null });
    const refused = await (await fetch(url + 'drop', { method: 'POST', body: JSON.stringify({ files: ['/tmp/b'] }) })).json();
    assert.deepEqual(refused, { error: '设备已离线' });
    await until('the message box', () => tray.stderr.includes('message box: Murvane: 设备已离线'));

    await page.evaluate(() => call('picker', sendSelection(s)));
    await until('the picker box', () => tray.stderr.includes('message box: Murvane: 文件选择不可用'));
    assert.equal(await page.evaluate(() => call('folder')), '');

    // A dialog hides the drop target.
    await page.evaluate(() => modal('标题', '', '确定', () => {}));
    await until('hidden', async () => (await tray.state()).rect[2] === 0);
    assert.equal(await page.getAttribute('#modal', 'role'), 'dialog');
    assert.equal(await page.getAttribute('#toast', 'role'), 'status');
    const res = await fetch(url + 'drop', { method: 'POST', body: '{"files":["/tmp/c"]}' });
    assert.equal(res.status, 409);
  } finally {
    await close();
    await tray.stop();
  }
});

test('the tray gone while a call waits, and the user closing the window', async () => {
  const tray = new TrayDouble();
  const { page, close } = await open(tray);
  try {
    await until('a poll', () => tray.forwarded('snapshot').length > 0);
    tray.hold = (cmd) => cmd.Action === 'review';
    const waiting = page.evaluate(() => call('review').then(() => 'resolved', (e) => e));
    await until('the held call', () => tray.held.size === 1);
    tray.goAway();
    assert.equal(await waiting, '后台已退出');
    assert.deepEqual(await tray.exited, { code: 0, signal: null });
  } finally {
    await close();
    await tray.stop();
  }

  const second = new TrayDouble({ background: 'FFFFFFFF' });
  try {
    const url = await second.url();
    const doc = await (await fetch(url)).text();
    assert.ok(doc.includes('<html lang="zh-CN" data-startup="native" class="light">'));
    const r = await fetch(url + 'close', { method: 'POST', body: '' });
    assert.equal(r.status, 200);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
  } finally {
    await second.stop();
  }
});

test('the sidebar folds to icons at 720 CSS pixels and below; navigation buttons keep their captions', async () => {
  const tray = new TrayDouble();
  const narrow = await open(tray, { width: 700, height: 600 });
  try {
    await until('the first frame', async () => (await tray.state()).revealed);
    const width = () => narrow.page.evaluate(() => document.getElementById('side').getBoundingClientRect().width);
    assert.equal(await width(), 62);
    await narrow.page.click('#menu');
    assert.equal(await width(), 220);
    const labels = await narrow.page.$$eval('#nav button', (bs) => bs.map((b) => [b.tagName, b.getAttribute('aria-label')]));
    assert.deepEqual(labels, [['BUTTON', '首页'], ['BUTTON', '传输'], ['BUTTON', '设备'], ['BUTTON', '设置']]);
    await narrow.page.click('#nav button[data-page="2"]');
    assert.equal(await narrow.page.evaluate(() => page), 2);
    assert.equal(await narrow.page.textContent('#tools'), '刷新设备扫码配对');
  } finally {
    await narrow.close();
  }
  const wide = await open(tray, { width: 1040, height: 740 });
  try {
    assert.equal(await wide.page.evaluate(() => document.getElementById('side').getBoundingClientRect().width), 220);
  } finally {
    await wide.close();
    await tray.stop();
  }
});

test('a tray gone before the window could announce itself: exit 0 and no page', async () => {
  const { spawn } = await import('node:child_process');
  const { mkdtempSync, existsSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const dir = mkdtempSync(join(tmpdir(), 'murvane-desk-'));
  const env = Object.assign({}, process.env, { MURVANE_DESKTOP_SERVE: join(dir, 'url'), LOCALAPPDATA: dir });
  delete env.DISPLAY;
  const child = spawn(process.env.MURVANE_BINARY, ['--desktop-ui'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.destroy();  // the read end closes before anything is written
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  assert.equal(code, 0);
  assert.equal(existsSync(join(dir, 'url')), false);
  rmSync(dir, { recursive: true, force: true });
});
