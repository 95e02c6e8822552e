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
    // The vault bar is drawn again when the vault's state comes in: the button is looked up where it is each time.
    const CREATE = '#vault-bar button[title]';
    await until(() => driver.executeScript(`return document.querySelector('${CREATE}') !== null`), 30000,
      "the vault bar's Create button");
    const [view] = windowsTitled(display, 'Kelvra Pellora');
    const restOn = async (nudge) => {
      const [x, y] = await driver.executeScript(`const r = document.querySelector('${CREATE}').getBoundingClientRect();
        return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]`);
      onDisplay(display, 'xdotool', 'mousemove', '--window', view.id, String(x + nudge), String(y));
      onDisplay(display, 'xdotool', 'mousemove', '--window', view.id, String(x), String(y));
    };
    // The pointer rests on the button, and again every few seconds while no tooltip shows: on a busy machine the
    // vault bar can be drawn again under the resting pointer (the vault's state coming in late), and the engine
    // settles a tooltip only when the pointer moves.
    const tooltipUnderRestingPointer = (nudge, what) => {
      let rested = 0;
      return until(async () => {
        if (Date.now() - rested > 3000) {
          await restOn(nudge);
          rested = Date.now();
        }
        return shownTooltips(display).length;
      }, 30000, what);
    };
    await tooltipUnderRestingPointer(-3, "the Create button's tooltip");

    // Pressed through WebDriver, which the toolkit does not see: its own hiding of every tooltip at a press of the
    // mouse stays out of it, as for a tooltip that came back while the pointer rested and a dialog that came later.
    await until(async () => {
      try {
        await driver.findElement(By.css(CREATE)).click();
        return true;
      } catch (error) {
        if (error.name === 'StaleElementReferenceError') return false;  // drawn again between the look and the click
        throw error;
      }
    }, 30000, 'the press of Create');
    await until(() => driver.executeScript('return !document.getElementById("scrim").hidden'), 30000, 'the dialog');
    // A wide margin: the fault kept the tooltip until the mouse moved, however long that was.
    await until(() => shownTooltips(display).length === 0, 30000, 'the tooltip going');
    assert.equal(await driver.executeScript('return document.getElementById("dialog-title").textContent'),
      'Create the portable vault');

    // The pointer over the button again once the dialog is gone: the tooltip shows as before.
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
    await until(() => driver.executeScript('return document.getElementById("scrim").hidden'), 30000, 'the dialog closing');
    await tooltipUnderRestingPointer(3, "the Create button's tooltip once more");
  });
});
