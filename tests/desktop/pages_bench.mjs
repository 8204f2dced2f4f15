// Benchmark (not a test): one poll's render of each page with 1,000 history
// records and 200 devices (performance.now in the page), and how many times
// the page body is replaced over polls of an unchanged snapshot (expected 0).
// Run through run_page_tests.sh's environment:
//   MURVANE_BINARY=… MURVANE_NODE_MODULES=… MURVANE_CHROMIUM=… node pages_bench.mjs
import { launch, shutdown, withPage, device } from './pages_harness.mjs';
import { sleep } from './tray_double.mjs';

const devices = Array.from({ length: 200 }, (_, i) => device('dev' + String(i).padStart(9, '0'), {
  name: 'Device ' + (i % 150), lan: i % 3 === 0, online: i % 5 === 0, mask: 1 + (i % 7), allowed: 7, presence: '在线',
}));
const history = Array.from({ length: 1000 }, (_, i) => ({
  At: new Date(Date.now() - i * 3600000).toISOString(), Sending: i % 2 === 0, Peer: 'Device ' + (i % 150),
  Name: 'file-' + i + '.jpg', Path: '/tmp/file-' + i + '.jpg', Size: i * 1000, Route: ['lan', 'p2p', 'relay'][i % 3], Batch: 'b' + i,
}));
const tasks = Array.from({ length: 30 }, (_, i) => ({ ID: 't' + i, Batch: 'b' + (i % 10), Index: i, Total: 3, Name: 'x' + i, Peer: 'P', Route: 'lan', State: 'running', Sending: true, Size: 1000, Bytes: 300 }));

await launch();
try {
  await withPage({ devices, target: devices[0].id, tasks, server: 'https://relay.example', online: true }, async ({ page }) => {
    await sleep(1500); // past the start-up's deferred history fetch
    for (const [name, p, t] of [['home', 0], ['transfers · 正在传输', 1, 0], ['transfers · 已发送', 1, 1], ['transfers · 已接收', 1, 2], ['devices', 2]]) {
      const times = await page.evaluate(([p0, t0]) => {
        show(p0, t0);
        const out = [];
        for (let i = 0; i < 20; i++) {
          const start = performance.now();
          lastMarkup = null;
          render();
          out.push(performance.now() - start);
        }
        return out.sort((a, b) => a - b);
      }, [p, t]);
      await page.evaluate(() => {
        window.__replaced = 0;
        new MutationObserver(() => { window.__replaced++; }).observe(document.getElementById('body'), { childList: true });
      });
      await sleep(3000);
      const count = await page.evaluate(() => window.__replaced);
      console.log(`${name}: render p50 ${times[9].toFixed(1)} ms, max ${times[19].toFixed(1)} ms; body replaced ${count} times over ~4 unchanged polls`);
    }
  }, { history, viewport: { width: 1200, height: 900 } });
} finally {
  await shutdown();
}
