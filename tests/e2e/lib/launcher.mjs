// Starts the test build of the launcher under WebKitWebDriver and drives it. Every launch gets a
// fresh folder with the executable copied beside a "data" folder, as a portable install would be.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';
import { startXvfb } from './display.mjs';

export const binary = process.env.PELLORA_E2E_BINARY;
export const shotsFolder = process.env.PELLORA_E2E_SHOTS || os.tmpdir();

if (!binary) throw new Error('PELLORA_E2E_BINARY is not set: run the tests through tests/e2e/run');

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, driver) {
  for (let i = 0; i < 200; i++) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`);
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/status`);
      if (answer.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error('WebKitWebDriver did not start');
}

// Looks again every 100 ms until the look gives something, and gives that; fails after ms, naming what was awaited.
export async function until(look, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const seen = await look();
    if (seen) return seen;
    if (Date.now() > end) throw new Error(`${what} did not happen in ${ms} ms`);
    await sleep(100);
  }
}

// The shown page's title, or null while a navigation replaces the page (the driver then answers that the frame
// unloaded under its call).
export async function titleOf(driver) {
  try {
    return await driver.getTitle();
  } catch (e) {
    if (e.name === 'NoSuchFrameError') return null;
    throw e;
  }
}

// Clicks an element (or the element a find gives) whose click may replace its page or close its window before the
// driver reports the click done (a sign-out, a change of language): the driver then answers that the window or the
// frame went away under it, which is the click's own outcome. What follows the click waits for the page it expects.
export async function clickAway(found) {
  const element = await found;
  try {
    await element.click();
  } catch (error) {
    if (error.name !== 'NoSuchWindowError' && error.name !== 'NoSuchFrameError') throw error;
  }
}

// A folder with the executable and a "data" folder beside it. Pass an earlier folder to start the
// program again on the same data.
export function makeInstall(folder) {
  const dir = folder ?? fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
  fs.copyFileSync(binary, path.join(dir, 'pellora'));
  fs.chmodSync(path.join(dir, 'pellora'), 0o755);
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  return dir;
}

// Starts the launcher and gives a handle:
//   driver      the selenium WebDriver, its current window the launcher
//   folder      the install folder; data is folder/data
//   invoke(name, args)  calls window.pellora.invoke in the page: {ok: true, value} or {ok: false, error}
//   display     the X display of this launcher alone (":N")
//   screenshot(name)    saves a PNG of the launcher's view under the build folder and gives its path
//   stop({ keep })      ends the program and WebDriver; removes the folder unless keep
//   exitCode()          with { recordExit: true }: the program's exit code once it ended by itself, else null
// With { program }, WebDriver starts that file of the install folder instead of the executable: a script of the
// test's that starts the executable with a standard input of the test's choosing.
//   env                 more environment for the program (and the WebDriver that starts it)
export async function startLauncher({ args = [], folder, recordExit = false, program = 'pellora', env = {} } = {}) {
  const dir = makeInstall(folder);
  let browser = path.join(dir, program);
  if (recordExit) {
    // WebDriver's child is then a shell that waits for the program and writes down how it ended.
    browser = path.join(dir, 'pellora-run');
    fs.writeFileSync(browser, '#!/bin/sh\nhere=$(dirname "$0")\n"$here/pellora" "$@"\necho $? > "$here/exit-code"\n');
    fs.chmodSync(browser, 0o755);
  }
  let driverLog = '';
  let driverProcess;
  let screen;
  try {
    screen = await startXvfb();
    driverProcess = await startDriver(screen.display, env, (chunk) => { driverLog += chunk; });
    const port = driverProcess.port;
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': { binary: browser, args },
    });
    const executor = new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`));
    const driver = await WebDriver.createSession(executor, capabilities);
    // A launcher started in another language reloads its page once at start, after the page has loaded and
    // asked the program for its facts: a call made before the reload would be cut off by it. The page says
    // which version it is only once it has decided not to reload; a look that the reload interrupts is only a
    // look too early. A busy machine can take many seconds for each of the two loads.
    await driver.wait(async () => driver.executeScript(`return document.readyState === "complete" && !!window.pellora
      && (document.getElementById("status-right")?.textContent ?? "") !== ""`).catch(() => false), 60000)
      .catch(async (error) => { throw new Error(`${error.message}; the page: ${await pageState(driver)}`); });
    return new Launcher(driver, driverProcess, dir, screen);
  } catch (error) {
    const started = driverProcess ? descendantsOf(driverProcess.pid) : [];
    driverProcess?.kill();
    await endPrograms(dir);
    await endProcesses(started);
    screen?.process.kill();
    removeFolder(dir);
    throw new Error(`${error.message}\n${driverLog}`);
  }
}

// Where the page of a start that did not finish stands: its address, load state, bridge, language and
// version line; or that it does not answer.
async function pageState(driver) {
  const look = driver.executeScript(`return JSON.stringify({ url: location.href, state: document.readyState,
    bridge: !!window.pellora, lang: document.documentElement.lang,
    version: document.getElementById("status-right")?.textContent ?? null })`).catch((error) => `no look: ${error.message}`);
  return Promise.race([look, sleep(5000).then(() => 'no answer in 5 s')]);
}

// A WebKitWebDriver of this test's own. Another test may pick the same free port at the same moment;
// the one that loses the port ends at once, and then this tries another.
async function startDriver(display, env, log) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env, DISPLAY: display },
    });
    driverProcess.stderr.on('data', log);
    driverProcess.port = port;
    try {
      await waitForDriver(port, driverProcess);
      await sleep(100);
      if (driverProcess.exitCode === null) return driverProcess;
    } catch {
      // try another port
    }
    driverProcess.kill();
  }
  throw new Error('WebKitWebDriver could not start');
}

// The programs started from an install folder, found by their executable's path: { pid, words } with the
// words of its command line.
export function programsOf(dir) {
  const exe = path.join(dir, 'pellora');
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      const words = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').slice(0, -1);
      found.push({ pid: Number(entry), words });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Ends whatever the launchers left running (an update's new version among them), then the launchers.
export async function stopAll(launchers) {
  for (const launcher of launchers) {
    // What the programs started, taken while they still run: a killed program's helpers are no longer found under it.
    const started = descendantsOf(launcher.driverProcess.pid);
    for (const { pid } of programsOf(launcher.folder)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await launcher.stop({ started });
  }
}

// Waits for the program to end by itself (it does once its window is gone), then ends what is left. The wait
// ends as soon as nothing is left; its bound is for a machine busy with other work.
async function endPrograms(dir, ms = 60000) {
  const until = Date.now() + ms;
  while (programsOf(dir).length && Date.now() < until) await sleep(50);
  for (const { pid } of programsOf(dir)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  // A killed process is gone only once the system has reaped it.
  const reaped = Date.now() + 30000;
  while (programsOf(dir).length && Date.now() < reaped) await sleep(50);
}

// The processes started under a process (its children, theirs, …): { pid, name }.
export function descendantsOf(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), { ppid: Number(ppid), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const found = new Map();
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, { ppid, name }] of parents) {
      if (!found.has(pid) && (ppid === root || found.has(ppid))) {
        found.set(pid, name);
        grew = true;
      }
    }
  }
  return [...found].map(([pid, name]) => ({ pid, name }));
}

// Whether a process of that pid and name still runs (a zombie has ended).
export function running({ pid, name }) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) === name && stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// Waits for those processes to end, then ends what is left of them. The wait ends as soon as none runs.
async function endProcesses(processes, ms = 60000) {
  const until = Date.now() + ms;
  while (processes.some(running) && Date.now() < until) await sleep(50);
  for (const { pid } of processes.filter(running)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  const reaped = Date.now() + 30000;
  while (processes.some(running) && Date.now() < reaped) await sleep(50);
}

// Folders whose removal failed: tried again in the background, and once more when this test file's process ends.
const owed = new Set();
process.once('exit', () => {
  for (const dir of owed) {
    try { fs.rmSync(dir, { recursive: true, force: true }); } catch { /* left for whoever clears the machine's /tmp */ }
  }
});

// Removes a folder a test made, as its clean-up. A clean-up never decides a test's verdict: a removal that fails (a
// file made in the folder while it was being removed) is told on the standard error with what was still there, and
// tried again in the background and at the end of the file; it never fails the test.
export function removeFolder(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  } catch (error) {
    let left = [];
    try { left = fs.readdirSync(dir, { recursive: true }).slice(0, 20); } catch { /* gone meanwhile */ }
    console.error(`clean-up: ${dir} could not be removed yet (${error.message}); still there: ${left.join(', ')}`);
    owed.add(dir);
    (async () => {
      for (let i = 0; i < 30 && owed.has(dir); i++) {
        await sleep(2000, undefined, { ref: false });
        try {
          fs.rmSync(dir, { recursive: true, force: true });
          owed.delete(dir);
        } catch {
          // tried again
        }
      }
    })();
  }
}

class Launcher {
  constructor(driver, driverProcess, folder, screen) {
    this.driver = driver;
    this.screen = screen;
    this.display = screen.display;
    this.driverProcess = driverProcess;
    this.folder = folder;
    this.data = path.join(folder, 'data');
  }

  async invoke(name, args) {
    return this.driver.executeAsyncScript(
      `const [name, args, done] = arguments;
       window.pellora.invoke(name, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      name, args);
  }

  exitCode() {
    try {
      return Number(fs.readFileSync(path.join(this.folder, 'exit-code'), 'utf8'));
    } catch {
      return null;
    }
  }

  async screenshot(name) {
    const png = await this.driver.takeScreenshot();
    fs.mkdirSync(shotsFolder, { recursive: true });
    const file = path.join(shotsFolder, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  // Never fails on account of the removal (removeFolder). `started`: the program and what it started (the web
  // engine's helper processes), as they were before its end.
  async stop({ keep = false, started = descendantsOf(this.driverProcess.pid) } = {}) {
    try {
      await this.driver.quit();
    } catch {
      // the program may already be gone
    }
    await endPrograms(this.folder);
    // The program ends its web engine's helpers before it ends itself; one killed by the wait above could not, and
    // its helpers would go on writing into its folder for a moment.
    await endProcesses(started);
    this.driverProcess.kill();
    await new Promise((resolve) => {
      if (this.driverProcess.exitCode !== null || this.driverProcess.signalCode !== null) resolve();
      else this.driverProcess.once('exit', resolve);
    });
    this.screen.process.kill();
    if (!keep) removeFolder(this.folder);
  }
}
