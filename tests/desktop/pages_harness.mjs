// One `murvane --desktop-ui` in its loopback page host with a scripted tray
// answering from fixture snapshots, and a headless Chromium page on it.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { TrayDouble, until } from './tray_double.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

export const EVIL = '<img src=x onerror="window.__pwned=1">B';
export const hex = (n, c = 'a') => c.repeat(n);

let browser;
export async function launch() {
  browser = await chromium.launch({ executablePath: process.env.MURVANE_CHROMIUM, headless: true, args: ['--no-sandbox'] });
}
export async function shutdown() { if (browser) await browser.close(); }

export function device(id, extra) {
  return Object.assign({
    id, name: 'Dev-' + id.slice(-2), alias: '', platform: 'windows', hidden: false, lan: false, lanMs: null,
    lanChecking: false, online: false, publicKnown: false, mask: 1, allowed: 1, conflict: 0, group: 3,
    peerVersion: 1, routeRevision: 'rev-' + id, address: '', keep: false, presence: '离线 · 1 小时前',
    available: true, pending: false, source: '', number: 0,
  }, extra);
}

export function baseSnapshot(extra) {
  return Object.assign({
    id: 'pc0000000001', name: 'PC', page: '', theme: 'dark', server: '', serverInvalid: false, disconnect: false,
    online: false, serverUnreachable: false, serverMs: -1, sendGroup: 3, phoneGroup: 3, listVersion: 2,
    target: '', confirmTarget: false, pullSource: '', devices: [], otherDevices: [], removedDevices: [],
    canRepair: false, tasks: [], displayBatches: {}, sendWait: null, sendPreparations: [], unsent: [],
    lanBatches: [], lanReceived: [], phonePull: { ID: 0, Message: '' }, historyWarning: '', version: 1,
    dir: '/home/u/Received',
  }, extra);
}

// fn({ page, tray, take, calls }): take(patch) feeds a snapshot and waits
// until the page has drawn it; calls(action) lists the commands sent.
export async function withPage(snapshot, fn, { answers = {}, history = [], viewport = { width: 1200, height: 900 } } = {}) {
  const tray = new TrayDouble();
  tray.snapshot = baseSnapshot(snapshot);
  tray.history = history;
  tray.answer = (cmd) => {
    if (cmd.Action === 'snapshot') {
      const snap = tray.snapshot;
      tray.snapshot = Object.assign({}, snap, { page: '' });
      return { data: snap };
    }
    if (answers[cmd.Action]) return answers[cmd.Action](cmd);
    if (cmd.Action === 'history') return { data: { list: tray.history, version: tray.snapshot.version } };
    return { data: null };
  };
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  let mark = 0;
  const take = async (patch) => {
    const name = 'PC-' + (++mark);
    tray.snapshot = Object.assign({}, tray.snapshot, patch, { name });
    await page.waitForFunction((n) => document.getElementById('footName').textContent === n, name);
  };
  const calls = (action) => tray.forwarded(action).map((c) => c.cmd);
  try {
    await page.goto(await tray.url());
    await until('the first frame', async () => (await tray.state()).revealed, 10000);
    await fn({ page, tray, take, calls });
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no markup from data ran');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await tray.stop();
  }
}

export const text = (page, sel) => page.locator(sel).first().innerText();
