// Helpers of the launcher page's browser tests: a WebKitGTK web view driven by WebKitWebDriver under the
// X display the runner gives, showing a copy of the page's files whose native side is a scripted host. The host
// answers each command from a table the test gives (an answer, a refusal sentence, or no answer until the test
// releases it), records every call, and sends events as the native side would.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import wd from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';
import { startXvfb } from './lib/display.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
const uiDir = path.join(sourceDir, 'ui');
// The page's files as the program serves them: app.js is the build's, joined from the script's parts in ui/.
const pageScript = process.env.PELLORA_E2E_PAGE_SCRIPT ?? path.join(sourceDir, 'build', 'config', 'app.js');
export const PAGE_FILES = ['index.html', 'app.css', 'i18n.js', 'app.js'];
export function pageFile(name) {
  return name === 'app.js' ? pageScript : path.join(uiDir, name);
}
const browser = process.env.PELLORA_E2E_BROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// The page's security policy, as the launcher sends it with every page.
export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

export const Key = wd.Key;
export const By = wd.By;

// Where the screenshots for review go.
export const shotDir = path.resolve(process.env.PELLORA_E2E_SHOTS ?? path.join(sourceDir, 'build', 'e2e-shots'));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(port, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`WebKitWebDriver did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The scripted host, loaded before the page's own scripts. Its table comes in as JSON.
function hostScript(table, storage) {
  return `"use strict";
(() => {
  const table = ${JSON.stringify(table)};
  const calls = [];
  const held = new Map();
  const listeners = new Map();
  const storage = ${JSON.stringify(storage ?? null)};
  // The storage is prepared on the first load of this copy only; a reload of the page keeps what it holds.
  const mark = "host:" + location.pathname;
  if (!sessionStorage.getItem(mark)) {
    sessionStorage.setItem(mark, "1");
    if (storage && storage.clear) { try { localStorage.clear(); } catch (e) {} }
    if (storage && storage.lang) { try { localStorage.setItem("lang", storage.lang); } catch (e) {} }
  }
  const loads = Number(sessionStorage.getItem(mark + ":loads") || 0) + 1;
  sessionStorage.setItem(mark + ":loads", String(loads));
  // The web view's reported system language, as the test wants it.
  if (storage && "systemLang" in storage) {
    Object.defineProperty(Navigator.prototype, "language", { get: () => storage.systemLang, configurable: true });
  }
  if (storage && storage.unwritable) {
    Storage.prototype.setItem = function () { throw new Error("quota"); };
  }
  const answer = (plan) => {
    const step = Array.isArray(plan && plan.seq) ? (plan.seq.length > 1 ? plan.seq.shift() : plan.seq[0]) : plan;
    return step;
  };
  // Calls answered but not yet delivered; the ones held for the test are not counted.
  let pending = 0;
  const later = (deliver, delay) => {
    pending++;
    setTimeout(() => { pending--; deliver(); }, delay ?? 0);
  };
  const invoke = (cmd, args) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const step = answer(table[cmd]);
    return new Promise((resolve, reject) => {
      if (step === undefined) later(() => reject("command " + cmd + " not found"));
      else if (step.never) {
        if (!held.has(cmd)) held.set(cmd, []);
        held.get(cmd).push({ resolve, reject });
      } else if ("refuse" in step) later(() => reject(step.refuse), step.delay);
      else later(() => resolve(JSON.parse(JSON.stringify(step.answer ?? null))), step.delay);
    });
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler({ event, payload });
    listeners.get(event).add(entry);
    return () => listeners.get(event).delete(entry);
  };
  Object.defineProperty(window, "pellora", { value: Object.freeze({ invoke, listen }) });
  window.__host = {
    calls,
    loads,
    get pending() { return pending; },
    set(cmd, plan) { table[cmd] = plan; },
    release(cmd, plan) {
      const waiting = held.get(cmd) || [];
      const one = waiting.shift();
      if (!one) return false;
      if ("refuse" in plan) one.reject(plan.refuse); else one.resolve(plan.answer ?? null);
      return true;
    },
    emit(event, payload) { for (const entry of [...(listeners.get(event) || [])]) entry(payload); },
    listening(event) { return (listeners.get(event) || new Set()).size; },
  };
})();
`;
}

// The answers of a launcher with nothing saved and nothing to say; a test overrides what it needs.
export function quietHost(overrides = {}) {
  return {
    app_info: { answer: appInfo() },
    take_launch: { answer: { prefill: null, cmdline_refused: false } },
    book_list: { answer: { entries: [], workspaces: [], default_store: 'credman', error: null } },
    vault_state: { answer: { exists: false, unlocked: false, path: '/data/vault.json', min_master: 12 } },
    neighbors: { answer: { units: [], locals: [['lo', '127.0.0.1']], locals6: [], no_v6: [], held: [] } },
    update_due: { answer: false },
    settings_get: { answer: { default_store: 'credman', update_url: '', check_at_start: true } },
    pins_list: { answer: { pins: [], units: [] } },
    recheck_pointer: { answer: null },
    ...overrides,
  };
}

export function appInfo(overrides = {}) {
  return {
    name: 'Kelvra Pellora',
    version: '0.9.7',
    build: '2c3892d7',
    file_name: 'KelvraPellora.exe',
    copyright: '\u00a9 2024 Kelvra Networks. All rights.',
    terms: 'Opening words.\n\n1. First.\n\n2. Second.\n',
    portable: true,
    data_path: '/opt/pellora/data',
    why_not_portable: null,
    webview2: '2.50.6',
    load_errors: [],
    lang_hint: null,
    ...overrides,
  };
}

export function entry(id, address, user, extra = {}) {
  return { id, name: address, address, user, store: 'none', group: '', ...extra };
}

// One browser session for a test file. `open` loads the page afresh with a host table.
export async function startBrowser() {
  const port = await freePort();
  const screen = await startXvfb('1400x1000x24');
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
    { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, DISPLAY: screen.display } });
  await waitForPort(port, 30000);
  const capabilities = new wd.Capabilities({
    browserName: 'MiniBrowser',
    'webkitgtk:browserOptions': { binary: browser, args: ['--automation'] },
  });
  const driver = await wd.WebDriver.createSession(
    new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`)), capabilities);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-page-'));
  let loads = 0;

  const session = {
    driver,
    // The X display the browser window is on (its pointer decides which window has the keyboard focus).
    display: screen.display,
    // Loads a fresh copy of the page whose native side is the given table.
    async open(table, { storage = { clear: true }, size = [980, 680], wait = true } = {}) {
      const dir = path.join(work, String(++loads));
      fs.mkdirSync(dir);
      for (const name of PAGE_FILES) fs.copyFileSync(pageFile(name), path.join(dir, name));
      fs.writeFileSync(path.join(dir, 'host.js'), hostScript(table, storage));
      const page = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8')
        .replace('<meta charset="utf-8">',
          `<meta charset="utf-8">\n<meta http-equiv="Content-Security-Policy" content="${POLICY}">`)
        .replace('<script src="i18n.js" defer></script>', '<script src="host.js"></script>\n<script src="i18n.js" defer></script>');
      fs.writeFileSync(path.join(dir, 'index.html'), page);
      await session.resize(...size);
      await driver.get('file://' + path.join(dir, 'index.html'));
      if (wait) await session.settled();
      return dir;
    },
    // Sizes the page's own area (not the window around it) to width x height.
    async resize(width, height) {
      const rect = await driver.manage().window().getRect();
      const inner = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
      await driver.manage().window().setRect({
        width: width + (rect.width - inner[0]),
        height: height + (rect.height - inner[1]),
      });
    },
    // Waits until the page's start has ended (its event listener is in, or it said why it could not
    // start) and every answer of the host has been taken in.
    async settled() {
      await driver.wait(async () => session.poll(`return document.readyState === "complete" &&
        !!window.__host && (__host.listening("session-ended") > 0 ||
        /\\bbad\\b/.test(document.getElementById("flash").className))`), 30000);
      await session.idle();
    },
    // Waits until no answer of the host is on its way to the page.
    async idle() {
      let quiet = 0;
      await driver.wait(async () => {
        quiet = (await session.poll('return !!window.__host && __host.pending === 0')) ? quiet + 1 : 0;
        return quiet >= 2;
      }, 30000);
    },
    // A script's answer, or null while the page is being replaced by a reload.
    async poll(script, ...args) {
      try {
        return await driver.executeScript(script, ...args);
      } catch {
        return null;
      }
    },
    until(condition, ms = 30000) {
      return driver.wait(condition, ms);
    },
    js(script, ...args) {
      return driver.executeScript(script, ...args);
    },
    calls(cmd) {
      return driver.executeScript('return __host.calls.filter(c => !arguments[0] || c.cmd === arguments[0])', cmd ?? null);
    },
    text(id) {
      return driver.executeScript('return document.getElementById(arguments[0]).textContent', id);
    },
    el(id) {
      return driver.findElement(wd.By.id(id));
    },
    focused() {
      return driver.executeScript('const a = document.activeElement; return a ? (a.id || a.tagName + ":" + a.textContent) : null');
    },
    // Trusted keyboard input, as a person types it, to whatever has the focus.
    async keys(...keys) {
      await driver.actions({ async: true }).sendKeys(...keys).perform();
    },
    async shiftTab() {
      await driver.actions({ async: true }).keyDown(wd.Key.SHIFT).sendKeys(wd.Key.TAB).keyUp(wd.Key.SHIFT).perform();
    },
    sleep(ms) {
      return new Promise((r) => setTimeout(r, ms));
    },
    async shot(name) {
      fs.mkdirSync(shotDir, { recursive: true });
      const png = await driver.takeScreenshot();
      const file = path.join(shotDir, name + '.png');
      fs.writeFileSync(file, png, 'base64');
      return file;
    },
    async close() {
      try { await driver.quit(); } finally {
        driverProcess.kill();
        screen.process.kill();
        fs.rmSync(work, { recursive: true, force: true });
      }
    },
  };
  return session;
}

// The colour of each pixel of a screenshot (an 8-bit RGB or RGBA PNG, as WebDriver gives it): at(x, y) gives
// [r, g, b].
export function pixels(base64) {
  const png = Buffer.from(base64, 'base64');
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || (body[9] !== 2 && body[9] !== 6) || body[12] !== 0) throw new Error('an unexpected PNG form');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const image = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? image[y * stride + i - channels] : 0;
      const b = y > 0 ? image[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? image[(y - 1) * stride + i - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      image[y * stride + i] = (line[i] + predicted) & 255;
    }
  }
  return { width, height, at: (x, y) => [...image.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}
