// The launcher window: its size, its least size, what it shows.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { startLauncher } from './lib/launcher.mjs';

describe('launcher window', () => {
  let launcher;
  before(async () => { launcher = await startLauncher(); });
  after(async () => { await launcher?.stop(); });

  test('opens at 980 x 680 on the embedded page', async () => {
    const { driver } = launcher;
    assert.equal(await driver.getCurrentUrl(), 'pellora://localhost/index.html');
    // The X window itself: titled with the product name, no larger than its page.
    const tree = execFileSync('xwininfo', ['-root', '-tree'], {
      encoding: 'utf8', env: { ...process.env, DISPLAY: launcher.display },
    });
    assert.match(tree, /"Kelvra Pellora": \("pellora" "Pellora"\)\s+980x680\+/);
    const inner = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    assert.deepEqual(inner, [980, 680]);
    await launcher.screenshot('launcher');
  });

  test('cannot be made smaller than 600 x 480', async () => {
    const { driver } = launcher;
    await driver.manage().window().setRect({ width: 300, height: 200 });
    const inner = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    assert.deepEqual(inner, [600, 480]);
    await driver.manage().window().setRect({ width: 980, height: 680 });
  });
});
