// Benchmark (not a test): the desktop page's call round trip through the
// loopback host (page → host → tray double → page), p50 and p99 over 1000
// calls, and the time from starting `murvane --desktop-ui` to the page's
// first poll. Run through run_page_tests.sh's environment:
//   MURVANE_BINARY=… MURVANE_NODE_MODULES=… MURVANE_CHROMIUM=… node page_bench.mjs
import { createRequire } from 'node:module';
import { TrayDouble, until } from './tray_double.mjs';

const require = createRequire(process.env.MURVANE_NODE_MODULES + '/');
const { chromium } = require('playwright-core');

const browser = await chromium.launch({ executablePath: process.env.MURVANE_CHROMIUM, headless: true, args: ['--no-sandbox'] });
const started = Date.now();
const tray = new TrayDouble();
const page = await (await browser.newContext()).newPage();
await page.goto(await tray.url());
await until('the first poll', () => tray.forwarded('snapshot').length > 0, 20000);
const firstPoll = tray.forwarded('snapshot')[0].at - started;
const times = await page.evaluate(async () => {
  const out = [];
  for (let i = 0; i < 1000; i++) {
    const t = performance.now();
    await call('pending');
    out.push(performance.now() - t);
  }
  return out.sort((a, b) => a - b);
});
console.log(`start to first poll: ${firstPoll} ms`);
console.log(`call round trip over 1000 calls: p50 ${times[499].toFixed(2)} ms, p99 ${times[989].toFixed(2)} ms`);
await browser.close();
await tray.stop();
