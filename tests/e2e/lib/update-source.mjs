// The test update source (the update-source program of the same build) as the browser tests use it: an HTTPS
// server on loopback whose CA only the launcher started with `env` trusts (SSL_CERT_FILE), answering what the
// test scripts per target and counting requests; and manifests signed with the build's test release key,
// the one key the test build trusts.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { binary, makeInstall } from './launcher.mjs';

const buildDir = path.resolve(path.dirname(binary), '..');
export const updateSourceBinary = path.join(buildDir, 'tests', 'update_source', 'update-source');
const releaseKeyFile = path.join(buildDir, 'test-release', 'release.key');

// The platform id this build's releases carry (the build setting PELLORA_PLATFORM_ID).
export const platformId = (() => {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  return cache.match(/^PELLORA_PLATFORM_ID:[A-Z]+=(.*)$/m)?.[1] ?? 'desktop';
})();

class UpdateSource {
  constructor(child, lines, folder) {
    this.child = child;
    this.folder = folder;
    this.port = 0;
    this.waiting = [];
    this.ready = new Promise((resolve) => { this.heardPort = resolve; });
    lines.on('line', (line) => {
      const listening = line.match(/^listening (\d+)$/);
      if (listening) {
        this.port = Number(listening[1]);
        this.heardPort();
      } else {
        this.waiting.shift()?.(JSON.parse(line));
      }
    });
  }

  // The environment that makes a launcher trust this source's CA.
  get env() {
    return { SSL_CERT_FILE: path.join(this.folder, 'ca.pem') };
  }

  url(target) {
    return `https://127.0.0.1:${this.port}${target}`;
  }

  command(object) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(`${JSON.stringify(object)}\n`);
    });
  }

  // The answer for one target: { status, body, delay_ms, hang, headers }.
  answer(target, answer) {
    return this.command({ answer: target, ...answer });
  }

  async count(target) {
    return (await this.command({ count: target })).count;
  }

  // How long ago each stalled body of the target stopped (stall_body), oldest first, in ms of the source's
  // steady clock.
  async stalledFor(target) {
    return (await this.command({ stalled: target })).stalled_ms;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

export async function startUpdateSource(args = []) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-update-source-'));
  const child = spawn(updateSourceBinary, ['--ca-out', path.join(folder, 'ca.pem'), ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {});
  const source = new UpdateSource(child, readline.createInterface({ input: child.stdout }), folder);
  await source.ready;
  return source;
}

// The text a release signature covers.
function signedText({ id, version, sha256, size }) {
  return `qvx-app-release-v1\napp=${id}\nversion=${version}\nsha256=${sha256}\nsize=${size}\n`;
}

// One manifest entry for a release file's bytes, signed with the test build's key (or `key`, another
// crypto.KeyObject; or unsigned with sign: false).
export function release({ version, content = 'new version', file = 'pellora-new', href = '/files/pellora-new',
  id = platformId, key, sign = true }) {
  const bytes = Buffer.from(content);
  const entry = {
    id, version, file, size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex'), sig: '',
    href,
  };
  if (sign) {
    const privateKey = key ?? crypto.createPrivateKey(fs.readFileSync(releaseKeyFile));
    const raw = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);
    const keyId = crypto.createHash('sha256').update(raw).digest('hex').slice(0, 8);
    entry.sig = `${keyId}.${crypto.sign(null, Buffer.from(signedText(entry)), privateKey).toString('hex')}`;
  }
  return entry;
}

export function manifest(...entries) {
  return JSON.stringify({ apps: entries });
}

// The text of a settings.json that asks this update source: last checked at `checked` (seconds since 1970), and
// checking at start or not.
export function settingsFile(updateUrl, { checked = 0, atStart = true } = {}) {
  return JSON.stringify({ default_store: 'credman', update_url: updateUrl, last_ports: {}, windows: {},
    update_checked: checked, check_at_start: atStart });
}

// The source offers version 1.0.0 with this content (its file written into `work`) for Update now; gives an
// install folder whose settings ask this source and check nothing at start.
export async function offerVersion(source, work, content) {
  const file = path.join(work, 'pellora-1.0.0');
  fs.writeFileSync(file, content);
  const offered = release({ version: '1.0.0', file: 'pellora-1.0.0', href: '/files/pellora-1.0.0', content });
  await source.answer('/api/v1/downloads', { body: manifest(offered) });
  await source.answer('/files/pellora-1.0.0', { file });
  const folder = makeInstall();
  fs.writeFileSync(path.join(folder, 'data', 'settings.json'),
    settingsFile(source.url('/api/v1/downloads'), { atStart: false }));
  return folder;
}
