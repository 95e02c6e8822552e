// Start-up facts seen from outside: the update start marker, the page's storage across restarts, and a
// start without a display.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeInstall, startLauncher } from './lib/launcher.mjs';

describe('start-up', () => {
  test('--update-token writes the start marker; without one no "updates" folder appears', async () => {
    const token = '0123456789abcdef0123456789abcdef';
    const withToken = await startLauncher({ args: ['--update-token', token] });
    try {
      const marker = path.join(withToken.data, 'updates', `started-${token}`);
      assert.equal(fs.readFileSync(marker, 'latin1'), 'started');
    } finally {
      await withToken.stop();
    }
    const plain = await startLauncher();
    try {
      assert.equal(fs.existsSync(path.join(plain.data, 'updates')), false);
    } finally {
      await plain.stop();
    }
  });

  test('localStorage survives a restart with the same data folder', async () => {
    const first = await startLauncher();
    await first.driver.executeScript('localStorage.setItem("lang", "id")');
    await first.stop({ keep: true });
    const second = await startLauncher({ folder: first.folder });
    try {
      assert.equal(await second.driver.executeScript('return localStorage.getItem("lang")'), 'id');
    } finally {
      await second.stop();
    }
  });

  test('with no display the start says why on standard error and ends with 0', async () => {
    const folder = makeInstall();
    try {
      const env = { ...process.env };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      const child = spawn(path.join(folder, 'pellora'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
      assert.equal(code, 0);
      assert.match(stderr, /^Kelvra Pellora could not start: .+\n$/);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
});
