// The desktop window's page in headless Chromium as the hands of an
// outside test written in C++ (desktop_actions_netns_e2e_test.cpp): every
// command the test sends is made by the page's own `call`, so it crosses
// the page's script, the host's bridge and the tray's handler as a click
// would. The test starts this file through run_page_tests.sh with the
// page's address, a file to write the port of this small command server
// into, and its own pid. The server listens on loopback:
//   POST /call  a command object {action, ...}: {"data": ...} or {"error": text}
//   GET  /page  the page the window shows: {"page": n}
//   POST /done  ends this file's one test
// It also ends when the owning test process is gone, so that a crashed test
// leaves no browser behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { until } from './tray_double.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(name + ' is not set: run this through desktop_actions_netns_e2e_test');
  return v;
};
const URL_A = env('MURVANE_PAGE_URL');
const PORT_FILE = env('MURVANE_CALLS_PORT_FILE');
const OWNER = Number(env('MURVANE_CALLS_OWNER'));
const MAX_BODY = 1 << 20;

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

function body(req) {
  return new Promise((resolve, reject) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      text += chunk;
      if (text.length > MAX_BODY) reject(new Error('body too large'));
    });
    req.on('end', () => resolve(text));
    req.on('error', reject);
  });
}

// One command through the page's own `call`, answered as the host's bridge
// answers it. A rejection that is not the handler's text (the tray gone
// after "quit") reads as the browser's error text.
const pageCall = (page, command) => {
  const { action, ...fields } = command;
  return page.evaluate(([act, f]) => call(act, f).then((d) => ({ data: d === undefined ? null : d }),
    (e) => ({ error: errorText(e) })), [action, fields]);
};

test('the page makes the outside test\'s commands through its own call', async () => {
  const browser = await chromium.launch({ executablePath: process.env.MURVANE_CHROMIUM, headless: true, args: ['--no-sandbox'] });
  const errors = [];
  let server;
  try {
    const page = await (await browser.newContext({ viewport: { width: 1200, height: 900 } })).newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(URL_A);
    await until('the page script', () => page.evaluate(() => typeof call === 'function'), 60000);

    let finish;
    const finished = new Promise((resolve) => { finish = resolve; });
    server = createServer(async (req, res) => {
      let answer;
      try {
        if (req.method === 'POST' && req.url === '/call') {
          answer = await pageCall(page, JSON.parse(await body(req)));
        } else if (req.method === 'GET' && req.url === '/page') {
          answer = { page: await page.evaluate(() => page) };
        } else if (req.method === 'POST' && req.url === '/done') {
          answer = { done: true };
          finish();
        } else {
          res.writeHead(404).end();
          return;
        }
      } catch (e) {
        res.writeHead(500, { 'content-type': 'text/plain' }).end(String(e && e.message || e));
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    writeFileSync(PORT_FILE + '.tmp', String(server.address().port));
    renameSync(PORT_FILE + '.tmp', PORT_FILE);

    const watch = setInterval(() => { if (!alive(OWNER)) finish(); }, 1000);
    await finished;
    clearInterval(watch);
  } finally {
    if (server) server.close();
    await browser.close();
  }
  assert.deepEqual(errors, [], 'no uncaught error in the page');
});
