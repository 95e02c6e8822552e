// What a person does in the launcher, as the connect tests need it: type into the sign-in block with real key
// presses, press buttons with real clicks, read the status line and the open dialog, and find the router
// window that a Connect opened. Everything goes through WebDriver's real input; scripts only read.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';
import { clickAway, removeFolder, startLauncher, titleOf } from './launcher.mjs';

export { Key };

// How long a look waits by default: a machine running several browser tests at once can take seconds to
// open a web process for a new window.
export const PATIENCE = 30000;

export class Person {
  constructor(launcher) {
    this.launcher = launcher;
    this.driver = launcher.driver;
  }

  // Waits until the page has started in that language (a launcher started in another language than the
  // system's reloads its page once) and has said which version it is.
  async ready(lang = 'en') {
    await this.driver.wait(async () => this.js(
      'return document.documentElement.lang === arguments[0] && document.getElementById("status-right").textContent !== ""',
      lang).catch(() => false), PATIENCE);
    // The scan of the local network at start says its outcome on the status line when it ends, 1.5 s later
    // once any adapter but loopback is there (another test's, say); a test that acted meanwhile would see its
    // own sentence replaced. A launcher that starts with something to open makes no scan: the wait then ends.
    await this.driver.wait(async () => this.js(
      'return typeof asking === "number" && asking > 0 && !document.getElementById("n-refresh").disabled')
      .catch(() => false), 8000).catch(() => {});
    return this;
  }

  js(script, ...args) {
    return this.driver.executeScript(script, ...args);
  }

  async until(script, ms = PATIENCE, ...args) {
    await this.driver.wait(async () => this.js(script, ...args), ms);
  }

  // Replaces what a field holds with the text, typed key by key.
  async type(id, text) {
    const field = await this.driver.findElement(By.id(id));
    await field.clear();
    if (text) await field.sendKeys(text);
  }

  async fill(fields) {
    for (const [id, text] of Object.entries(fields)) await this.type(id, text);
  }

  async click(id) {
    await this.driver.findElement(By.id(id)).click();
  }

  async keys(...keys) {
    await this.driver.actions().sendKeys(...keys).perform();
  }

  value(id) {
    return this.js('return document.getElementById(arguments[0]).value', id);
  }

  placeholder(id) {
    return this.js('return document.getElementById(arguments[0]).placeholder', id);
  }

  disabled(id) {
    return this.js('return document.getElementById(arguments[0]).disabled', id);
  }

  focused() {
    return this.js('return document.activeElement ? document.activeElement.id || document.activeElement.textContent : null');
  }

  // The status line: its sentence, its kind, and the countdown beside it.
  status() {
    return this.js(`const f = document.getElementById("flash");
      return { text: f.textContent, kind: f.className.replace("status-text", "").trim(),
               count: document.getElementById("flash-count").textContent };`);
  }

  async statusBecomes(text, ms = PATIENCE) {
    await this.until('return document.getElementById("flash").textContent === arguments[0]', ms, text);
    return this.status();
  }

  dialogOpen() {
    return this.js('return !document.getElementById("scrim").hidden');
  }

  // The open dialog as a person reads it: its title, paragraphs, label/value pairs and buttons.
  async dialog(ms = PATIENCE) {
    try {
      await this.until('return !document.getElementById("scrim").hidden', ms);
    } catch (error) {
      throw new Error(`no dialog opened; the status line says: ${JSON.stringify(await this.status())}`);
    }
    return this.js(`const box = document.getElementById("dialog");
      const pairs = {};
      for (const dt of box.querySelectorAll("dl.pairs dt")) {
        const dd = dt.nextElementSibling;
        (pairs[dt.textContent] ??= []).push(dd.textContent);
      }
      return {
        title: document.getElementById("dialog-title").textContent,
        danger: box.classList.contains("danger"),
        paragraphs: [...box.querySelectorAll("p")].map((p) => p.textContent),
        pairs,
        buttons: [...box.querySelectorAll(".actions button")].map((b) => b.textContent),
      };`);
  }

  // Presses a dialog button once it can be pressed (a key question holds its acting answers a moment).
  async answer(label) {
    const button = await this.driver.findElement(By.xpath(
      `//div[@id="dialog"]//div[contains(@class,"actions")]/button[normalize-space(.)=${xpathText(label)}]`));
    await this.driver.wait(async () => button.isEnabled(), PATIENCE);
    await button.click();
  }

  // Clicks the Managed row of an entry, as a person picks a saved device. The list draws its rows anew when it is
  // laid out or the book is read again, so a row found a moment before may be gone: then it is looked for again.
  async pickEntry(id) {
    await this.click('tab-managed');
    for (let attempt = 0; ; attempt++) {
      try {
        const cell = await this.driver.findElement(By.css(`#m-table tbody tr[data-key="${id}"] td`));
        return await cell.click();
      } catch (error) {
        if (error.name !== 'StaleElementReferenceError' || attempt === 5) throw error;
        await sleep(200);
      }
    }
  }

  // Waits for a router window beside the launcher and gives its handle.
  async routerWindow(ms = PATIENCE) {
    const launcherHandle = await this.driver.getWindowHandle();
    let handle;
    await this.driver.wait(async () => {
      handle = (await this.driver.getAllWindowHandles()).find((h) => h !== launcherHandle);
      return !!handle;
    }, ms);
    return handle;
  }

  // Runs `look` inside the router window with that handle, and comes back to the launcher.
  async inRouterWindow(handle, look) {
    const launcherHandle = await this.driver.getWindowHandle();
    await this.driver.switchTo().window(handle);
    try {
      return await look(this.driver);
    } finally {
      await this.driver.switchTo().window(launcherHandle);
    }
  }

  // Signs out in the router window with that handle once the launcher has gone for it; the launcher comes back.
  async signOutIn(handle) {
    await this.until('return document.visibilityState === "hidden"');
    await this.inRouterWindow(handle, async (driver) => {
      await devicePage(driver);
      await clickAway(driver.findElement(By.id('logout')));
      await driver.wait(async () => (await titleOf(driver)) === 'Sign out', PATIENCE);
      // The click ends the session, and its window may close before the click is reported done.
      await clickAway(driver.findElement(By.id('signout')));
    });
    await this.until('return document.visibilityState === "visible"');
  }

  windowCount() {
    return this.driver.getAllWindowHandles().then((handles) => handles.length);
  }

  launcherVisible() {
    return this.js('return document.visibilityState === "visible"');
  }
}

function xpathText(text) {
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split('"').map((part) => `"${part}"`).join(', \'"\', ')})`;
}

// The router window's page once the device's start page is in: its title, address and the signed-in user. A
// page still being replaced when its title first shows (the last step of the way in) ends the look with its
// unload; the look is made again on the page that follows.
export async function devicePage(driver) {
  for (let tries = 1; ; tries++) {
    await driver.wait(async () => (await titleOf(driver)) === 'Kelvra OS', PATIENCE);
    try {
      const whoami = await driver.executeAsyncScript(`const done = arguments[0];
        fetch('/api/whoami').then(async (r) => done({ status: r.status, body: await r.json() }),
                                  (e) => done({ error: String(e) }));`);
      return { url: await driver.getCurrentUrl(), whoami };
    } catch (error) {
      if (tries === 3 || !/before the unload event/.test(error.message)) throw error;
    }
  }
}

export function readJson(folder, name) {
  const file = path.join(folder, name);
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

export function writeJson(folder, name, value) {
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, name), JSON.stringify(value, null, 2));
}

// Another process holding a lock file, as another launcher would; resolved with `release()` once the lock is held.
// flock and the `cat` it runs hold it until their standard input ends: release() ends it, and so does the end of
// this test process, so a test that fails midway leaves no lock behind.
export function holdLock(file) {
  const holder = spawn('flock', [file, 'sh', '-c', 'echo held; cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    holder.stdout.once('data', () => resolve({ release: () => holder.stdin.end() }));
    holder.once('exit', (code) => reject(new Error(`flock ended with ${code}`)));
  });
}

// Every file under a folder that holds the text.
export function filesHolding(folder, text) {
  return fs.readdirSync(folder, { recursive: true })
    .map((name) => path.join(folder, name))
    .filter((file) => fs.statSync(file).isFile() && fs.readFileSync(file).includes(text));
}

// Launchers one after another, each on a data folder the test prepared (or the one before, for a restart):
// starting one ends the one before, keeping its folder. `stop()` ends the last and removes every folder.
export class Launchers {
  constructor() {
    this.current = null;
    this.folders = new Set();
  }

  // A person at a launcher on that folder, once its page has started in that language and listed the saved
  // devices of the folder's address book.
  async start(folder, lang = 'en') {
    await this.current?.stop({ keep: true });
    this.current = null;
    this.folders.add(folder);
    this.current = await startLauncher({ folder, args: lang === 'en' ? [] : ['--lang', lang] });
    const person = await new Person(this.current).ready(lang);
    const saved = readJson(this.current.data, 'addressbook.json')?.entries.length ?? 0;
    await person.until('return document.getElementById("count-managed").textContent === arguments[0]', PATIENCE,
      saved ? String(saved) : '');
    return person;
  }

  get data() {
    return this.current.data;
  }

  get folder() {
    return this.current.folder;
  }

  async stop() {
    await this.current?.stop({ keep: true });
    this.current = null;
    for (const folder of this.folders) removeFolder(folder);
  }
}
