// The launcher's process ended while it is busy (ending-under-load.test.mjs and ending-by-signal.test.mjs):
// router windows whose pages keep fetching through their proxies, update checks one after another on the
// runtime's threads, four hundred entries in the book. Each time the process ends with its own code 0, never a
// signal, and leaves no program of its own behind but the session's sweeper, no helper process of its web engine
// (which would go on writing into its data folder), and no temporary file of a write cut in half.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, describe, test } from 'node:test';
import { startDevice } from './devsim.mjs';
import { descendantsOf, makeInstall, programsOf, running, startLauncher, titleOf, until } from './launcher.mjs';
import { writeJson } from './person.mjs';
import { manifest, release, settingsFile, startUpdateSource } from './update-source.mjs';

const ENTRY = '00000000000000e1';
const PASSWORD = 'admin';
const ROUTER_WINDOWS = 3;
const ROUNDS = 2;

function book(count) {
  const entries = [{ id: ENTRY, name: 'Lab', address: '127.0.0.1', user: 'admin', store: 'vault', group: '' }];
  for (let i = 1; i < count; i++) {
    entries.push({ id: (0x1000 + i).toString(16).padStart(16, '0'), name: `Router ${i}`,
      address: `127.0.${(i >> 8) & 255}.${i & 255}`, user: 'admin', store: 'credman', group: `g${i % 7}` });
  }
  return { entries, workspaces: [] };
}

// Run in a router window: a dozen fetches at a time through its proxy, and frames that keep loading pages.
const busyPage = `
  const fetchOn = async (i) => {
    for (;; i++) {
      const target = ['/download?size=200000', '/api/whoami', '/pages/status.html', '/static/app.css'][i % 4];
      try { await (await fetch(target)).arrayBuffer(); } catch { await new Promise((r) => setTimeout(r, 5)); }
    }
  };
  for (let i = 0; i < 12; i++) fetchOn(i);
  for (let i = 0; i < 4; i++) {
    const frame = document.createElement('iframe');
    frame.src = '/pages/status.html';
    document.body.appendChild(frame);
    setInterval(() => { frame.src = '/pages/settings.html?' + Math.random(); }, 60);
  }`;

// Run in the launcher's page: three update checks under way at every moment.
const checking = `
  const check = async () => { for (;;) { try { await window.pellora.invoke('check_update', {}); } catch {} } };
  for (let i = 0; i < 3; i++) check();`;

// Switches to the router window that is not yet known, waits for the device's page and makes it busy.
async function busyRouterWindow(driver, known) {
  const handle = await until(async () => (await driver.getAllWindowHandles()).find((h) => !known.includes(h)),
    30000, 'the router window');
  await driver.switchTo().window(handle);
  await until(async () => (await titleOf(driver)) === 'Kelvra OS', 30000, 'the device start page');
  await driver.executeScript(busyPage);
  return handle;
}

// The ways to end the process: the name of a signal sends it; any other way closes the windows.
export const ends = {
  'its last window closed': { args: [] },
  SIGTERM: { args: [] },
  SIGINT: { args: [] },
  SIGHUP: { args: [] },
  'the router window of a session process closed': {
    args: ['--new-session', '--lang', 'en', '--entry', ENTRY, '--kept-on-stdin', '--', '127.0.0.1', 'admin'],
  },
};

// Each of the named ends, ROUNDS times over, in one test each.
export function describeBusyEnds(names) {
  describe('ending the launcher while it is busy', () => {
    let device;
    let source;
    after(async () => {
      await device?.stop();
      await source?.stop();
    });

    for (let round = 1; round <= ROUNDS; round++) {
      for (const [how, { args }] of Object.entries(ends).filter(([name]) => names.includes(name))) {
        test(`${how} (${round} of ${ROUNDS}): the process ends with 0`, async () => {
          device ??= await startDevice(['--listen', '127.0.0.1:0', '--password', PASSWORD]);
          if (!source) {
            source = await startUpdateSource();
            const offered = release({ version: '99.0.0', file: 'pellora-99', href: '/files/pellora-99' });
            await source.answer('/api/v1/downloads', { body: manifest(offered), delay_ms: 3 });
          }
          const folder = makeInstall();
          const data = path.join(folder, 'data');
          writeJson(data, 'addressbook.json', book(400));
          const pin = { spki: device.spki, cert: device.cert, since: 1 };
          writeJson(data, 'pins-by-device.json', { v: 2, entries: { [ENTRY]: { [device.port]: pin } },
            addresses: { [`127.0.0.1:${device.port}`]: [pin] } });
          fs.writeFileSync(path.join(data, 'settings.json'), settingsFile(source.url('/api/v1/downloads')));
          // WebDriver starts this script: the program with the password on its standard input (a session
          // process reads it there), and the code it ended with written down.
          fs.writeFileSync(path.join(folder, 'password.txt'), `${PASSWORD}\r\n`);
          fs.writeFileSync(path.join(folder, 'run'), '#!/bin/sh\nhere=$(dirname "$0")\n'
            + '"$here/pellora" "$@" < "$here/password.txt"\necho $? > "$here/exit-code"\n', { mode: 0o755 });
          const launcher = await startLauncher({ folder, program: 'run', args, env: source.env });
          try {
            const { driver } = launcher;
            const home = await driver.getWindowHandle();
            const [{ pid }] = programsOf(folder);
            const routers = [];
            if (args.includes('--new-session')) {
              const opened = await launcher.invoke('open_router',
                { req: { address: '127.0.0.1', port: device.port, entry_id: ENTRY } });
              assert.equal(opened.ok, true, JSON.stringify(opened));
              routers.push(await busyRouterWindow(driver, [home, ...routers]));
              await driver.switchTo().window(home);
            }
            while (routers.length < ROUTER_WINDOWS) {
              const answer = await launcher.invoke('open_router', { req: { address: `127.0.0.1:${device.port}`,
                port: device.port, user: 'admin', password: PASSWORD, label: `Lab ${routers.length}`, lang: '' } });
              assert.equal(answer.ok, true, JSON.stringify(answer));
              routers.push(await busyRouterWindow(driver, [home, ...routers]));
              await driver.switchTo().window(home);
            }
            await driver.executeScript(checking);
            await sleep(2000);
            // The web engine's helper processes of the program: its network process and the web processes of its
            // windows, all at work.
            const helpers = descendantsOf(pid).filter(({ name }) => name.startsWith('WebKit'));
            assert.ok(helpers.length >= 2, JSON.stringify(helpers));

            if (how.startsWith('SIG')) {
              process.kill(pid, how);
            } else {
              // The launcher's window only hides while router windows are open; the last router window ends it.
              await driver.close();
              for (const handle of routers) {
                await driver.switchTo().window(handle);
                await driver.close();
              }
            }
            await until(() => launcher.exitCode() !== null, 60000, 'the end of the process');
            assert.equal(launcher.exitCode(), 0, '0, not a crash (128 + the signal)');
            const left = programsOf(folder).filter(({ words }) => !words.includes('--sweep-session'));
            assert.deepEqual(left, []);
            // Nor does anything it started go on writing into its data folder once it has ended.
            assert.deepEqual(helpers.filter(running), [], 'the web engine\'s helpers ended before the program');
            for (const name of fs.readdirSync(data).filter((n) => n.endsWith('.json'))) {
              assert.doesNotThrow(() => JSON.parse(fs.readFileSync(path.join(data, name), 'utf8')), name);
            }
            assert.deepEqual(fs.readdirSync(data).filter((n) => /\.tmp\d+$/.test(n)), [], 'a write cut in half');
          } finally {
            await launcher.stop();
          }
        });
      }
    }
  });
}
