// A tooltip goes when its button opens a dialog: the web engine settles its tooltip only when the pointer moves, so
// the dialog that comes up under a pointer at rest would keep the tooltip of the button it covers until the mouse
// moved. The pointer is the display's own, moved by xdotool; the tooltip is the toolkit's window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startLauncher, until } from './lib/launcher.mjs';
import { windowsTitled } from './lib/xwindows.mjs';

function onDisplay(display, program, ...args) {
  return execFileSync(program, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
}

// The toolkit's tooltip windows shown now (a window that goes while it is looked at is left out).
function shownTooltips(display) {
  return windowsTitled(display, 'pellora').filter((w) => {
    try {
      return w.mapped && /_NET_WM_WINDOW_TYPE_TOOLTIP/.test(onDisplay(display, 'xprop', '-id', w.id, '_NET_WM_WINDOW_TYPE'));
    } catch {
      return false;
    }
  });
}

describe('a button that opens a dialog', () => {
  let launcher;
  before(async () => { launcher = await startLauncher(); });
  after(async () => { await launcher?.stop(); });

  test('takes its tooltip away when the dialog comes up under the pointer, and has it again after', async () => {
    const { driver, display } = launcher;
    await driver.findElement(By.id('tab-managed')).click();
    const create = await until(async () => (await driver.findElements(By.css('#vault-bar button[title]')))[0],
      30000, "the vault bar's Create button");
    const [view] = windowsTitled(display, 'Kelvra Pellora');
    const restOn = async (button, nudge) => {
      const [x, y] = await driver.executeScript(`const r = arguments[0].getBoundingClientRect();
        return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]`, button);
      onDisplay(display, 'xdotool', 'mousemove', '--window', view.id, String(x + nudge), String(y));
      onDisplay(display, 'xdotool', 'mousemove', '--window', view.id, String(x), String(y));
    };
    await restOn(create, -3);
    await until(() => shownTooltips(display).length, 30000, "the Create button's tooltip");

    // Pressed through WebDriver, which the toolkit does not see: its own hiding of every tooltip at a press of the
    // mouse stays out of it, as for a tooltip that came back while the pointer rested and a dialog that came later.
    await create.click();
    await until(() => driver.executeScript('return !document.getElementById("scrim").hidden'), 30000, 'the dialog');
    // A wide margin: the fault kept the tooltip until the mouse moved, however long that was.
    await until(() => shownTooltips(display).length === 0, 30000, 'the tooltip going');
    assert.equal(await driver.executeScript('return document.getElementById("dialog-title").textContent'),
      'Create the portable vault');

    // The pointer over the button again once the dialog is gone: the tooltip shows as before.
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
    await until(() => driver.executeScript('return document.getElementById("scrim").hidden'), 30000, 'the dialog closing');
    const again = await until(async () => (await driver.findElements(By.css('#vault-bar button[title]')))[0],
      30000, "the vault bar's Create button");
    await restOn(again, 3);
    await until(() => shownTooltips(display).length, 30000, "the Create button's tooltip once more");
  });
});
