// The devices page, the device dialog and the pairing, target and pull
// dialogs against fixture snapshots: channel summary and sync texts, the
// dialog's saving and stale rule, block reasons, pull tickets, pairing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, withPage, device, EVIL } from './pages_harness.mjs';
import { until } from './tray_double.mjs';

before(launch);
after(shutdown);

const ONLINE = { server: 'https://relay.example', online: true };

test('channel summary and sync texts on the device rows', async () => {
  // [what, snapshot patch, device extra, summary]
  const cases = [
    ['this PC changed it', {}, { source: 'pc0000000001' }, '局域网直连 · 本机已生效 · 由本机修改'],
    ['no source', {}, {}, '局域网直连 · 本机生效'],
    ['pending', {}, { pending: true }, '局域网直连 · 本机已生效 · 对方连接后自动同步'],
    ['synced from another device', {}, { source: 'devS00000777' }, '局域网直连 · 同步自 S · 000777'],
    ['synced from an unknown one', {}, { source: 'zzzzzz999999' }, '局域网直连 · 同步自 设备 · 999999'],
    ['a conflict', ONLINE, { mask: 3, allowed: 3, conflict: 5 }, '局域网直连 → P2P 直连 · 通道设置有冲突'],
    ['public asked, no server', {}, { mask: 7, allowed: 7 }, '局域网直连 · 未配置服务器，无法开启 P2P 和公网中转'],
    ['public asked, invalid server', { server: 'x', serverInvalid: true }, { mask: 5, allowed: 5 }, '局域网直连 · 服务器地址无效，请先修改地址再开启 P2P 或公网中转'],
    ['public asked, disconnected', { server: 'https://relay.example', disconnect: true }, { mask: 4, allowed: 4 }, '暂无可用通道 · 已完全断开服务器，P2P 和公网中转已停用'],
    ['server not online', { server: 'https://relay.example' }, { mask: 6, allowed: 6 }, 'P2P 直连 → 公网中转 · 公网暂不可用 · 本机生效'],
    ['preference kept', ONLINE, { mask: 7, allowed: 1 }, '局域网直连 · 已保留原通道偏好'],
  ];
  const rows = cases.map(([, , extra], i) => device('dev0000000' + String(i).padStart(3, '0'), Object.assign({ name: 'N' + i }, extra)));
  const source = device('devS00000777', { name: 'S', hidden: true });
  await withPage({}, async ({ page, take }) => {
    await page.click('#nav button[data-page="2"]');
    for (const [i, [what, patch]] of cases.entries()) {
      await take(Object.assign({ server: '', serverInvalid: false, disconnect: false, online: false, devices: [rows[i], source] }, patch));
      const summary = await page.locator('.dev').first().locator('.sub').first().innerText();
      assert.equal(summary, cases[i][3], what);
    }
    assert.equal(await page.locator('.dev').nth(1).locator('.sub').first().innerText(), '已隐藏');
  });
});

test('the device dialog: names as text, roles, saving, presets and the stale rule', async () => {
  const b = device('devB00000001', { name: EVIL, alias: EVIL, platform: 'windows', lan: true, mask: 1, allowed: 1, number: 2, presence: '局域网在线' });
  await withPage({ devices: [b], target: b.id }, async ({ page, take, calls }) => {
    await page.click('#nav button[data-page="2"]');
    const row = page.locator('.dev').first();
    assert.equal(await row.locator('.name').innerText(), '2 · ' + EVIL + ' · 000001');
    assert.match(await row.innerText(), /默认发送/);
    await row.locator('.dev-main').click();
    const dialog = page.getByRole('dialog', { name: EVIL });
    await dialog.waitFor();
    assert.equal(await page.locator('#modal img').count(), 0);

    // Without a server only the LAN switch can change.
    const lan = dialog.getByRole('switch', { name: '局域网直连' });
    assert.equal(await lan.getAttribute('aria-checked'), 'true');
    assert.equal(await dialog.getByRole('switch', { name: 'P2P 直连' }).isDisabled(), true);
    assert.equal(await dialog.getByRole('switch', { name: '公网中转' }).isDisabled(), true);
    assert.equal(await page.locator('#devStatus').innerText(), '未配置服务器，无法开启 P2P 和公网中转');
    await lan.click();
    assert.equal(await lan.getAttribute('aria-checked'), 'false');
    await dialog.getByRole('button', { name: '保存并同步通道' }).click();
    await page.waitForFunction(() => document.getElementById('modalError').textContent === '请至少保留一个通道');
    await lan.click();

    // Only the note changed: "local" with mask 0, trimmed fields.
    assert.equal(await dialog.getByLabel('本机备注').getAttribute('maxlength'), '48');
    await dialog.getByLabel('本机备注').fill('  书房 ');
    await dialog.getByLabel('对方的虚拟局域网 IP 和端口（可选）').fill(' 10.0.0.2:18443 ');
    await dialog.getByRole('button', { name: '保存本机资料' }).click();
    const saved = await until('the save', () => calls('device')[0]);
    assert.deepEqual([saved.State, saved.Mask, saved.Alias, saved.Address, saved.Value, saved.ID, saved.Version, saved.PeerVersion],
      ['local', 0, '书房', '10.0.0.2:18443', 'rev-devB00000001', b.id, 3, 1]);
    await page.waitForFunction(() => document.getElementById('toast').textContent === '本机资料已保存，通道设置未变');

    // With a server online: a preset counts as a change.
    await take(Object.assign({ devices: [Object.assign({}, b, { mask: 3, allowed: 3, conflict: 5 })] }, ONLINE));
    await row.locator('.dev-main').click();
    await dialog.waitFor();
    assert.match(await page.locator('#modalBody').innerText(), /本机偏好为局域网直连 → P2P 直连，对方偏好为局域网直连 → 公网中转。/);
    await dialog.getByRole('button', { name: '采用对方设置' }).click();
    assert.equal(await dialog.getByRole('switch', { name: '公网中转' }).getAttribute('aria-checked'), 'true');
    await dialog.getByRole('button', { name: '保存并同步通道' }).click();
    const sync = await until('the sync', () => calls('device')[1]);
    assert.deepEqual([sync.State, sync.Mask], ['sync', 5]);

    // Changed elsewhere while open: the status line says so and saving is off.
    await row.locator('.dev-main').click();
    await dialog.waitFor();
    await take({ devices: [Object.assign({}, b, { mask: 3, allowed: 3, conflict: 5, alias: '别处改了' })] });
    await page.waitForFunction(() => document.getElementById('devStatus').textContent === '设备、服务器或通道已变化，请关闭后重新打开。');
    assert.equal(await page.locator('#modalButtons button').last().isDisabled(), true);
    assert.equal(await dialog.getByRole('switch', { name: '局域网直连' }).isDisabled(), true);
    assert.equal(await dialog.getByRole('button', { name: '关闭' }).isDisabled(), false);
  });
});

test('pull block reasons, in their order', async () => {
  // [what, device extra, reason ('' = pulling possible)]
  const cases = [
    ['not supported', { pullUnsupported: true, platform: '' }, '当前版本不支持拉取，请升级对方的 Murvane'],
    ['no platform', { platform: '', conflict: 1 }, '平台未知，请重新探测'],
    ['an unknown platform', { platform: 'linux' }, '拉取能力未知，请重新探测'],
    ['a conflict', { platform: 'Android', conflict: 4, pullReason: 'x' }, '请先解决通道设置冲突'],
    ['the tray\'s reason', { platform: 'macOS', pullReason: '对方未开启剪贴板共享' }, '对方未开启剪贴板共享'],
    ['Windows without LAN direct', { platform: 'windows', mask: 4, allowed: 4 }, '请先启用局域网直连'],
    ['Android with relay only', { platform: 'android', mask: 4, allowed: 4 }, ''],
    ['Windows with LAN direct', { platform: 'WINDOWS', mask: 1 }, ''],
  ];
  const devices = cases.map(([, extra], i) => device('devP0000000' + i, Object.assign({ name: 'P' + i }, extra)));
  await withPage({ devices }, async ({ page }) => {
    await page.click('#nav button[data-page="2"]');
    for (const [i, [what, , reason]] of cases.entries()) {
      await page.locator('.dev-main').nth(i).click();
      const dialog = page.getByRole('dialog', { name: 'P' + i });
      await dialog.waitFor();
      const note = await page.locator('#devPull').locator('xpath=../..').locator('p.sub').innerText();
      assert.equal(note, reason || '仅使用已保存的通道设置，可能替换本机剪贴板', what);
      assert.equal(await dialog.getByRole('button', { name: '拉取剪贴板' }).isDisabled(), !!reason, what);
      await dialog.getByRole('button', { name: '关闭' }).click();
    }
  });
});

test('pull tickets: a ticket not above the last one starts nothing; the request ends with its message', async () => {
  const phone = device('devA00000001', { name: 'Phone', platform: 'android', lan: true, mask: 1 });
  const tickets = [];
  await withPage({ devices: [phone] }, async ({ page, take, calls, tray }) => {
    const pullCard = () => page.locator('.qa', { hasText: '拉取剪贴板' }).first();
    const running = () => page.evaluate(() => phoneRequest);
    // [ticket the tray answers, the request running after it]
    const steps = [[5, 5], [5, 0], [3, 0], [8, 8]];
    for (const [n, [ticket, after]] of steps.entries()) {
      tickets.push(ticket);
      await pullCard().click();
      const pull = await until('pull ' + n, () => calls('pullPhone')[n]);
      assert.deepEqual([pull.State, pull.ID, pull.Version, pull.Flag], ['sole', phone.id, 3, false]);
      await page.waitForFunction((want) => phoneRequest === want && !document.querySelector('[data-action="pull"].busy'), after);
      if (n === 0) {
        assert.equal(await page.locator('.qa b').filter({ hasText: '取消拉取' }).count(), 1);
        await take({ phonePull: { ID: 5, Message: '已写入剪贴板' } });
        await page.waitForFunction(() => document.getElementById('toast').textContent === '已写入剪贴板');
        assert.equal(await running(), 0);
      }
    }
    // The running request shows the tray's progress; cancelling sends its ticket.
    await take({ phonePull: { ID: 8, Progress: '正在等待手机确认', Message: '' } });
    await page.locator('.qa', { hasText: '正在等待手机确认' }).click();
    assert.equal((await until('cancel', () => calls('cancelPhone')[0])).Version, 8);
    await take({ phonePull: { ID: 8, Message: '已取消', Silent: true } });
    await pullCard().waitFor();
    // Two quick presses: the second is refused while the first waits for its ticket.
    tray.hold = (cmd) => cmd.Action === 'pullPhone';
    await pullCard().click();
    await until('the held pull', () => tray.held.size === 1);
    await pullCard().click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === '正在拉取剪贴板，请稍候或取消本次拉取');
    assert.equal(calls('pullPhone').length, 5);
    tray.reply([...tray.held.keys()][0], 9);
    await page.locator('.qa', { hasText: '取消拉取' }).waitFor();
  }, { answers: { pullPhone: () => ({ data: tickets.shift() }) } });
});

test('pairing dialog: link parameters as text, the QR image, the no-address warning, copying', async () => {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  let uri = 'murvane://pair?lan=' + encodeURIComponent('192.168.1.5:18443') + '&fp=' + encodeURIComponent(EVIL) + '&token=k';
  await withPage({ removedDevices: [{ id: 'devR00000001', name: EVIL, platform: 'android', presence: '', group: 3, peerVersion: 2 }] }, async ({ page, calls }) => {
    await page.click('#nav button[data-page="2"]');
    await page.locator('#tools').getByRole('button', { name: '扫码配对' }).click();
    const dialog = page.getByRole('dialog', { name: '用手机 Murvane 扫码配对' });
    await dialog.waitFor();
    assert.equal((await until('pairInfo', () => calls('pairInfo')[0])).Version, 3);
    const img = dialog.getByRole('img', { name: '配对二维码' });
    assert.equal(await img.getAttribute('src'), 'data:image/png;base64,' + png);
    assert.equal(await img.evaluate((e) => getComputedStyle(e).imageRendering), 'pixelated');
    assert.equal(await img.evaluate((e) => getComputedStyle(e).maxWidth), '265px');
    const body = await page.locator('#modalBody').innerText();
    assert.ok(!body.includes('未检测到局域网 IP'));
    await dialog.getByText('查看配对信息').click();
    assert.match(await page.locator('#modalBody').innerText(), /局域网　192\.168\.1\.5:18443/);
    assert.match(await page.locator('#modalBody').innerText(), /服务器　纯局域网/);
    assert.ok((await page.locator('#modalBody').innerText()).includes('TLS 指纹　' + EVIL));
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await dialog.getByRole('button', { name: '复制配对链接' }).click();
    await dialog.getByRole('button', { name: '已复制' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), uri);
    await dialog.getByText('扫码后恢复已移除的手机').click();
    await dialog.getByRole('button', { name: '恢复显示' }).click();
    await page.waitForFunction(() => document.getElementById('modalError').textContent === '请选择刚扫码的手机');
    await dialog.getByLabel('已移除的设备').selectOption({ index: 1 });
    await dialog.getByRole('button', { name: '恢复显示' }).click();
    await page.getByRole('dialog', { name: '恢复设备' }).getByRole('button', { name: '恢复' }).click();
    const restore = await until('restore', () => calls('restoreDevice')[0]);
    assert.deepEqual([restore.ID, restore.Version, restore.PeerVersion], ['devR00000001', 3, 2]);

    // Neither "lan" nor "url": the warning, and still the code.
    uri = 'murvane://pair?token=k';
    await page.locator('#tools').getByRole('button', { name: '扫码配对' }).click();
    await page.getByText('未检测到局域网 IP，请连接局域网或配置服务器。').waitFor();
    assert.equal(await page.getByRole('img', { name: '配对二维码' }).count(), 1);
  }, { answers: { pairInfo: () => ({ data: { uri, png } }) } });
});

test('target dialog: asking at each send clears the default with the check fields', async () => {
  const c = device('devC00000003', { name: 'C', presence: '在线', peerVersion: 4 });
  const d = device('devD00000004', { name: 'D' });
  await withPage({ devices: [c, d], target: 'gone00missing' }, async ({ page, calls }) => {
    await page.locator('.conn button.target').click();
    const dialog = page.getByRole('dialog', { name: '默认发送目标' });
    await dialog.waitFor();
    assert.deepEqual(await dialog.getByRole('radio').evaluateAll((r) => r.map((e) => e.parentElement.textContent.trim())),
      ['多台设备时询问', '未发现 · issing', 'C · 000003 · 在线', 'D · 000004 · 离线 · 1 小时前']);
    await dialog.getByRole('radio', { name: 'C · 000003 · 在线' }).check();
    await dialog.getByRole('button', { name: '确定' }).click();
    let sent = await until('default', () => calls('default')[0]);
    assert.deepEqual([sent.ID, sent.Version, sent.PeerVersion, sent.State, sent.Value], [c.id, 3, 4, 'check', 'gone00missing']);
    await page.locator('.conn button.target').click();
    await dialog.getByRole('radio', { name: '多台设备时询问' }).check();
    await dialog.getByRole('button', { name: '确定' }).click();
    sent = await until('clear', () => calls('default')[1]);
    assert.deepEqual([sent.ID, sent.PeerVersion, sent.State], ['', 0, 'check']);
  });
});

test('the tray\'s source choice: used, refused or asked about', async () => {
  const w = device('devW00000001', { name: 'W', platform: 'windows', lan: true, mask: 1 });
  const a = device('devA00000002', { name: 'A', platform: 'android', online: true, mask: 5, allowed: 5 });
  const choice = (d, extra) => Object.assign({ ID: d.id, Group: 3, PeerVersion: 1, Platform: d.platform, Server: 'https://relay.example', Disconnect: false, Mask: d.mask, RelayOnly: false }, extra);
  // [what, choice, extra snapshot patch, then: a toast, or a dialog and its confirm, and the read's Flag]
  const cases = [
    ['a LAN source is read at once', choice(w), {}, { flag: false }],
    ['a changed device is dropped', choice(w, { PeerVersion: 2 }), {}, { toast: '来源设备或连接已变化，请重新选择' }],
    ['another server is dropped', choice(w, { Server: 'https://other.example' }), {}, { toast: '来源设备或连接已变化，请重新选择' }],
    ['a page request meanwhile cancels it', choice(w), { page: 'home' }, { toast: '已取消本次选择，请重新拉取' }],
    ['relay only, public pull possible', choice(a, { RelayOnly: true }), {}, { dialog: '本次通过公网获取？', confirm: '允许本次在线中转', flag: true }],
    ['relay only, relay not allowed', choice(w, { RelayOnly: true }), {}, { toast: '在线中转不可用，本次未拉取' }],
    ['an Android source with a public way asks once', choice(a), {}, { dialog: '拉取剪贴板', tick: '本次允许通过公网获取', confirm: '拉取', flag: true }],
  ];
  let ticket = 10;
  await withPage(Object.assign({ devices: [w, a] }, ONLINE), async ({ page, take, calls }) => {
    for (const [what, c, patch, then] of cases) {
      const before = calls('pullPhone').length;
      await page.locator('.qa', { hasText: '拉取剪贴板' }).first().click();
      const pick = await until('the pick ' + what, () => calls('pullPhone')[before]);
      assert.deepEqual([pick.State, pick.Version, pick.ListVersion, pick.Value], ['multi', 3, 2, 'https://relay.example'], what);
      await page.waitForFunction((t) => phoneRequest === t, ticket);
      const picked = ticket;
      await take(Object.assign({ phonePull: { ID: picked, Message: '', Choice: c } }, patch));
      if (then.toast) {
        await page.waitForFunction((t) => document.getElementById('toast').textContent === t, then.toast);
        assert.equal(calls('pullPhone').length, before + 1, what);
        continue;
      }
      if (then.dialog) {
        const dialog = page.getByRole('dialog', { name: then.dialog });
        await dialog.waitFor();
        if (then.tick) await dialog.getByRole('checkbox', { name: then.tick }).check();
        await dialog.getByRole('button', { name: then.confirm }).click();
      }
      const read = await until('the read ' + what, () => calls('pullPhone')[before + 1]);
      assert.deepEqual([read.State, read.ID, read.ListVersion, read.Flag], ['chosen', c.ID, picked, then.flag], what);
      await page.waitForFunction((t) => phoneRequest === t, ticket);
      await take({ phonePull: { ID: ticket, Message: '完成', Silent: true } });
      await page.waitForFunction(() => phoneRequest === 0);
    }
  }, { answers: { pullPhone: () => ({ data: ++ticket }) } });
});

test('pull source dialog: blocked candidates disabled, an unchanged choice sends nothing', async () => {
  const w = device('devW00000001', { name: 'W', platform: 'windows', lan: true, mask: 1, peerVersion: 6 });
  const x = device('devX00000003', { name: 'X', platform: 'linux' });
  await withPage({ devices: [w, x] }, async ({ page, take, calls }) => {
    await page.evaluate(() => openPullSourceDialog());
    const dialog = page.getByRole('dialog', { name: '默认拉取来源' });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('radio', { name: 'X · 拉取能力未知，请重新探测' }).isDisabled(), true);
    await dialog.getByRole('button', { name: '确定' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(calls('defaultPull').length, 0);
    await page.evaluate(() => openPullSourceDialog());
    await dialog.getByRole('radio', { name: 'W' }).check();
    await dialog.getByRole('button', { name: '确定' }).click();
    let sent = await until('set', () => calls('defaultPull')[0]);
    assert.deepEqual([sent.ID, sent.PeerVersion, sent.Flag, sent.Value], [w.id, 6, true, '']);
    await take({ pullSource: w.id });
    await page.evaluate(() => openPullSourceDialog());
    await dialog.getByRole('radio', { name: '多台设备时询问' }).check();
    await dialog.getByRole('button', { name: '确定' }).click();
    sent = await until('clear', () => calls('defaultPull')[1]);
    assert.deepEqual([sent.ID, sent.Flag, sent.Value], [w.id, false, w.id]);
  });
});

test('hide, show again, remove, add and re-pair: each after its dialog, with the device reference', async () => {
  const b = device('devB00000001', { name: 'B', group: 3, peerVersion: 4 });
  const h = device('devH00000002', { name: 'H', hidden: true, peerVersion: 5 });
  const other = { id: 'devO00000003', name: 'O', platform: '', presence: '', group: 3, peerVersion: 6 };
  const found = [{ name: 'R', platform: 'android', id: 'devR00000004', peerVersion: 7, fingerprint: 'fp-r' }];
  await withPage({ devices: [b, h], otherDevices: [other], canRepair: true }, async ({ page, take, calls }) => {
    await page.click('#nav button[data-page="2"]');
    // [what, open, dialog title, confirm, action, [ID, PeerVersion, Flag]]
    const flows = [
      ['hide', () => page.locator('.dev', { hasText: 'B ·' }).getByRole('button', { name: '更多操作' }).click(), '隐藏此设备？', '隐藏', 'hide', [b.id, 4, true]],
      ['show again', () => page.locator('.dev', { hasText: 'H ·' }).locator('.dev-main').click(), '恢复显示此设备？', '恢复显示', 'hide', [h.id, 5, false]],
      ['remove', () => page.locator('.dev', { hasText: 'B ·' }).locator('.dev-main').click(), '移除设备？', '移除设备', 'removeDevice', [b.id, 4, false]],
      ['add', () => page.locator('.card', { hasText: 'O · 设备 · devO00000003' }).getByRole('button', { name: '添加' }).click(), '添加设备', '添加', 'addDevice', [other.id, 6, false]],
    ];
    for (const [what, open, title, confirm, action, [id, peerVersion, flag]] of flows) {
      await open();
      if (what === 'hide') await page.getByRole('dialog', { name: 'B' }).getByRole('button', { name: '隐藏' }).click();
      if (what === 'remove') await page.getByRole('dialog', { name: 'B' }).getByRole('button', { name: '移除设备' }).click();
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      await dialog.locator('#modalButtons').getByRole('button', { name: confirm }).click();
      const sent = await until(what, () => calls(action).find((c) => c.ID === id && c.Flag === flag));
      assert.deepEqual([sent.Version, sent.PeerVersion], [3, peerVersion], what);
    }
    // A candidate gone before the confirm is refused.
    await page.locator('.card', { hasText: 'O · 设备' }).getByRole('button', { name: '添加' }).click();
    await take({ otherDevices: [] });
    await page.getByRole('dialog', { name: '添加设备' }).getByRole('button', { name: '添加' }).click();
    await page.waitForFunction(() => document.getElementById('modalError').textContent === '设备列表已变化，请重新选择');
    await page.getByRole('button', { name: '关闭' }).click();

    await page.getByRole('button', { name: '重新配对' }).click();
    const repair = page.getByRole('dialog', { name: '重新配对' });
    await repair.waitFor();
    assert.equal((await until('findRemoved', () => calls('findRemoved')[0])).Version, 3);
    await repair.locator('#modalButtons').getByRole('button', { name: '重新配对' }).click();
    await page.waitForFunction(() => document.getElementById('modalError').textContent === '请选择要重新添加的设备');
    await repair.getByLabel('设备').selectOption({ label: 'R · android · devR00000004' });
    await repair.locator('#modalButtons').getByRole('button', { name: '重新配对' }).click();
    const sent = await until('repair', () => calls('repairDevice')[0]);
    assert.deepEqual([sent.Version, sent.ID, sent.PeerVersion, sent.Value], [3, 'devR00000004', 7, 'fp-r']);
  }, { answers: { findRemoved: () => ({ data: found }) } });
});

test('page requests "pair" and "pull" open the pairing dialog and start a pull', async () => {
  const phone = device('devA00000001', { name: 'Phone', platform: 'android', lan: true, mask: 1 });
  await withPage({ devices: [phone] }, async ({ page, take, calls }) => {
    await take({ page: 'pair' });
    await page.getByRole('dialog', { name: '用手机 Murvane 扫码配对' }).waitFor();
    assert.equal(await page.evaluate(() => page), 2);
    await take({ page: 'pull' });
    const pull = await until('the pull', () => calls('pullPhone')[0]);
    assert.deepEqual([pull.State, pull.ID], ['sole', phone.id]);
    assert.equal(await page.evaluate(() => page), 0);
    assert.equal(await page.locator('#veil').isVisible(), false, 'the request closed the dialog');
  }, { answers: { pairInfo: () => ({ data: { uri: 'murvane://pair?lan=1.2.3.4', png: '' } }), pullPhone: () => ({ data: 1 }) } });
});
