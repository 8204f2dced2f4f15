// The home page against fixture snapshots: batch summary and gap card,
// connection status, the home target rule, the attention list's pre-check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, withPage, device, hex, EVIL } from './pages_harness.mjs';
import { until } from './tray_double.mjs';

before(launch);
after(shutdown);

const MB = 1048576;
const task = (extra) => Object.assign({
  ID: 't', Batch: 'b1', Index: 0, Total: 1, Name: 'a.bin', Peer: 'B', Route: 'lan', State: 'running',
  Sending: true, Size: MB, Bytes: 0, Speed: 0, Note: '', IdleSeconds: 0, RemotePaused: false,
}, extra);

test('batch summary and the receiver gap on the home cards', async () => {
  const gap = 'gap:' + hex(32, 'f');
  const cases = [
    ['1.5 of 3 MB over three files', [task({ ID: 'a', Total: 3, Bytes: MB }), task({ ID: 'b', Index: 1, Total: 3, Bytes: MB / 2 }), task({ ID: 'c', Index: 2, Total: 3 })],
      ['a.bin 等 3 个文件', '50%', '1.5 MB / 3.0 MB', '正在传输']],
    ['more bytes than the size', [task({ Bytes: 2 * MB })], ['a.bin', '100%', '2.0 MB / 1.0 MB', '正在传输']],
    ['the receiver confirmation note waits with the idle suffix', [task({ Note: '等待接收端确认', IdleSeconds: 5 })], [null, '0%', null, '等待接收端确认 · 5 秒']],
    ['any other note alone', [task({ Note: '正在校验文件', IdleSeconds: 9, Speed: 4096 })], [null, null, null, '正在校验文件']],
    ['speed', [task({ Speed: 2048, IdleSeconds: 9 })], [null, null, null, '2.0 KB/s']],
    ['a remote pause first', [task({ RemotePaused: true }), task({ ID: 'p', State: 'paused' })], [null, null, null, '对方暂停']],
    ['all paused', [task({ State: 'paused' }), task({ ID: 'd', State: 'done', Bytes: MB })], [null, '50%', null, '已暂停']],
    ['idle without a note', [task({ IdleSeconds: 3 })], [null, null, null, '等待传输进度更新 · 3 秒']],
    ['idle for one second only', [task({ IdleSeconds: 1 })], [null, null, null, '正在传输']],
    ['stream upload', [task({ Route: 'stream' })], [null, null, null, '正在上传分块']],
    ['stream receive, idle', [task({ Route: 'stream', Sending: false, IdleSeconds: 4 })], [null, null, null, '等待分块确认 · 4 秒']],
    ['reconnecting', [task({ Note: '正在重连（第 2 次）' })], [null, null, null, '正在重连']],
    ['a gap of a received batch: 2 of 4 items', [
      task({ ID: 'r1', Sending: false, Index: 1, Total: 4, State: 'done', Bytes: MB / 2, Size: MB / 2 }),
      task({ ID: 'r2', Sending: false, Index: 2, Total: 4, State: 'done', Bytes: MB, Size: MB }),
      task({ ID: gap, Sending: false, Index: 3, Total: 4, Size: 0, Bytes: 0 })],
    [null, '2 / 4 件', '已接收 1.5 MB', '等待下一项']],
    ['a gap with every item in', [
      task({ ID: 'r1', Sending: false, Index: 1, Total: 1, State: 'done', Bytes: 10, Size: 10 }),
      task({ ID: gap, Sending: false, Total: 1, Size: 0, Note: '正在等待发送端' })],
    [null, '—', '已接收 10 B', '正在等待发送端']],
  ];
  await withPage({}, async ({ page, take }) => {
    for (const [what, tasks, [name, percent, volume, state]] of cases) {
      await take({ tasks });
      const card = page.locator('.prog').first();
      const got = {
        name: await card.locator('.name').innerText(),
        percent: await card.locator('.pct').innerText(),
        volume: await card.locator('.row.sub .grow').innerText(),
        state: await card.locator('.state').innerText(),
      };
      if (name !== null) assert.equal(got.name, name, what);
      if (percent !== null) assert.equal(got.percent, percent, what);
      if (volume !== null) assert.equal(got.volume, volume, what);
      assert.equal(got.state, state, what);
    }
    // The gap card's bar follows the items, the reconnecting state is in danger colour.
    await take({ tasks: cases[12][1] });
    assert.equal(await page.locator('.prog .bar i').first().getAttribute('style'), 'width:50%');
    await take({ tasks: [task({ Note: '等待网络，正在自动重试' })] });
    assert.equal(await page.locator('.prog .state').first().getAttribute('class'), 'state danger-text');
    assert.equal(await page.locator('.prog .state').first().getAttribute('title'), '等待网络，正在自动重试');
    await take({ tasks: [task({ Note: '等待网络，正在自动重试', RemotePaused: true })] });
    assert.equal(await page.locator('.prog .state').first().innerText(), '对方暂停');
  });
});

test('connection status, hints, latency and the home target rule', async () => {
  const lan = device('devB00000001', { name: EVIL, lan: true, lanMs: 12, online: true, presence: '局域网在线' });
  const far = (extra) => device('devE00000002', Object.assign({ name: 'E', mask: 7, allowed: 7 }, extra));
  const online = { server: 'https://relay.example', online: true };
  // [what, snapshot patch, status, hint, latency]
  const cases = [
    ['nothing paired', { devices: [], target: '' }, '待配对', '用手机打开 Murvane，扫描本机二维码', null],
    ['several devices, none chosen', { devices: [lan, far()], target: '' }, '待选择', '发送时选择设备，点击设备可设置默认', null],
    ['LAN direct', { devices: [lan], target: lan.id }, '局域网直连', '默认发送目标 · 纯局域网', '12ms'],
    ['LAN direct while a LAN check runs', { devices: [Object.assign({}, lan, { lanChecking: true })], target: lan.id }, '仅局域网', '默认发送目标 · 纯局域网', null],
    ['invalid server', { devices: [far()], target: 'devE00000002', server: 'x', serverInvalid: true }, '服务器地址无效', '默认发送目标 · 服务器地址无效', null],
    ['disconnected', { devices: [far()], server: 'https://relay.example', disconnect: true }, '已断开服务器', '唯一设备 · 已断开服务器', null],
    ['nothing usable with a server', Object.assign({ devices: [far({ allowed: 0 })] }, online), '暂无可用通道', '唯一设备 · 服务器已连接', null],
    ['nothing usable without a server', { devices: [far({ allowed: 0 })] }, '未配置服务器', '唯一设备 · 纯局域网', null],
    ['LAN only by its mask', Object.assign({ devices: [far({ mask: 1 })] }, online), '仅局域网', '唯一设备 · 服务器已连接', null],
    ['server unreachable', { devices: [far()], server: 'https://relay.example', serverUnreachable: true, serverMs: 30 }, '服务器不可达', '唯一设备 · 服务器未连接', null],
    ['server reached, list not joined', { devices: [far()], server: 'https://relay.example', serverMs: 40 }, '状态未知', '唯一设备 · 服务器可达，设备名单未连接', '40ms'],
    ['public online, relay only', Object.assign({ devices: [far({ online: true, mask: 4, allowed: 4 })], serverMs: 25 }, online), '公网在线', '唯一设备 · 仅公网中转', '25ms'],
    ['offline, storable', Object.assign({ devices: [far({ publicKnown: true })] }, online), '设备离线', '唯一设备 · 服务器已连接，可公网暂存', null],
    ['offline with a conflict', Object.assign({ devices: [far({ publicKnown: true, conflict: 1 })] }, online), '设备离线', '唯一设备 · 服务器已连接', null],
    ['not known anywhere', Object.assign({ devices: [far()] }, online), '状态未知', '唯一设备 · 服务器已连接', null],
  ];
  const one = device('devC00000003', { name: 'C' });
  // [what, patch, target button]
  const targets = [
    ['the only visible device', { devices: [one], target: '', confirmTarget: false }, 'C'],
    ['the only one, but ask each time', { devices: [one], target: '', confirmTarget: true }, '选择目标设备'],
    ['a hidden default target', { devices: [Object.assign({}, one, { hidden: true })], target: one.id }, '目标暂不可用'],
    ['a default target among several', { devices: [one, far()], target: one.id }, 'C'],
    ['no devices', { devices: [], target: '' }, '尚未配对设备'],
  ];
  await withPage({}, async ({ page, take }) => {
    for (const [what, patch, status, hint, latency] of cases) {
      await take(Object.assign({ server: '', serverInvalid: false, disconnect: false, online: false, serverUnreachable: false, serverMs: -1, target: '' }, patch));
      const conn = page.locator('.conn');
      assert.equal(await conn.locator('.pill').first().innerText(), status, what);
      assert.equal(await conn.locator(':scope > .sub').innerText(), hint, what);
      const badges = await conn.locator('.row .pill').allInnerTexts();
      assert.deepEqual(badges.slice(1), latency ? [latency] : [], what);
    }
    for (const [what, patch, button] of targets) {
      await take(patch);
      assert.equal(await page.locator('.conn button.target').innerText(), button, what);
    }
    // Chips: three and "+N" with five visible devices; the target's is pressed.
    const five = ['1', '2', '3', '4', '5'].map((n) => device('dev00000000' + n, { name: 'D' + n }));
    await take({ devices: five, target: five[1].id });
    assert.deepEqual(await page.locator('.chips button').allInnerTexts(), ['D1', 'D2', 'D3', '+2']);
    assert.equal(await page.locator('.chips button[aria-pressed="true"]').innerText(), 'D2');
    assert.equal(await page.getByRole('button', { name: '传输通道' }).count(), 1);
  });
});

test('a LAN direct target: the peer name as text, the quick actions carry the send selection', async () => {
  const b = device('devB00000001', { name: EVIL, alias: '', lan: true, lanMs: 3, peerVersion: 7 });
  await withPage({ devices: [b], target: b.id, sendGroup: 5, listVersion: 9 }, async ({ page, calls }) => {
    await page.getByRole('button', { name: EVIL }).first().waitFor();
    assert.equal(await page.locator('.conn button.target').innerText(), EVIL);
    assert.equal(await page.locator('img').count(), 1, 'only the logo is an image');
    await page.getByRole('button', { name: '发送剪贴板' }).click();
    const push = await until('the push', () => calls('push')[0]);
    assert.deepEqual([push.ID, push.Version, push.PeerVersion, push.ListVersion, push.Value], [b.id, 5, 7, 9, '']);
    // The drop card lies under the native drop target.
    const rect = await page.locator('#dropCard').boundingBox();
    assert.ok(rect.width > 0 && rect.height > 0);
  });
});

test('attention list: retry and remove are checked against the current tasks first', async () => {
  const failed = task({ ID: 'f1', State: 'failed', FailureID: 'fail-1', Retryable: true, Note: '', Bytes: 512, Size: 1024, Name: 'x.txt', Peer: 'B' });
  await withPage({ tasks: [failed] }, async ({ page, take, calls }) => {
    await page.getByRole('heading', { name: '需要处理' }).waitFor();
    assert.equal(await page.locator('.warn-text').first().innerText(), '传输中断');
    await page.getByRole('button', { name: '重试' }).click();
    const r = await until('the resolve', () => calls('resolve')[0]);
    assert.deepEqual([r.ID, r.State, r.Value], ['f1', 'retry', 'fail-1']);
    // The snapshot moves on under a page that has not redrawn yet: the
    // change and the click in one task of the page, so that no poll's
    // answer can put the task back in between.
    await page.evaluate(() => {
      s = Object.assign({}, s, { tasks: [] });
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '移除').click();
    });
    await page.waitForFunction(() => document.getElementById('toast').textContent === '任务状态已变化，请刷新后再试');
    assert.equal(calls('resolve').length, 1);
    await take({ tasks: [Object.assign({}, failed, { FailureID: '' })] });
    assert.equal(await page.locator('.pill', { hasText: '重试中' }).count(), 1);
  });
});

test('LAN send records: buttons by what the record allows, removal after its dialog', async () => {
  const card = (id, extra) => Object.assign({ ID: id, Target: '发往 ' + EVIL, Hold: EVIL, Feedback: '已确认 1 项', Items: [EVIL, 'b.txt'], CanCheck: false, CanResume: false, HasPartial: false }, extra);
  // [record, buttons]
  const cases = [
    [card('d1'), ['移除记录']],
    [card('d2', { CanCheck: true }), ['移除记录', '核对结果']],
    [card('d3', { CanResume: true, HasPartial: true }), ['移除记录', '继续传输']],
    [card('d4', { CanCheck: true, CanResume: true }), ['移除记录', '核对结果', '仅继续未发送项']],
  ];
  await withPage({ lanBatches: cases.map((c) => c[0]) }, async ({ page, calls }) => {
    await page.getByRole('heading', { name: '局域网发送记录' }).waitFor();
    const lan = page.locator('.card.lan');
    for (const [i, [record, buttons]] of cases.entries()) {
      assert.deepEqual(await lan.nth(i).getByRole('button').allInnerTexts(), buttons, record.ID);
      assert.deepEqual(await lan.nth(i).locator('li').allInnerTexts(), [EVIL, 'b.txt']);
    }
    await lan.nth(3).getByRole('button', { name: '仅继续未发送项' }).click();
    assert.equal((await until('continue', () => calls('continueLAN')[0])).ID, 'd4');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '正在核对原设备和文件，待确认项不会重发');
    await lan.nth(0).getByRole('button', { name: '移除记录' }).click();
    const dialog = page.getByRole('dialog', { name: '移除局域网记录？' });
    assert.equal(await dialog.locator('#modalBody').innerText(), '移除后无法在本机继续或核对这批任务。不删除原件和已收文件。');
    assert.equal(calls('removeLAN').length, 0);
    await dialog.getByRole('button', { name: '移除' }).click();
    assert.equal((await until('remove', () => calls('removeLAN')[0])).ID, 'd1');
  });
});

test('the probe: "探测中" while it runs, no latency meanwhile, then the counts', async () => {
  const b = device('devB00000001', { lan: true, lanMs: 7 });
  await withPage({ devices: [b], target: b.id }, async ({ page, tray, calls }) => {
    tray.hold = (cmd) => cmd.Action === 'refresh';
    await page.getByRole('button', { name: '探测', exact: true }).click();
    await page.getByRole('button', { name: '探测中' }).waitFor();
    assert.equal(await page.locator('.conn .pill', { hasText: 'ms' }).count(), 0);
    await page.getByRole('button', { name: '探测中' }).click();
    assert.equal(calls('refresh').length, 1);
    tray.reply([...tray.held.keys()][0], { visible: 2, online: 1 });
    await page.waitForFunction(() => document.getElementById('toast').textContent === '可见 2 台 · 在线 1 台');
    await page.locator('.conn .pill', { hasText: '7ms' }).waitFor();
  });
});

test('one column when the content area is narrower than 700 px; the received records', async () => {
  const history = Array.from({ length: 6 }, (_, i) => ({ At: new Date(Date.now() - i * 60000).toISOString(), Sending: false, Peer: 'B', Name: 'r' + i + '.jpg', Size: 1, Route: 'lan', Batch: 'x' }));
  await withPage({}, async ({ page, take }) => {
    assert.equal(await page.locator('#title').isVisible(), false, 'no page header on home');
    const columns = () => page.locator('.home').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    assert.equal(await columns(), 1);
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.home')).gridTemplateColumns.split(' ').length === 2);
    // Newest first: four, or three while a batch runs.
    assert.deepEqual(await page.locator('.rec .name').allInnerTexts(), ['r0.jpg', 'r1.jpg', 'r2.jpg', 'r3.jpg']);
    await take({ tasks: [{ ID: 't', Batch: 'b', Total: 1, Name: 'x', State: 'running', Sending: true, Size: 1, Bytes: 0 }] });
    assert.deepEqual(await page.locator('.rec .name').allInnerTexts(), ['r0.jpg', 'r1.jpg', 'r2.jpg']);
    await page.getByRole('button', { name: '全部记录' }).click();
    await page.waitForFunction(() => page === 1 && tab === 2);
  }, { history, viewport: { width: 900, height: 800 } });
});

test('strings from peers and storage show as text on every page and never run', async () => {
  const b = device('devB00000001', { name: EVIL, alias: EVIL, platform: EVIL, presence: EVIL, address: EVIL, lan: true, source: EVIL });
  const snap = {
    name: EVIL, devices: [b], target: b.id, dir: EVIL, otherDevices: [{ id: 'devO00000009', name: EVIL, platform: EVIL, presence: EVIL }],
    tasks: [task({ ID: EVIL, Name: EVIL, Peer: EVIL, Note: EVIL, Fallback: EVIL, Batch: EVIL, Total: 2 }),
      task({ ID: 'f', Name: EVIL, State: 'failed', FailureID: EVIL, Note: EVIL })],
    lanBatches: [{ ID: EVIL, Target: EVIL, Hold: EVIL, Feedback: EVIL, Items: [EVIL], CanCheck: true }],
    unsent: [{ ID: EVIL, Summary: EVIL, Target: EVIL, Expires: 4102444800, DisplayID: EVIL }],
    sendWait: { ID: EVIL, Summary: EVIL, Target: EVIL },
  };
  const history = [{ At: new Date().toISOString(), Sending: false, Peer: EVIL, Name: EVIL, Path: EVIL, Size: 1, Route: EVIL, Batch: EVIL, TextID: EVIL, Fallback: EVIL }];
  await withPage(snap, async ({ page }) => {
    const views = [[0], [1, 0], [1, 2], [2]];
    for (const [p, t] of views) {
      await page.evaluate(([p0, t0]) => show(p0, t0), [p, t]);
      const body = await page.locator('#body').innerText();
      assert.ok(body.includes(EVIL), `page ${p}`);
      assert.equal(await page.locator('#body img').count(), p === 0 ? 1 : 0, `page ${p}`);
    }
    await page.locator('.dev-main').click();
    await page.getByRole('dialog', { name: EVIL }).waitFor();
    assert.equal(await page.locator('#devAddress').inputValue(), EVIL);
    assert.equal(await page.locator('#modal img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }, { history });
});
