// One real `murvane` tray (A), headless (no DISPLAY), in a temporary home:
// started, its desktop window opened by a second launch, the window's
// loopback page host writing its address into MURVANE_DESKTOP_SERVE's
// file; config.json and the log read back; stopped with SIGTERM. Also the
// real relay as A's server.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './tray_double.mjs';

const LISTENING = 'LAN HTTPS receiver listening on port ';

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

  // config.json as the program wrote it ({} while unreadable).
  config() {
    try { return JSON.parse(read(join(this.data, 'config.json'))); } catch (e) { return {}; }
  }

  // A further, short-lived launch (killed after 20 s): its exit status.
  async launch(args) {
    const second = this.run(args);
    const t = setTimeout(() => second.kill('SIGKILL'), 20000);
    const code = await exited(second);
    clearTimeout(t);
    return code;
  }

  // The tray listening, then the window's page address.
  async start() {
    this.child = this.run([]);
    await until('A listening', () => this.log().includes(LISTENING), 20000);
    const code = await this.launch([]);
    if (code !== 0) throw new Error('the second launch ended with ' + code);
    return (await until('the page address', () => read(this.urlFile).trim(), 20000));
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
    }, 20000);
    this.url = 'https://127.0.0.1:' + port;
    this.token = await until('the relay token', () => {
      try { return JSON.parse(read(join(this.data, 'relay.json'))).groups[0].token; } catch (e) { return ''; }
    }, 20000);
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
