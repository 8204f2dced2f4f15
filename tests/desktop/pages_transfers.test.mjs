// The transfers page against fixture snapshots: the LAN receive record
// filter, the notice view's steps, the control row, clearing the history,
// the tab row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, withPage, hex, EVIL } from './pages_harness.mjs';
import { until } from './tray_double.mjs';

before(launch);
after(shutdown);

const task = (extra) => Object.assign({
  ID: 't', Batch: 'b1', Index: 0, Total: 1, Name: 'a.bin', Peer: 'B', Route: 'lan', State: 'running',
  Sending: true, Size: 100, Bytes: 10, Speed: 0, Note: '', IdleSeconds: 0, RemotePaused: false,
}, extra);
const rec = (key, extra) => Object.assign({ Key: key, Revision: hex(32, 'e'), Total: 5, Saved: 1, Pending: 1, Cancelled: false, Unconfirmed: false }, extra);

test('LAN receive records: only well-formed ones, at most 20, folded at three', async () => {
  const k = (n) => n.toString(16).padStart(12, '0');
  // [what, record, shown]
  const cases = [
    ['well formed', rec(k(1)), true],
    ['key of 11 digits', rec(k(2).slice(1)), false],
    ['upper-case key', rec('ABCDEF000003'), false],
    ['key as a number', rec(123456789012), false],
    ['revision of 31 digits', rec(k(5), { Revision: hex(31, 'e') }), false],
    ['saved equals total', rec(k(6), { Saved: 5, Pending: 0 }), false],
    ['nothing saved or pending', rec(k(7), { Saved: 0, Pending: 0 }), false],
    ['more than the total', rec(k(8), { Saved: 3, Pending: 3 }), false],
    ['negative pending', rec(k(9), { Pending: -1, Saved: 2 }), false],
    ['fractional total', rec(k(10), { Total: 5.5 }), false],
    ['flag not a boolean', rec(k(11), { Cancelled: 0 }), false],
    ['cancelled', rec(k(12), { Cancelled: true }), true],
    ['unconfirmed wins over cancelled', rec(k(13), { Cancelled: true, Unconfirmed: true }), true],
    ['all accounted for', rec(k(14), { Saved: 2, Pending: 3 }), true],
  ];
  await withPage({}, async ({ page, take, calls }) => {
    await page.click('#nav button[data-page="1"]');
    await take({ lanReceived: cases.map((c) => c[1]) });
    await page.getByRole('button', { name: '查看全部 4 批' }).click();
    const names = await page.locator('.card .name', { hasText: '接收批次' }).allInnerTexts();
    assert.deepEqual(names, cases.filter((c) => c[2]).map((c) => '接收批次 · ' + c[1].Key));
    const cards = await page.locator('.card', { hasText: '接收批次' }).allInnerTexts();
    assert.match(cards[0], /共 5 项 · 已保存 1 · 待确认 1 · 无记录 3/);
    assert.match(cards[0], /接收未完成/);
    assert.match(cards[1], /已取消/);
    assert.match(cards[2], /取消未确认/);
    assert.match(await page.locator('.tabpanel, [role="tabpanel"]').innerText(), /近 7 天的未完成批次，请在发送设备核对。无记录不代表对方未发送。移除记录不影响已收文件和续传。/);
    await page.getByRole('button', { name: '收起' }).click();
    assert.equal(await page.locator('.card', { hasText: '接收批次' }).count(), 3);

    // At most twenty; removing one names its key and revision.
    const many = Array.from({ length: 25 }, (_, i) => rec(k(100 + i)));
    await take({ lanReceived: many });
    await page.getByRole('button', { name: '查看全部 20 批' }).click();
    assert.equal(await page.locator('.card', { hasText: '接收批次' }).count(), 20);
    await page.locator('.card', { hasText: k(101) }).getByRole('button', { name: '移除' }).click();
    const d = await until('the dismissal', () => calls('dismissReceived')[0]);
    assert.deepEqual([d.ID, d.Value], [k(101), hex(32, 'e')]);
    await page.waitForFunction(() => document.getElementById('toast').textContent === '已移除接收记录');
    // A record that changed under the page is refused without a call.
    // The change and the click in one task of the page, so that no poll's
    // answer can put the record back in between.
    await page.evaluate((key) => {
      s = Object.assign({}, s, { lanReceived: [] });
      const card = [...document.querySelectorAll('.card')].find((c) => c.textContent.includes(key));
      [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === '移除').click();
    }, k(102));
    await page.waitForFunction(() => document.getElementById('toast').textContent === '接收记录已变化，请刷新后再试');
    assert.equal(calls('dismissReceived').length, 1);
  });
});

test('the notice view shows the first trace of the send that still exists', async () => {
  const now = new Date().toISOString();
  const history = [
    { At: now, Sending: true, Peer: 'B', Name: 'old.txt', Path: '/p/old.txt', Size: 5, Route: 'lan', Batch: 'h1' },
    { At: new Date(Date.now() + 1000).toISOString(), Sending: true, Peer: 'B', Name: 'new.txt', Path: '/p/new.txt', Size: 5, Route: 'relay', Batch: 'h1' },
    { At: now, Sending: false, Peer: 'B', Name: 'in.txt', Size: 5, Route: 'lan', Batch: 'h1' },
  ];
  const target = (extra) => Object.assign({ Group: 3, Batch: '', WaitID: '', DraftID: '', DeliveryID: '', History: null }, extra);
  const later = Math.floor(Date.now() / 1000) + 3600;
  // [what, snapshot patch, target, text the view starts with]
  const cases = [
    ['an older device group', { tasks: [task({ Batch: 'b1' })] }, target({ Group: 2, Batch: 'b1' }), '找不到原发送记录'],
    ['a group that is no integer', {}, target({ Group: '3', Batch: 'h1' }), '找不到原发送记录'],
    ['a running task of the batch', { tasks: [task({ Batch: 'b1', Name: 'run.bin' })] }, target({ Batch: 'b1', DeliveryID: 'd1' }), '发送任务'],
    ['the LAN send record', { lanBatches: [{ ID: 'd1', Target: '发往 B', Hold: 'h', Feedback: 'f', Items: ['x'] }], tasks: [task({ Batch: 'b1', State: 'failed' })] },
      target({ Batch: 'b1', DeliveryID: 'd1' }), '局域网发送记录'],
    ['failed tasks of the batch', { tasks: [task({ Batch: 'b1', State: 'failed', Note: '' })] }, target({ Batch: 'b1' }), '发送任务\na.bin\n发送失败'],
    ['the waiting send', { sendWait: { ID: 'w1', Summary: '3 个文件', Target: 'B' } }, target({ WaitID: 'w1' }), '等待确认通道'],
    ['a draft not expired', { unsent: [{ ID: 'u1', Summary: 'doc.pdf', Target: 'B', Expires: later }] }, target({ DraftID: 'u1' }), '未发送'],
    ['an expired draft, no records', { unsent: [{ ID: 'u1', Summary: 'doc.pdf', Target: 'B', Expires: 10 }] }, target({ DraftID: 'u1', Batch: 'zz' }), '找不到原发送记录'],
    ['two history ids, one missing', {}, target({ History: ['h1', 'gone'] }), '有 1 批发送记录已不可用'],
    ['an id with white space', {}, target({ History: ['h1', ' gone'] }), '找不到原发送记录'],
    ['tasks gone, records kept', {}, target({ Batch: 'h1' }), '发送记录 · 2 项'],
  ];
  await withPage({}, async ({ page, tray, take }) => {
    for (const [what, patch, t, starts] of cases) {
      await page.evaluate(() => show(0));
      await take(Object.assign({ tasks: [], lanBatches: [], sendWait: null, unsent: [], page: { SendNotice: t } }, patch));
      await page.waitForFunction(() => page === 1);
      const body = await page.locator('#body').innerText();
      assert.ok(body.startsWith(starts), `${what}: ${JSON.stringify(body.slice(0, 80))}`);
    }
    // The records come newest first, without the text buttons.
    const cards = await page.locator('.rec .name').allInnerTexts();
    assert.deepEqual(cards, ['new.txt', 'old.txt']);
    assert.equal(await page.locator('#tools').innerText(), '查看全部传输');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => page === 1 && !noticeTarget);
    assert.equal(await page.locator('[role="tab"]').count(), 4);
  }, { history });
});

test('the control row: selection, pause, resume and cancel with their task ids; drafts are no targets', async () => {
  const tasks = [
    task({ ID: 'a1', Batch: 'A', Total: 2, Name: EVIL }), task({ ID: 'a2', Batch: 'A', Index: 1, Total: 2, State: 'done', Bytes: 100 }),
    task({ ID: 'b1', Batch: 'B', State: 'paused' }),
  ];
  const unsent = [{ ID: 'u1', Summary: 'draft.txt', Target: 'B', Expires: Math.floor(Date.now() / 1000) + 999 }];
  await withPage({ tasks, unsent, displayBatches: { A: 'disp-A' } }, async ({ page, calls }) => {
    await page.click('#nav button[data-page="1"]');
    await page.getByRole('tab', { name: '正在传输' }).waitFor();
    assert.equal(await page.getByRole('tab', { name: '正在传输' }).getAttribute('aria-selected'), 'true');
    const keys = await page.locator('input[data-action="pick"]').evaluateAll((els) => els.map((e) => e.dataset.job));
    assert.deepEqual(keys, ['display:disp-A', 'batch:B', 'draft:u1']);

    // Nothing selected: pause has no target, "全部继续" takes every row.
    await page.getByRole('button', { name: '暂停' }).click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === '请先选择任务');
    await page.getByRole('button', { name: '全部继续' }).click();
    let c = await until('resume', () => calls('control')[0]);
    assert.deepEqual([c.State, c.IDs, c.Whole], ['running', ['a1', 'b1'], true]);

    // A draft alone hides the controls; clicking its card elsewhere toggles it.
    await page.locator('.selcard', { hasText: 'draft.txt' }).locator('.sub').first().click();
    await page.waitForFunction(() => document.body.innerText.includes('已选 1 项'));
    assert.equal(await page.getByRole('button', { name: '暂停' }).count(), 0);
    await page.getByRole('button', { name: '清空选择' }).click();

    await page.getByRole('checkbox', { name: EVIL + ' 等 2 个文件' }).check();
    await page.getByRole('button', { name: '暂停' }).click();
    c = await until('pause', () => calls('control')[1]);
    assert.deepEqual([c.State, c.IDs, c.Whole], ['paused', ['a1'], true]);
    await page.getByRole('button', { name: '取消传输' }).click();
    const dialog = page.getByRole('dialog', { name: '取消选中的传输？' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: '取消传输' }).click();
    c = await until('cancel', () => calls('control')[2]);
    assert.deepEqual([c.State, c.IDs], ['cancelled', ['a1']]);

    // The item view: one row per task, Whole false.
    await page.getByRole('button', { name: '详情' }).click();
    await page.getByRole('button', { name: '返回批次' }).waitFor();
    await page.getByRole('button', { name: '全选' }).click();
    await page.getByRole('button', { name: '继续' }).click();
    c = await until('item resume', () => calls('control')[3]);
    assert.deepEqual([c.State, c.IDs, c.Whole], ['running', ['a1'], false]);
  });
});

test('clearing the history: the wording from the review, the token, the toast', async () => {
  // [review, dialog text, toast]
  const cases = [
    [{ count: 0, received: 0, failed: 0, pending: false, token: 't0' }, null, '暂无可清除的记录或失败任务'],
    [{ count: 4, received: 2, failed: 1, pending: true, token: 't1' },
      '将清除4 条收发记录及关联的文字正文、2 条局域网接收记录、1 个失败任务，并放弃这些任务的重试机会。\n\n保留已接收文件、发送原件、进行中和暂停的任务、草稿、待核对的发送记录和待接收项。移除局域网接收记录不影响该批次的回执和续传数据。',
      '已清除 4 条收发记录、2 条局域网接收记录、1 个失败任务'],
    [{ count: 0, received: 0, failed: 0, pending: true, token: 't2' },
      '将清除待清理的文字正文。\n\n保留已接收文件、发送原件、进行中和暂停的任务、草稿、待核对的发送记录和待接收项。', '已清除 待清理的文字正文'],
  ];
  let review = null;
  await withPage({}, async ({ page, calls }) => {
    await page.click('#nav button[data-page="1"]');
    for (const [r, body, done] of cases) {
      review = r;
      await page.locator('#tools').getByRole('button', { name: '清除历史' }).click();
      if (body) {
        const dialog = page.getByRole('dialog', { name: '清除全部历史记录？' });
        await dialog.waitFor();
        assert.equal(await page.locator('#modalBody').innerText(), body);
        await dialog.getByRole('button', { name: '确认清除' }).click();
        const clear = await until('clear', () => calls('clear').find((c) => c.Token === r.token));
        assert.ok(clear);
      }
      await page.waitForFunction((t) => document.getElementById('toast').textContent === t, done);
    }
  }, { answers: { review: () => ({ data: review }) } });
});

test('history tabs by local day, empty texts, and the staged items of tab 3', async () => {
  const today = new Date();
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1, 12);
  const history = [
    { At: yesterday.toISOString(), Sending: true, Peer: EVIL, Name: EVIL, Path: EVIL, Size: 1536, Route: 'p2p', Batch: 'x' },
    { At: today.toISOString(), Sending: true, Peer: '', Name: '', Size: 10, Route: 'lan', Batch: 'y', TextID: 'text1' },
  ];
  let pending = [];
  await withPage({}, async ({ page, calls }) => {
    await page.click('#nav button[data-page="1"]');
    await page.getByRole('tab', { name: '已发送' }).click();
    await page.getByRole('heading', { name: '今天 · 1 条' }).waitFor();
    assert.equal(await page.getByRole('heading', { name: '昨天 · 1 条' }).count(), 1);
    const names = await page.locator('.rec .name').allInnerTexts();
    assert.deepEqual(names, ['未命名文件', EVIL]);
    assert.deepEqual(await page.locator('.rec .grow .sub').allInnerTexts(), ['发往 未知设备 · 10 B', `发往 ${EVIL} · 1.5 KB`]);
    await page.getByRole('button', { name: '复制全文' }).click();
    assert.equal((await until('copy', () => calls('copyHistoryText')[0])).ID, 'text1');
    // Arrow keys move along the tab row.
    await page.getByRole('tab', { name: '已发送' }).focus();
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => tab === 2);
    assert.equal(await page.locator('.empty').innerText(), '暂无已接收记录');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => tab === 3);
    assert.equal(await page.locator('.empty').innerText(), '请点击刷新查看已发出的暂存项目');

    pending = [
      { id: 'p1', name: EVIL, expires: 0, inFlight: false },
      { id: 'p2', name: 'busy.bin', expires: 4102444800, inFlight: true },
      { id: 'p3', name: 'late.bin', expires: 100, inFlight: false },
    ];
    await page.getByRole('button', { name: '刷新' }).click();
    await page.locator('.card', { hasText: 'late.bin' }).waitFor();
    const rows = await page.locator('[role="tabpanel"] .card').allInnerTexts();
    assert.match(rows[0], /等待对方接收\s*撤回/);
    assert.match(rows[1], /到期\s*领取中/);
    assert.match(rows[2], /已过期/);
    await page.getByRole('button', { name: '撤回' }).click();
    await page.getByRole('dialog', { name: '撤回待接收文件？' }).getByRole('button', { name: '撤回' }).click();
    assert.equal((await until('revoke', () => calls('revoke')[0])).Value, 'p1');
    await page.waitForFunction(() => document.querySelectorAll('[role="tabpanel"] .card').length === 2);
  }, { history, answers: { pending: () => ({ data: pending }), revoke: () => ({ data: pending.slice(1) }) } });
});
