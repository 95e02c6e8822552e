// Start-up facts seen from outside: the update start marker, the page's storage across restarts, a start
// without a display, the stores' load errors, a stale session folder with a named pipe for its lock, and a
// session process's folder from its start to its sweeper.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeInstall, programsOf, removeFolder, startLauncher } from './lib/launcher.mjs';
import { setTimeout as sleep } from 'node:timers/promises';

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
  test('damaged stores: their load errors come in the order address book, pin store, settings', async () => {
    const cases = [
      { damaged: ['addressbook.json', 'pins-by-device.json', 'settings.json'] },
      { damaged: ['pins-by-device.json', 'settings.json'] },
      { damaged: ['addressbook.json', 'settings.json'] },
    ];
    for (const { damaged } of cases) {
      const folder = makeInstall();
      for (const name of damaged) fs.writeFileSync(path.join(folder, 'data', name), '{ damaged');
      const launcher = await startLauncher({ folder });
      try {
        const info = await launcher.invoke('app_info', {});
        assert.equal(info.ok, true, JSON.stringify(info));
        const errors = info.value.load_errors;
        assert.equal(errors.length, damaged.length, JSON.stringify(errors));
        damaged.forEach((name, i) => assert.ok(errors[i].includes(path.join(launcher.data, name)),
          `error ${i} should name ${name}: ${JSON.stringify(errors)}`));
      } finally {
        await launcher.stop();
      }
    }
  });

  test('a stale session folder whose session.lock is a named pipe: the start opens its window and sweeps it', async () => {
    const folder = makeInstall();
    const stale = path.join(folder, 'data', 'sessions', '4242');
    fs.mkdirSync(stale, { recursive: true });
    execFileSync('mkfifo', [path.join(stale, 'session.lock')]);
    const launcher = await startLauncher({ folder });
    try {
      assert.equal(await launcher.driver.executeScript('return !!window.pellora'), true, 'the launcher is up');
      assert.equal(fs.existsSync(stale), false, `${stale} was swept`);
    } finally {
      await launcher.stop();
    }
  });

  test('a session process holds its own folder while it runs; when it ends, its sweeper removes the folder', async () => {
    const launcher = await startLauncher({ args: ['--new-session'] });
    let session;
    try {
      const [program] = programsOf(launcher.folder).filter(({ words }) => words.includes('--new-session'));
      assert.ok(program, 'the session process runs');
      session = path.join(launcher.data, 'sessions', String(program.pid));
      assert.ok(fs.existsSync(path.join(session, 'session.lock')), `${session} holds its lock file`);
      assert.equal(fs.existsSync(path.join(launcher.data, 'webview')), false, 'a session keeps nothing in "webview"');
    } finally {
      // Ends the session's window, which ends the process, which starts its sweeper; stop waits for both.
      await launcher.stop({ keep: true });
    }
    try {
      for (let i = 0; i < 100 && fs.existsSync(session); i++) await sleep(100);
      assert.equal(fs.existsSync(session), false, `${session} is gone`);
      assert.ok(fs.statSync(path.join(launcher.data, 'sessions')).isDirectory(), '"sessions" itself stays');
    } finally {
      removeFolder(launcher.folder);
    }
  });
});
