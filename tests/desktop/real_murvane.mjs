// One real `murvane` tray (A), headless (no DISPLAY), in a temporary home:
// started, its desktop window opened by a second launch, the window's
// loopback page host writing its address into MURVANE_DESKTOP_SERVE's
// file; config.json and the log read back; stopped with SIGTERM.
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
  constructor() {
    this.home = mkdtempSync(join(tmpdir(), 'murvane-prefs-'));
    this.data = join(this.home, 'Murvane');
    this.urlFile = join(this.home, 'desktop-url');
    this.env = {
      LOCALAPPDATA: this.home, HOME: this.home, PATH: '/usr/bin:/bin',
      MURVANE_DESKTOP_SERVE: this.urlFile, MURVANE_STUN_SERVERS: '',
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

  // The tray listening, then the window's page address.
  async start() {
    this.child = this.run([]);
    await until('A listening', () => this.log().includes(LISTENING), 20000);
    const second = this.run([]);
    const t = setTimeout(() => second.kill('SIGKILL'), 20000);
    const code = await exited(second);
    clearTimeout(t);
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
