// Plays the tray for one `murvane --desktop-ui` in its loopback page host:
// reads the commands the window writes, answers them (by default the
// snapshot the test set, null for everything else), and can hold an answer,
// push, or go away.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const BINARY = process.env.MURVANE_BINARY;

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

export async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

export class TrayDouble {
  constructor({ background, serveFile } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'murvane-desk-'));
    this.urlFile = serveFile || join(this.dir, 'url');
    this.lines = [];      // raw command lines, in order
    this.commands = [];   // { at, cmd }
    this.held = new Map();
    this.hold = () => false;   // cmd → true to keep its answer back
    this.snapshot = { name: 'PC', page: '', theme: 'dark' };
    this.answer = (cmd) => {
      if (cmd.Action === 'snapshot') {
        const snap = this.snapshot;
        this.snapshot = Object.assign({}, snap, { page: '' });
        return { data: snap };
      }
      return { data: null };
    };
    this.stderr = '';
    const env = Object.assign({}, process.env, {
      MURVANE_DESKTOP_SERVE: this.urlFile,
      LOCALAPPDATA: join(this.dir, 'data'),
    });
    delete env.DISPLAY;
    if (background === undefined) delete env.WEBVIEW2_DEFAULT_BACKGROUND_COLOR;
    else env.WEBVIEW2_DEFAULT_BACKGROUND_COLOR = background;
    this.child = spawn(BINARY, ['--desktop-ui'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdin.on('error', () => {});
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    let buf = '';
    this.child.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        this.onLine(line);
      }
    });
  }

  onLine(line) {
    this.lines.push(line);
    const cmd = JSON.parse(line);
    this.commands.push({ at: Date.now(), cmd });
    if (cmd.Action === 'nativeWindow') return;
    if (this.hold(cmd)) { this.held.set(cmd.Seq, cmd); return; }
    const a = this.answer(cmd);
    if (a) this.reply(cmd.Seq, a.data, a.error);
  }

  reply(seq, data = null, error = '') {
    this.held.delete(seq);
    this.write({ Seq: seq, Data: data, Error: error });
  }

  write(obj) { this.child.stdin.write(JSON.stringify(obj) + '\n'); }
  push(data = 'refreshTransfers') { this.write({ Seq: 0, Data: data, Error: '' }); }
  forwarded(action) { return this.commands.filter((c) => !action || c.cmd.Action === action); }

  async url() {
    const text = await until('the page address', () => existsSync(this.urlFile) && readFileSync(this.urlFile, 'utf8'));
    return text.trim();
  }

  async state() {
    const r = await fetch((await this.url()) + 'state');
    return r.json();
  }

  goAway() { this.child.stdin.end(); }

  async stop() {
    try { this.child.stdin.end(); } catch (e) { /* gone */ }
    const t = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(t);
    rmSync(this.dir, { recursive: true, force: true });
  }
}
