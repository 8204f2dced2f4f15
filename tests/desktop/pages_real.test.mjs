// The desktop window's pages against the real program, driven in headless
// Chromium by role and text as a user clicks. The launcher
// (desktop_pages_real_test.cpp) starts A with its loopback page host and B,
// a real murvane in a second network namespace, whose own name and A's
// stored name for it are markup; it passes the page's address, A's
// config.json, A's pid, A's LAN address and B's id in the environment.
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
const ID_B = env('MURVANE_B_ID');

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
    return false;
  }, 45000);
  assert.equal(await page.locator('.conn button.target').innerText(), EVIL);
  await noMarkupRan();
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
