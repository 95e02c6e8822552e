// Connect by MAC follows what the device vouches for now, not what an earlier scan heard. A device picked in
// Neighbours is trusted by MAC and opened; its row says "pinned" at once. Then the device changes (a new HTTPS key
// that its device key vouches for, a reset that brings a new device key and a new HTTPS key, or nothing), and the
// person either presses Connect by MAC again or goes on in the router window, whose next request meets the
// device as it is now. The launcher heard the device only in its scan at start: every check after the change
// runs against that earlier sighting first. A fresh vouch opens; a new device key is asked about as CHANGED;
// nothing is ever refused as "something else may be answering for it".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startDevice } from './lib/devsim.mjs';
import { deviceKey, holdNamespace, pairWith, unpair } from './lib/link-pair.mjs';
import { startLauncher } from './lib/launcher.mjs';
import { Person, devicePage } from './lib/person.mjs';

const NEAR = 'vouch-near';
const FAR = 'vouch-far';
const MAC = '02:4B:56:00:AD:60';
const SERIAL = 'KV24VOUCH60';
const PASSWORD = 'Pw-vouched-60';
const OPENED = 'Opened vouch-lab on port 17845, the app service. Signed in.';
const SOMETHING_ELSE = 'The HTTPS key at this link-local address is not the one the device vouches for';

// How the device changed after it was trusted, as devsim's commands make it.
const changes = {
  'HTTPS key rotated': ['rotate-key'],
  // A reset device: a new device key, and a new HTTPS key signed with it.
  'device key changed': ['device-key new', 'rotate-key'],
  nothing: [],
};

// What the person meets: the router window signed in, the question about a changed device key, or (the window's
// request after the change) the window going on as it was.
const rows = [
  { change: 'HTTPS key rotated', where: 'Connect by MAC pressed', ends: 'opened' },
  { change: 'HTTPS key rotated', where: 'the router window\'s request', ends: 'settled, then opened' },
  { change: 'device key changed', where: 'Connect by MAC pressed', ends: 'CHANGED question' },
  { change: 'device key changed', where: 'the router window\'s request', ends: 'CHANGED question' },
  { change: 'nothing', where: 'Connect by MAC pressed', ends: 'opened' },
  { change: 'nothing', where: 'the router window\'s request', ends: 'window goes on' },
];

describe('Connect by MAC after the device changed its key', () => {
  let holder;
  const key = deviceKey();

  before(async () => {
    holder = await holdNamespace();
    pairWith(holder, NEAR, FAR, '169.254.60');
  });
  after(() => {
    holder?.kill();
    unpair(NEAR);
  });

  // The device's key badge on its Neighbours row, as the person reads it.
  const rowBadge = (person) => person.js(`const row = document.querySelector("#n-table tbody tr[data-key]");
    return row ? [...row.querySelectorAll(".badge")].map((b) => b.textContent).join(" ") : null;`);

  // Picks the device's row, types the user and password, and presses Connect by MAC.
  async function connectByMac(launcher, person) {
    await person.click('tab-neighbours');
    await person.until('return document.querySelectorAll("#n-table tbody tr[data-key]").length === 1');
    await launcher.driver.findElement(By.css('#n-table tbody tr[data-key] td.strong')).click();
    await person.fill({ 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('n-mac');
  }

  async function signedIn(person) {
    const router = await person.routerWindow();
    const page = await person.inRouterWindow(router, devicePage);
    assert.deepEqual(page.whoami, { status: 200, body: { ok: true, user: 'admin' } });
    await person.statusBecomes(OPENED);
    return router;
  }

  async function changedQuestion(person) {
    const question = await person.dialog();
    assert.equal(question.title, 'This device\'s key has changed');
    assert.equal(question.paragraphs[0], `The device answering as ${SERIAL} presents a different device key from the `
      + 'one this app pinned. Nothing will be sent to it.');
    assert.deepEqual(question.buttons, ['Cancel', 'Forget the old key']);
  }

  for (const row of rows) {
    test(`${row.change}, ${row.where}: ${row.ends}`, async () => {
      const device = await startDevice(['--listen', '169.254.60.2:17845', '--listen', `[fe80::2%${FAR}]:17845`,
        '--password', PASSWORD, '--discovery', '--hostname', 'vouch-lab', '--serial', SERIAL, '--mac', MAC,
        '--iface', 'br-lan', '--device-key', key.seed], { via: ['nsenter', '-t', String(holder.pid), '-n'] });
      let launcher;
      try {
        launcher = await startLauncher();
        const person = await new Person(launcher).ready();
        // Every sentence the status line shows from now on.
        await person.js(`const flash = document.getElementById("flash");
          window.__said = [];
          new MutationObserver(() => window.__said.push(flash.textContent))
            .observe(flash, { childList: true, characterData: true, subtree: true });`);

        await connectByMac(launcher, person);
        assert.equal((await person.dialog()).title, 'First connection by MAC to vouch-lab');
        await person.answer('Trust and connect');
        const router = await signedIn(person);
        // The trust shows on the device's row at once, without a Refresh.
        assert.equal(await rowBadge(person), 'pinned');

        if (row.where === 'Connect by MAC pressed') await person.signOutIn(router);
        const spki = device.spki;
        for (const command of changes[row.change]) await device.command(command);
        if (row.change === 'HTTPS key rotated') assert.notEqual(device.spki, spki);
        // Connections the proxy keeps still hold the old key: they are dropped, as a restarted device drops them.
        assert.equal(await device.command('down'), 'ok');
        assert.equal(await device.command('up'), 'ok');

        if (row.where === 'Connect by MAC pressed') {
          await connectByMac(launcher, person);
        } else {
          await person.inRouterWindow(router, (driver) => driver.executeScript("fetch('/api/whoami')"));
        }

        if (row.ends === 'opened') {
          await signedIn(person);
        } else if (row.ends === 'CHANGED question') {
          await changedQuestion(person);
          await person.answer('Cancel');
          assert.equal(await person.windowCount(), 1, 'no router window is open');
        } else if (row.ends === 'settled, then opened') {
          // The window's session ends on the new key; the device vouches for it, so the review asks nothing.
          await person.statusBecomes('The key is settled: press Connect to sign in again.');
          assert.equal(await person.dialogOpen(), false);
          assert.equal(await person.windowCount(), 1);
          await person.fill({ 'c-pass': PASSWORD });
          await person.click('c-go');
          await signedIn(person);
        } else {
          const page = await person.inRouterWindow(router, devicePage);
          assert.deepEqual(page.whoami, { status: 200, body: { ok: true, user: 'admin' } });
          assert.equal(await person.windowCount(), 2, 'the router window is still open');
        }

        const said = await person.js('return window.__said');
        assert.deepEqual(said.filter((text) => text.startsWith(SOMETHING_ELSE)), [], said.join('\n'));
        assert.equal(await rowBadge(person), row.ends === 'CHANGED question' ? 'CHANGED' : 'pinned');
      } finally {
        await launcher?.stop();
        await device.stop();
      }
    });
  }
});
