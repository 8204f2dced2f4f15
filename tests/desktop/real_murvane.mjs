// One real `murvane` tray (A) in a temporary home, headless unless the
// caller's environment entries give it a DISPLAY: started, its desktop
// window opened by a second launch, the window's loopback page host writing
// its address into MURVANE_DESKTOP_SERVE's file; config.json, the log and
// the LAN port read back; stopped with SIGTERM. Also the real relay as A's
// server. Start-ups are given 60 s, as a fully loaded machine needs.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './tray_double.mjs';

const LISTENING = 'LAN HTTPS receiver listening on port ';
const START_UP = 60000;

function read(path) {
  try { return readFileSync(path, 'utf8'); } catch (e) { return ''; }
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.once('exit', (code) => resolve(code));
  });
}

export class RealMurvane {
  // extraEnv: further environment entries, e.g. SSL_CERT_FILE for a relay.
  constructor(extraEnv = {}) {
    this.home = mkdtempSync(join(tmpdir(), 'murvane-prefs-'));
    this.data = join(this.home, 'Murvane');
    this.urlFile = join(this.home, 'desktop-url');
    this.env = {
      LOCALAPPDATA: this.home, HOME: this.home, PATH: '/usr/bin:/bin',
      MURVANE_DESKTOP_SERVE: this.urlFile, MURVANE_STUN_SERVERS: '', ...extraEnv,
    };
    this.child = null;
  }

  run(args) {
    return spawn(process.env.MURVANE_BINARY, args, { env: this.env, stdio: 'ignore' });
  }

  log() { return read(join(this.data, 'murvane.log')); }

  // The port of the latest listening line ('' before the first).
  port() {
    const all = [...this.log().matchAll(/LAN HTTPS receiver listening on port (\d+)/g)];
    return all.length ? all[all.length - 1][1] : '';
  }

  // config.json as the program wrote it ({} while unreadable).
  config() {
    try { return JSON.parse(read(join(this.data, 'config.json'))); } catch (e) { return {}; }
  }

  // A further, short-lived launch (killed after 60 s): its exit status.
  async launch(args) {
    const second = this.run(args);
    const t = setTimeout(() => second.kill('SIGKILL'), START_UP);
    const code = await exited(second);
    clearTimeout(t);
    return code;
  }

  // The tray listening, then the window's page address.
  async start() {
    this.child = this.run([]);
    await until('A listening', () => this.log().includes(LISTENING), START_UP);
    return this.openWindow();
  }

  // The window opened by a further launch: its page address, once the
  // host has written one other than the previous window's.
  async openWindow() {
    const previous = read(this.urlFile).trim();
    const code = await this.launch([]);
    if (code !== 0) throw new Error('the second launch ended with ' + code);
    return until('the page address', () => {
      const url = read(this.urlFile).trim();
      return url !== previous && url;
    }, START_UP);
  }

  async stop() {
    if (this.child) {
      this.child.kill('SIGTERM');
      const t = setTimeout(() => this.child.kill('SIGKILL'), 20000);
      await exited(this.child);
      clearTimeout(t);
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

// The real murvane-relay on loopback over TLS with its own certificate: its
// port from the log, the token of its first group from relay.json.
export class RealRelay {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'murvane-relay-'));
    this.data = join(this.dir, 'data');
    this.cert = join(this.data, 'tls', 'cert.pem');
    this.child = null;
  }

  async start() {
    this.child = spawn(process.env.MURVANE_RELAY_BINARY, ['--data', this.data, '--listen', '127.0.0.1:0'], { stdio: 'ignore' });
    const port = await until('the relay listening', () => {
      const m = /murvane-relay listening on 127\.0\.0\.1:(\d+)/.exec(read(join(this.data, 'murvane-relay.log')));
      return m && m[1];
    }, START_UP);
    this.url = 'https://127.0.0.1:' + port;
    this.token = await until('the relay token', () => {
      try { return JSON.parse(read(join(this.data, 'relay.json'))).groups[0].token; } catch (e) { return ''; }
    }, START_UP);
  }

  async stop() {
    if (this.child) {
      this.child.kill('SIGTERM');
      const t = setTimeout(() => this.child.kill('SIGKILL'), 20000);
      await exited(this.child);
      clearTimeout(t);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
