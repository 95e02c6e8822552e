// The page in the launcher itself: served by the program under its security policy, with the program's
// own bridge, window and web-view profile. What the page does with each native answer is covered with a
// scripted native side in the other page tests; here the page's own files, the language choice kept in
// the real profile, trusted keys in the real view and the screenshots of the real window.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { clickAway, startLauncher } from './lib/launcher.mjs';
import { PATIENCE } from './lib/person.mjs';

async function size(launcher, width, height) {
  const window = launcher.driver.manage().window();
  const rect = await window.getRect();
  const inner = await launcher.driver.executeScript('return [window.innerWidth, window.innerHeight]');
  await window.setRect({ width: width + rect.width - inner[0], height: height + rect.height - inner[1] });
  await launcher.driver.wait(async () => {
    const now = await launcher.driver.executeScript('return [window.innerWidth, window.innerHeight]');
    return now[0] === width && now[1] === height;
  }, PATIENCE);
}

const js = (launcher, script, ...args) => launcher.driver.executeScript(script, ...args);

// Waits for the page reloaded into the language: the document before the reload was marked (window.__before),
// so that it is not taken for the reloaded one, and a look while the page is between its two documents is no
// answer yet.
async function reloadedInto(launcher, lang) {
  await launcher.driver.wait(async () => {
    try { return (await js(launcher, 'return document.readyState === "complete" && !window.__before && typeof LANG === "string" && LANG')) === lang; } catch { return false; }
  }, PATIENCE);
}

describe('the page in the launcher', () => {
  let launcher;
  before(async () => {
    launcher = await startLauncher();
    await launcher.driver.wait(async () => js(launcher, 'return typeof boot === "function" && typeof I18N === "object"'), PATIENCE);
  });
  after(async () => {
    await launcher?.stop();
  });

  test('its script, words and style sheet load under the policy; nothing is styled from script', async () => {
    assert.equal(await js(launcher, 'return document.documentElement.lang'), await js(launcher, 'return LANG'));
    assert.equal(await js(launcher, 'return getComputedStyle(document.querySelector("footer.status")).backgroundColor'),
      'rgb(246, 246, 247)');
    assert.equal(await js(launcher, 'return getComputedStyle(document.body).fontSize'), '13px');
    assert.equal(await js(launcher, 'return document.querySelectorAll("[style]").length'), 0);
    assert.equal(await js(launcher, 'return document.getElementById("c-go").textContent'),
      await js(launcher, 'return t("login.connect")'));
  });

  test('its only scripts are the words and the one script, both deferred, the words first', async () => {
    assert.deepEqual(await js(launcher, 'return [...document.scripts].map((s) => [new URL(s.src).pathname, s.defer])'),
      [['/i18n.js', true], ['/app.js', true]]);
  });

  test('trusted keys: the guard holds Enter, Escape answers Cancel, arrows move the tabs', async () => {
    // The guard's timer is held until the test lets it go, so that a slow machine cannot outrun it.
    await js(launcher, `window.__guard = []; const plain = window.setTimeout; window.__plainTimeout = plain;
      window.setTimeout = (fn, ms, ...rest) => (ms === 800 ? (__guard.push(fn), 0) : plain(fn, ms, ...rest));`);
    await js(launcher, `window.__answer = undefined; dialog({ title: "Q", guard: true, body: el("input", { id: "q-in" }),
      actions: [{ label: "Cancel", kind: "quiet", value: "no" }, { label: "Trust", value: "yes" }] }).then((v) => { window.__answer = v; })`);
    await launcher.driver.wait(async () => js(launcher, 'return document.activeElement.id === "q-in"'), PATIENCE);
    await launcher.driver.actions({ async: true }).sendKeys(Key.ENTER).perform();
    assert.equal(await js(launcher, 'return window.__answer ?? null'), null);
    await launcher.driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
    await launcher.driver.wait(async () => (await js(launcher, 'return window.__answer ?? null')) === 'no', PATIENCE);
    // Once the guard is over, Enter in the field answers with the main action.
    await js(launcher, `window.__answer = undefined; dialog({ title: "Q", guard: true, body: el("input", { id: "q-in" }),
      actions: [{ label: "Cancel", kind: "quiet", value: "no" }, { label: "Trust", value: "yes" }] }).then((v) => { window.__answer = v; })`);
    await launcher.driver.wait(async () => js(launcher, 'return document.activeElement.id === "q-in"'), PATIENCE);
    await js(launcher, '__guard.splice(0).forEach((fn) => fn())');
    await launcher.driver.actions({ async: true }).sendKeys(Key.ENTER).perform();
    await launcher.driver.wait(async () => (await js(launcher, 'return window.__answer ?? null')) === 'yes', PATIENCE);
    await js(launcher, 'window.setTimeout = __plainTimeout');

    await launcher.driver.findElement({ id: 'tab-settings' }).click();
    await launcher.driver.actions({ async: true }).sendKeys(Key.ARROW_RIGHT).perform();
    assert.equal(await js(launcher, 'return document.activeElement.id'), 'tab-about');
    assert.equal(await js(launcher, 'return document.getElementById("panel-about").hidden'), false);
  });

  test('a chosen language is kept in the profile and the page reloads once into it', async () => {
    for (const [lang, connect] of [['id', 'Hubungkan'], ['en', 'Connect']]) {
      await js(launcher, 'window.__before = 1');
      await clickAway(launcher.driver.findElement({ css: `[data-lang="${lang}"]` }));
      await reloadedInto(launcher, lang);
      assert.equal(await js(launcher, 'return localStorage.getItem("lang")'), lang);
      assert.equal(await js(launcher, 'return document.getElementById("c-go").textContent'), connect);
    }
  });

  test('screenshots of the launcher in both languages at its size and at its minimum', async () => {
    for (const lang of ['en', 'id']) {
      await js(launcher, 'window.__before = 1; localStorage.setItem("lang", arguments[0]); setTimeout(() => location.reload(), 0)', lang);
      await reloadedInto(launcher, lang);
      for (const [width, height] of [[980, 680], [600, 480]]) {
        await size(launcher, width, height);
        await new Promise((r) => setTimeout(r, 200));
        assert.ok(await js(launcher, 'return document.documentElement.scrollWidth <= window.innerWidth'));
        await launcher.screenshot(`real-launcher-${lang}-${width}x${height}`);
      }
    }
  });
});
