// The simulated Kelvra OS device (the devsim program of the same build) as the browser tests use it: started on
// loopback addresses of the test's choosing, its key and certificate fingerprints read from what it prints, and
// its commands (rotate-key, throttle, kick…) sent on its standard input, each answered by one line.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { binary } from './launcher.mjs';

export const devsimBinary = path.join(path.dirname(binary), '..', 'devsim', 'devsim');

class Device {
  constructor(child, lines) {
    this.child = child;
    this.ports = [];
    this.spki = '';
    this.cert = '';
    this.waiting = [];
    lines.on('line', (line) => this.heard(line));
  }

  heard(line) {
    const listening = line.match(/^listening on (.+):(\d+)$/);
    if (listening) this.ports.push(Number(listening[2]));
    const key = line.match(/^key SHA-256: ([0-9A-F:]+)$/);
    if (key) this.spki = key[1];
    const cert = line.match(/^certificate SHA-256: ([0-9A-F:]+)$/);
    if (cert) this.cert = cert[1];
    if (line === 'ready' || line === 'ok' || line.startsWith('{') || line.startsWith('[') || line.startsWith('error:')) {
      this.waiting.shift()?.(line);
    }
  }

  get port() {
    return this.ports[0];
  }

  // Sends one command and gives its answer line; the fingerprints are read again on the way.
  command(text) {
    return new Promise((resolve, reject) => {
      if (this.child.exitCode !== null) {
        reject(new Error('devsim has ended'));
        return;
      }
      this.waiting.push((line) => (line.startsWith('error:') ? reject(new Error(line)) : resolve(line)));
      this.child.stdin.write(`${text}\n`);
    });
  }

  // A new key and certificate, as a reset device has.
  async rotateKey() {
    await this.command('rotate-key');
  }

  async stats() {
    return JSON.parse(await this.command('stats'));
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await ended;
  }
}

// Starts devsim with the given options (e.g. ['--listen', '127.0.0.41:443', '--password', 'pw']); resolves
// once it says "ready". `via` is a command that starts it, e.g. ['nsenter', '-t', pid, '-n'] to run it in
// another network namespace. Each device has keys of its own, new at its start, unless the options name a
// folder to keep them in (--keys).
export function startDevice(args = ['--listen', '127.0.0.1:0'], { via = [] } = {}) {
  // Its standard error is read here rather than shared: a device left behind by a test that ended early must
  // not hold the test runner's output open.
  const keys = args.includes('--keys') || args.includes('--fresh-keys') ? [] : ['--fresh-keys'];
  const command = [...via, devsimBinary, ...keys, ...args];
  const child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.on('data', (chunk) => process.stderr.write(chunk));
  // A command written as the device ends is lost with it, not a failure of the whole test file.
  child.stdin.on('error', () => {});
  const lines = readline.createInterface({ input: child.stdout });
  const device = new Device(child, lines);
  return new Promise((resolve, reject) => {
    const early = (code) => reject(new Error(`devsim ended with ${code}`));
    child.once('exit', early);
    device.waiting.push(() => {
      child.off('exit', early);
      resolve(device);
    });
  });
}

// The device's key pinned for its address (on 127.0.0.1) in a data folder, as the trust command leaves it.
export function pinAddress(data, device) {
  const pins = { v: 2, entries: {}, addresses: { [`127.0.0.1:${device.port}`]: [
    { spki: device.spki, cert: 'not the certificate', since: 1 }] } };
  fs.writeFileSync(path.join(data, 'pins-by-device.json'), JSON.stringify(pins, null, 2));
}
