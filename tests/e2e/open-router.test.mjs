// open_router through the page's bridge against the simulated device on loopback: a refused password opens no
// window; a signed-in session answers its record and its router window shows the device's start page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { removeFolder, titleOf } from './lib/launcher.mjs';
import { startPinnedLauncher } from './lib/setups.mjs';
import { filesHolding } from './lib/person.mjs';

describe('open_router', () => {
  let device;
  let launcher;
  before(async () => {
    ({ device, launcher } = await startPinnedLauncher());
  });
  after(async () => {
    await device?.stop();
    if (!launcher) return;
    // The router window's one-time entry address never reaches a file of the data folder.
    await launcher.stop({ keep: true });
    const holding = filesHolding(launcher.data, '/__app/enter');
    removeFolder(launcher.folder);
    assert.deepEqual(holding, []);
  });

  const req = (more) => ({ req: { address: '127.0.0.1', port: device.port, ...more } });

  test('a refused password opens no window', async () => {
    const answer = await launcher.invoke('open_router', req({ user: 'admin', password: 'wrong' }));
    assert.equal(answer.ok, false);
    assert.equal(answer.error, 'The password was refused (wrong user name or password).');
    assert.equal((await launcher.driver.getAllWindowHandles()).length, 1);
  });

  test('a signed-in session opens its router window on the device start page', async () => {
    const { driver } = launcher;
    const answer = await launcher.invoke('open_router', req({ user: 'admin', password: 'admin', label: 'Lab' }));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.deepEqual(answer.value, {
      id: 'router-1', label: 'Lab', address: '127.0.0.1', port: device.port, port_note: '',
      authority: `127.0.0.1:${device.port}`, signin: 'saved', signin_error: '', entry_id: null,
      status: { up: true, down_for_secs: null, last_error: null, pin_mismatch: false, signed_in: true,
                auto_logins: 0, ended: null },
    });

    const launcherHandle = await driver.getWindowHandle();
    // A busy machine can take many seconds to open a window and its web process.
    await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, 30000);
    const routerHandle = (await driver.getAllWindowHandles()).find((h) => h !== launcherHandle);
    await driver.switchTo().window(routerHandle);
    await driver.wait(async () => (await titleOf(driver)) === 'Kelvra OS', 30000);
    assert.match(await driver.getCurrentUrl(), /^http:\/\/127\.0\.0\.1:\d+\/$/);
    const whoami = await driver.executeAsyncScript(`const done = arguments[0];
      fetch('/api/whoami').then(async (r) => done({ status: r.status, body: await r.json() }),
                                (e) => done({ error: String(e) }));`);
    assert.deepEqual(whoami, { status: 200, body: { ok: true, user: 'admin' } });
    await driver.switchTo().window(launcherHandle);

    // The port is remembered for the host.
    const settings = JSON.parse(fs.readFileSync(path.join(launcher.folder, 'data', 'settings.json'), 'utf8'));
    assert.deepEqual(settings.last_ports, { '127.0.0.1': device.port });
  });
});
