// Router windows against the simulated device: the session's end reported to the launcher, new sessions
// and further windows from the menu and Ctrl+N, the saved placement, and when the process ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { clickAway, programsOf, titleOf } from './lib/launcher.mjs';
import { startPinnedLauncher } from './lib/setups.mjs';
import { shownWindowCount, windowsTitled } from './lib/xwindows.mjs';

// A machine running several browser tests at once can take many seconds to open a window and its web process.
async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await sleep(50);
  }
}

// Resolves with the error code of a connection to a loopback port, or 'connected'.
function connectTo(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve('connected'); });
    socket.once('error', (error) => resolve(error.code));
  });
}

// The X windows of a title, as the display sees them, in the order they were made.
function xWindows(launcher, title) {
  return windowsTitled(launcher.display, title);
}

function xWindow(launcher, title) {
  return xWindows(launcher, title)[0];
}

function xdotool(launcher, ...words) {
  return execFileSync('xdotool', words, { encoding: 'utf8', env: { ...process.env, DISPLAY: launcher.display } });
}

// The windows shown on the display, popup menus included.
function shownWindows(launcher) {
  return shownWindowCount(launcher.display);
}

// Chooses the item at this position of the router window's one menu, with the mouse and the keyboard as a
// person would; the keys go only once the menu is open.
async function chooseMenuItem(launcher, xid, position) {
  const before = shownWindows(launcher);
  xdotool(launcher, 'mousemove', '--window', xid, '20', '10', 'click', '1');
  await until('the menu to open', async () => shownWindows(launcher) > before);
  xdotool(launcher, 'key', ...Array(position).fill('Down'), 'Return');
}

// Opens a router session and waits for its window to show the device's start page. Leaves the driver on
// the launcher. Gives the window's handle, label and proxy port.
async function openRouter(launcher, device, label = 'Lab', lang = '') {
  const { driver } = launcher;
  const launcherHandle = await driver.getWindowHandle();
  const before = await driver.getAllWindowHandles();
  const answer = await launcher.invoke('open_router', {
    req: { address: `127.0.0.1:${device.port}`, port: device.port, user: 'admin', password: 'admin', label, lang },
  });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const handle = await until('the router window', async () =>
    (await driver.getAllWindowHandles()).find((h) => !before.includes(h)));
  await driver.switchTo().window(handle);
  await until('the device start page', async () => (await titleOf(driver)) === 'Kelvra OS');
  const url = new URL(await driver.getCurrentUrl());
  await driver.switchTo().window(launcherHandle);
  return { handle, label: answer.value.id, proxyPort: Number(url.port), url: url.href };
}

// The launcher page keeps every "session-ended" it hears.
async function listenForEnds(launcher) {
  await launcher.driver.executeScript(`window.__ended = [];
    window.pellora.listen('session-ended', (e) => window.__ended.push(e.payload));`);
}

async function endsHeard(launcher) {
  return launcher.driver.executeScript('return window.__ended');
}

describe('a session ended by the device', () => {
  let device;
  let launcher;
  before(async () => {
    ({ device, launcher } = await startPinnedLauncher());
    await listenForEnds(launcher);
  });
  after(async () => {
    await device?.stop();
    await launcher?.stop();
  });

  test('signing out in the router window brings the launcher back and stops the proxy', async () => {
    const { driver } = launcher;
    const launcherHandle = await driver.getWindowHandle();
    const router = await openRouter(launcher, device);
    await driver.switchTo().window(router.handle);
    await driver.executeScript("location.href = '/pages/logout.html'");
    await until('the sign-out page', async () => (await titleOf(driver)) === 'Sign out');
    await clickAway(driver.findElement({ id: 'signout' }));
    await driver.switchTo().window(launcherHandle);

    const ended = await until('session-ended', async () => (await endsHeard(launcher))[0]);
    assert.deepEqual(ended, { why: 'signed_out', address: `127.0.0.1:${device.port}`, user: 'admin', label: 'Lab', entry_id: null });
    await until('the router window to go', async () => (await driver.getAllWindowHandles()).length === 1);
    assert.equal(await until('the proxy to stop', async () =>
      ((await connectTo(router.proxyPort)) === 'ECONNREFUSED' ? 'ECONNREFUSED' : null)), 'ECONNREFUSED');
    assert.deepEqual(await endsHeard(launcher), [ended], 'one event per ended session');
    // The page says so and fills its sign-in block with the device again.
    assert.equal(await driver.findElement({ id: 'flash' }).getText(), 'Session ended: you signed out.');
    assert.equal(await driver.findElement({ id: 'c-address' }).getAttribute('value'), `127.0.0.1:${device.port}`);
    assert.equal(await driver.findElement({ id: 'c-user' }).getAttribute('value'), 'admin');
  });

  test('a session the device ends while the launcher is hidden shows the launcher again', async () => {
    const { driver } = launcher;
    await driver.executeScript('window.__ended = []');
    const router = await openRouter(launcher, device, 'Kicked');
    assert.equal((await launcher.invoke('launcher_hide', {})).ok, true);
    await until('the launcher hidden', async () => !xWindow(launcher, 'Kelvra Pellora').mapped);
    assert.equal(await device.command('kick'), 'ok');
    // The device refuses the next request as signed out.
    await driver.switchTo().window(router.handle);
    await driver.executeScript("fetch('/api/whoami')");
    await driver.switchTo().window((await driver.getAllWindowHandles()).find((h) => h !== router.handle));

    await until('the launcher shown again', async () => xWindow(launcher, 'Kelvra Pellora').mapped);
    const ended = await until('session-ended', async () => (await endsHeard(launcher))[0]);
    assert.deepEqual(ended, { why: 'router', address: `127.0.0.1:${device.port}`, user: 'admin', label: 'Kicked', entry_id: null });
    await until('the router window to go', async () => (await driver.getAllWindowHandles()).length === 1);
    assert.match(await driver.findElement({ id: 'flash' }).getText(), /Session ended by the router/);
  });

  test('a key rotated at the device ends the session as pin_changed and asks about the key', async () => {
    const { driver } = launcher;
    await driver.executeScript('window.__ended = []');
    const router = await openRouter(launcher, device, 'Rotated');
    await device.rotateKey();
    const newKey = device.spki;
    // Connections kept open still hold the old key: drop them, so the next request meets the new one.
    assert.equal(await device.command('down'), 'ok');
    assert.equal(await device.command('up'), 'ok');
    await driver.switchTo().window(router.handle);
    await driver.executeScript("fetch('/api/whoami')");
    await driver.switchTo().window((await driver.getAllWindowHandles()).find((h) => h !== router.handle));

    const ended = await until('session-ended', async () => (await endsHeard(launcher))[0]);
    assert.deepEqual(ended, { why: 'pin_changed', address: `127.0.0.1:${device.port}`, user: 'admin', label: 'Rotated', entry_id: null });
    await until('the router window to go', async () => (await driver.getAllWindowHandles()).length === 1);
    // The key review: the device's new key is shown for the person to judge; nothing is signed in.
    const dialog = await until('the key question', async () => {
      const shown = await driver.executeScript("return !document.getElementById('scrim').hidden");
      return shown && driver.findElement({ id: 'dialog' }).getText();
    });
    assert.ok(dialog.includes(newKey), dialog);
  });
});

describe('new sessions and further windows', () => {
  let device;
  let launcher;
  let launcherPid;
  let launcherWords;
  before(async () => {
    ({ device, launcher } = await startPinnedLauncher({ args: ['--lang', 'id'] }));
    [{ pid: launcherPid, words: launcherWords }] = programsOf(launcher.folder);
  });
  after(async () => {
    await device?.stop();
    await launcher?.stop();
  });

  // Waits for the one new session process that the action starts, and ends it.
  async function newSessionOf(action) {
    await action();
    // Until it has started its program, a child still shows its parent's command line.
    const child = await until('a new session process', async () =>
      programsOf(launcher.folder).find((p) => p.pid !== launcherPid && p.words.join(' ') !== launcherWords.join(' ')));
    process.kill(child.pid, 'SIGKILL');
    await until('the new session to end', async () => !programsOf(launcher.folder).some((p) => p.pid === child.pid));
    return child.words.slice(1);
  }

  test('Ctrl+N, Ctrl+Shift+N and the menu start a new session with exactly its command line', async () => {
    const { driver } = launcher;
    const launcherHandle = await driver.getWindowHandle();
    const router = await openRouter(launcher, device, 'Lab');
    const { id } = xWindow(launcher, `Lab - 127.0.0.1:${device.port} - Kelvra Pellora`);
    // Keys as the keyboard sends them, to the focused router window.
    const keys = (...names) => {
      xdotool(launcher, 'windowfocus', '--sync', id);
      xdotool(launcher, 'key', ...names);
    };
    const expected = ['--new-session', '--lang', 'en'];
    assert.deepEqual(await newSessionOf(() => keys('ctrl+n')), expected);
    assert.deepEqual(await newSessionOf(() => keys('ctrl+shift+n')), expected);

    // N alone, and Ctrl with another letter, reach the page and start nothing.
    await driver.switchTo().window(router.handle);
    await driver.executeScript("window.__keys = []; addEventListener('keydown', (e) => __keys.push(e.key))");
    keys('n', 'ctrl+m');
    await until('the keys in the page', async () => (await driver.executeScript('return window.__keys')).length >= 3);
    assert.deepEqual(await driver.executeScript('return window.__keys'), ['n', 'Control', 'm']);
    assert.deepEqual(programsOf(launcher.folder).map((p) => p.pid), [launcherPid]);
    await driver.switchTo().window(launcherHandle);

    // The menu's first item, chosen with the mouse and the keyboard.
    assert.deepEqual(await newSessionOf(() => chooseMenuItem(launcher, id, 1)), expected);
  });

  test('"Open in new window" opens further windows on the same page, closed with their session', async () => {
    const { driver } = launcher;
    const launcherHandle = await driver.getWindowHandle();
    const router = await openRouter(launcher, device, 'Lab2', 'id');
    const title = `Lab2 - 127.0.0.1:${device.port} - Kelvra Pellora`;
    const [own] = xWindows(launcher, title);
    await driver.switchTo().window(router.handle);
    await driver.executeScript("location.href = '/pages/status.html'");
    await until('the status page', async () => (await titleOf(driver)) === 'Status');
    const page = await driver.getCurrentUrl();

    // The menu's second item, from a window of the session; gives the new window's handle.
    const openFrom = async (xid) => {
      const before = await driver.getAllWindowHandles();
      await chooseMenuItem(launcher, xid, 2);
      return until('a further window', async () => (await driver.getAllWindowHandles()).find((h) => !before.includes(h)));
    };
    const first = await openFrom(own.id);
    const second = await openFrom(own.id);
    const fromFurther = xWindows(launcher, title).find((w) => w.id !== own.id).id;
    const third = await openFrom(fromFurther);
    assert.equal(xWindows(launcher, title).length, 4);

    for (const handle of [first, second, third]) {
      await driver.switchTo().window(handle);
      await until('the same page', async () => (await driver.getCurrentUrl()) === page);
      // Signed in through the session's proxy: the further window carries the session's cookie.
      const whoami = await driver.executeAsyncScript(`const done = arguments[0];
        fetch('/api/whoami').then(async (r) => done({ status: r.status, body: await r.json() }),
                                  (e) => done({ error: String(e) }));`);
      assert.deepEqual(whoami, { status: 200, body: { ok: true, user: 'admin' } });
    }
    // The session's language goes with its windows: Ctrl+N in a further window starts an Indonesian session.
    const { id: thirdId } = xWindows(launcher, title).at(-1);
    assert.deepEqual(await newSessionOf(() => {
      xdotool(launcher, 'windowfocus', '--sync', thirdId);
      xdotool(launcher, 'key', 'ctrl+n');
    }), ['--new-session', '--lang', 'id']);

    // Closing the session's own window closes its further windows; the proxy stops.
    await driver.switchTo().window(router.handle);
    await driver.close();
    await driver.switchTo().window(launcherHandle);
    await until('every window of the session to go', async () => xWindows(launcher, title).length === 0);
    for (const handle of [router.handle, first, second, third])
      assert.ok(!(await driver.getAllWindowHandles()).includes(handle));
    assert.equal(await until('the proxy to stop', async () =>
      ((await connectTo(router.proxyPort)) === 'ECONNREFUSED' ? 'ECONNREFUSED' : null)), 'ECONNREFUSED');
  });

  test('windows the router page opens on its proxy are further windows of the session; others open nothing', async () => {
    const { driver } = launcher;
    const launcherHandle = await driver.getWindowHandle();
    const router = await openRouter(launcher, device, 'Lab3');
    await driver.switchTo().window(router.handle);
    // Each way of asking, behind a real click (the web view opens no window unasked).
    await driver.executeScript(`for (const [id, open] of Object.entries({
        script: () => window.open('/pages/status.html'),
        blank: () => window.open('about:blank'),
        elsewhere: () => window.open('http://127.0.0.1:1/'),
      })) {
        const button = document.body.appendChild(document.createElement('button'));
        button.id = id; button.textContent = id; button.onclick = open;
      }
      const link = document.body.appendChild(document.createElement('a'));
      link.id = 'link'; link.textContent = 'settings'; link.href = '/pages/settings.html'; link.target = '_blank';`);
    const opened = async (id) => {
      const before = await driver.getAllWindowHandles();
      await driver.findElement({ id }).click();
      return until(`a window from ${id}`, async () =>
        (await driver.getAllWindowHandles()).find((h) => !before.includes(h)));
    };
    const refused = async (id) => {
      const before = await driver.getAllWindowHandles();
      await driver.findElement({ id }).click();
      await sleep(500);
      return (await driver.getAllWindowHandles()).filter((h) => !before.includes(h));
    };
    assert.deepEqual(await refused('blank'), []);
    assert.deepEqual(await refused('elsewhere'), []);
    const byScript = await opened('script');
    await driver.switchTo().window(router.handle);
    const byLink = await opened('link');
    assert.ok(byScript && byLink);
    for (const [handle, page] of [[byScript, '/pages/status.html'], [byLink, '/pages/settings.html']]) {
      await driver.switchTo().window(handle);
      await until('the page on the proxy', async () => (await driver.getCurrentUrl()) === `http://127.0.0.1:${router.proxyPort}${page}`);
      const status = await driver.executeAsyncScript(`const done = arguments[0];
        fetch('/api/whoami').then((r) => done(r.status), (e) => done(String(e)));`);
      assert.equal(status, 200);
    }
    // They belong to the session: closing its own window closes them.
    await driver.switchTo().window(router.handle);
    await driver.close();
    await driver.switchTo().window(launcherHandle);
    await until('the session\'s windows to go', async () => {
      const handles = await driver.getAllWindowHandles();
      return ![router.handle, byScript, byLink].some((h) => handles.includes(h));
    });
  });
});

describe('router window placement and the end of the process', () => {
  let device;
  let launcher;
  before(async () => {
    ({ device, launcher } = await startPinnedLauncher({ recordExit: true }));
  });
  after(async () => {
    await device?.stop();
    await launcher?.stop();
  });

  const settingsFile = () => path.join(launcher.data, 'settings.json');
  const savedPlaces = () => JSON.parse(fs.readFileSync(settingsFile(), 'utf8')).windows ?? {};

  test('a placement is saved when the window closes and restored when the device opens again', async () => {
    const { driver } = launcher;
    const launcherHandle = await driver.getWindowHandle();
    const key = `key:${device.spki}`;
    const router = await openRouter(launcher, device);
    await driver.switchTo().window(router.handle);
    await driver.manage().window().setRect({ x: 150, y: 40, width: 900, height: 640 });
    const moved = await driver.manage().window().getRect();
    assert.deepEqual(moved, { x: 150, y: 40, width: 900, height: 640 });
    await driver.close();
    await driver.switchTo().window(launcherHandle);
    const saved = await until('the placement in settings.json', async () => savedPlaces()[key]);
    assert.deepEqual(saved, { x: 150, y: 40, w: 900, h: 640 });

    // The same device again: its window opens where the last one was left, at the same outer size.
    const again = await openRouter(launcher, device);
    await driver.switchTo().window(again.handle);
    assert.deepEqual(await driver.manage().window().getRect(), moved);

    // Closed where it was put: settings.json is not written.
    const before = fs.statSync(settingsFile());
    const text = fs.readFileSync(settingsFile(), 'utf8');
    await driver.close();
    await driver.switchTo().window(launcherHandle);
    await until('the window to go', async () => (await driver.getAllWindowHandles()).length === 1);
    await sleep(300);
    assert.equal(fs.readFileSync(settingsFile(), 'utf8'), text);
    assert.equal(fs.statSync(settingsFile()).mtimeMs, before.mtimeMs);
  });

  test('closing the launcher while a router window is open only hides it; the last window ends the process with 0', async () => {
    const { driver } = launcher;
    const router = await openRouter(launcher, device);
    await driver.close();
    await until('the launcher hidden', async () => !xWindow(launcher, 'Kelvra Pellora').mapped);
    assert.equal(launcher.exitCode(), null);
    await driver.switchTo().window(router.handle);
    await driver.executeAsyncScript(`const done = arguments[0];
      fetch('/api/whoami').then((r) => done(r.status), (e) => done(String(e)));`).then((status) => assert.equal(status, 200));

    await driver.close();
    assert.equal(await until('the process to end', async () => launcher.exitCode() !== null && String(launcher.exitCode())), '0');
  });
});

// The desktop's handler for web links, in a profile of the test's own: a program that writes down each address
// it is given, one argument per line.
function recordingBrowser() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-links-'));
  const record = path.join(home, 'opened');
  const program = path.join(home, 'record-link');
  fs.writeFileSync(program, `#!/bin/sh\nfor word in "$@"; do printf '%s\\n' "$word" >> '${record}'; done\n`);
  fs.chmodSync(program, 0o755);
  fs.mkdirSync(path.join(home, 'data', 'applications'), { recursive: true });
  fs.mkdirSync(path.join(home, 'config'));
  fs.writeFileSync(path.join(home, 'data', 'applications', 'record-link.desktop'), `[Desktop Entry]
Type=Application
Name=Record link
Exec=${program} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
`);
  fs.writeFileSync(path.join(home, 'config', 'mimeapps.list'), `[Default Applications]
x-scheme-handler/http=record-link.desktop
x-scheme-handler/https=record-link.desktop
x-scheme-handler/mailto=record-link.desktop
`);
  return {
    home,
    env: { XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config') },
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
  };
}

describe('links that leave the router', () => {
  let device;
  let launcher;
  let browser;
  before(async () => {
    browser = recordingBrowser();
    ({ device, launcher } = await startPinnedLauncher({ env: browser.env }));
  });
  after(async () => {
    await device?.stop();
    await launcher?.stop();
    if (browser) fs.rmSync(browser.home, { recursive: true, force: true });
  });

  test('go to the system browser as they are written, and the window stays on its page', async () => {
    const { driver } = launcher;
    const router = await openRouter(launcher, device);
    await driver.switchTo().window(router.handle);
    const touched = path.join(browser.home, 'touched');
    const elsewhere = `http://127.0.0.1:65000/a b?x=1&y='$(touch ${touched})';z`;
    const device443 = `https://127.0.0.1:${router.proxyPort}/`;
    await driver.executeScript(`const [elsewhere, device443] = arguments;
      const add = (id, href, target) => {
        const link = document.body.appendChild(document.createElement('a'));
        link.id = id; link.textContent = id; link.href = href; if (target) link.target = target;
      };
      add('elsewhere', elsewhere);
      add('tls', device443, '_blank');
      add('mail', 'mailto:someone@example.invalid');
      add('file', 'file:///etc/hostname');`, elsewhere, device443);
    const before = await driver.getAllWindowHandles();
    for (const id of ['elsewhere', 'tls', 'mail', 'file']) await driver.findElement({ id }).click();

    const opened = await until('both web links in the browser', async () => {
      const links = browser.opened();
      return links.length >= 2 && links;
    });
    await sleep(300);
    // Written as the web view reads them (a blank becomes %20), each one whole as one argument; mail and
    // files go nowhere.
    assert.deepEqual(browser.opened(), [new URL(elsewhere).href, device443]);
    assert.equal(opened.length, 2);
    assert.equal(fs.existsSync(touched), false, 'no shell ever saw the link');
    assert.equal(await driver.getCurrentUrl(), router.url);
    assert.deepEqual(await driver.getAllWindowHandles(), before);
  });
});
