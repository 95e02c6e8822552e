// Connect by MAC in the launcher itself: the simulated device lives in a network namespace of its own, joined
// to the launcher's by an adapter pair, and is heard only over IPv6 through the launcher's end. A person types
// its MAC and presses Connect; on first contact the device's serial, device key and the HTTPS key it vouches
// for are shown, marked not verified; once trusted, its key is written to known_units and the router window
// opens signed in through the device's link-local address. A device that later announces another device key
// is refused until its old key is forgotten. A device heard in Neighbours, picked there, is connected by its
// Connect by MAC button or by Enter on its row with the user and password typed after the pick.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDevice } from './lib/devsim.mjs';
import { deviceKey, holdNamespace, pairWith, unpair } from './lib/link-pair.mjs';
import { startLauncher } from './lib/launcher.mjs';
import { By } from 'selenium-webdriver';
import { Key, Person, devicePage, filesHolding } from './lib/person.mjs';

const NEAR = 'macroad-near';
const FAR = 'macroad-far';
const SERIAL = 'KV24MACROAD1';
const MAC = '02:4B:56:00:AD:01';
const PASSWORD = 'Pw-by-mac-1';

describe('connect by MAC', () => {
  let holder;
  let device;
  let launcher;
  let person;
  let nearIndex;
  const key = deviceKey();

  before(async () => {
    holder = await holdNamespace();
    nearIndex = pairWith(holder, NEAR, FAR);
    device = await startDevice(['--listen', `[fe80::2%${FAR}]:17845`, '--password', PASSWORD, '--discovery',
      '--only-ipv6', '--hostname', 'mac-lab', '--serial', SERIAL, '--mac', MAC, '--iface', 'br-lan',
      '--device-key', key.seed], { via: ['nsenter', '-t', String(holder.pid), '-n'] });
  });
  after(async () => {
    await launcher?.stop();
    await device?.stop();
    holder?.kill();
    unpair(NEAR);
  });

  const url = () => `https://[fe80::2%${nearIndex}]:17845`;

  test('a first contact is shown, trusted and opened signed in at the link-local address', async () => {
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
    await person.fill({ 'c-address': MAC, 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('c-go');

    const question = await person.dialog();
    assert.equal(question.title, 'First connection by MAC to mac-lab');
    assert.deepEqual(question.pairs, {
      Serial: [SERIAL],
      MAC: ['02:4b:56:00:ad:01 on br-lan'],
      'Device key': [`${key.pubkey} not verified: first contact`],
      'HTTPS key SHA-256': [device.spki],
      Signature: ['consistent: the key in its reply signs this HTTPS key - which does not say whose it is'],
      Adapter: [NEAR],
      'Dialled at': [url()],
    });
    assert.deepEqual(question.buttons, ['Cancel', 'Trust and connect']);
    // Only the handshake of the key check has reached the device.
    assert.equal((await device.stats()).requests, 0);
    assert.equal(fs.existsSync(path.join(launcher.data, 'known_units')), false);

    await person.answer('Trust and connect');
    const router = await person.routerWindow();
    const page = await person.inRouterWindow(router, devicePage);
    assert.deepEqual(page.whoami, { status: 200, body: { ok: true, user: 'admin' } });
    await person.until('return document.visibilityState === "hidden"');
    assert.deepEqual(await person.status(), {
      text: 'Opened mac-lab on port 17845, the app service. Signed in.', kind: 'ok', count: '',
    });

    assert.equal(fs.readFileSync(path.join(launcher.data, 'known_units'), 'utf8'), `${SERIAL} ${key.pubkey}\n`);
    const log = JSON.parse(await device.command('log'));
    assert.deepEqual([log[0].method, log[0].target], ['POST', '/api/login']);
    // Nothing of the MAC road is remembered in the settings; the password went nowhere but the device.
    const settings = path.join(launcher.data, 'settings.json');
    if (fs.existsSync(settings)) assert.deepEqual(JSON.parse(fs.readFileSync(settings, 'utf8')).last_ports ?? {}, {});
    assert.deepEqual(filesHolding(launcher.data, PASSWORD), []);
  });

  test('another device key for the serial is refused until the old one is forgotten', async () => {
    await launcher.stop({ keep: true });
    await device.command('device-key new');
    launcher = await startLauncher({ folder: launcher.folder });
    person = await new Person(launcher).ready();
    const requestsBefore = (await device.stats()).requests;
    await person.fill({ 'c-address': MAC.toLowerCase().replaceAll(':', '-'), 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('c-go');

    const question = await person.dialog();
    assert.equal(question.title, 'This device\'s key has changed');
    assert.equal(question.danger, true);
    assert.equal(question.paragraphs[0], `The device answering as ${SERIAL} presents a different device key from the `
      + 'one this app pinned. Nothing will be sent to it.');
    assert.match(question.paragraphs[2], /^offered: [A-Za-z0-9+/]{43}=$/);
    assert.notEqual(question.paragraphs[2], `offered: ${key.pubkey}`);
    assert.deepEqual(question.buttons, ['Cancel', 'Forget the old key']);
    await person.answer('Cancel');
    assert.deepEqual(await person.status(), {
      text: 'Not connected: the key changed and was not forgotten.', kind: 'warn', count: '',
    });
    assert.equal(fs.readFileSync(path.join(launcher.data, 'known_units'), 'utf8'), `${SERIAL} ${key.pubkey}\n`);
    assert.equal((await device.stats()).requests, requestsBefore);

    // Forgetting it makes the device a first contact again.
    await person.fill({ 'c-pass': PASSWORD });
    await person.click('c-go');
    await person.dialog();
    await person.answer('Forget the old key');
    const first = await person.dialog();
    assert.equal(first.title, 'First connection by MAC to mac-lab');
    await person.answer('Cancel');
    assert.equal(fs.readFileSync(path.join(launcher.data, 'known_units'), 'utf8'), '');
    assert.equal((await device.stats()).requests, requestsBefore);
  });
});

describe('a heard device connected from its Neighbours row', () => {
  const ROW_NEAR = 'rowroad-near';
  const ROW_FAR = 'rowroad-far';
  const ROW_MAC = '02:4B:56:00:AD:02';
  let holder;
  let device;
  let launcher;
  let person;
  let nearIndex;

  before(async () => {
    holder = await holdNamespace();
    nearIndex = pairWith(holder, ROW_NEAR, ROW_FAR, '169.254.3');
    device = await startDevice(['--listen', '169.254.3.2:17845', '--listen', `[fe80::2%${ROW_FAR}]:17845`,
      '--password', PASSWORD, '--discovery', '--hostname', 'row-lab', '--serial', 'KV24ROWROAD1', '--mac', ROW_MAC,
      '--iface', 'br-lan'], { via: ['nsenter', '-t', String(holder.pid), '-n'] });
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
    await person.click('tab-neighbours');
    await person.until('return document.querySelectorAll("#n-table tbody tr[data-key]").length === 1');
  });
  after(async () => {
    await launcher?.stop();
    await device?.stop();
    holder?.kill();
    unpair(ROW_NEAR);
  });

  // The roads that connect the selected row at once, each with the first-contact question it leads to.
  const roads = [
    {
      name: 'Connect by MAC',
      press: () => person.click('n-mac'),
      title: 'First connection by MAC to row-lab',
      dialled: () => [`https://[fe80::2%${nearIndex}]:17845`],
    },
    {
      name: 'Enter on the selected row',
      press: async () => {
        // The row takes the focus as a Tab would give it; the key itself is the person's.
        await person.js('document.querySelector("#n-table tbody tr.sel").focus()');
        await person.keys(Key.ENTER);
      },
      title: 'First connection to 169.254.3.2:17845',
      dialled: () => undefined,
    },
  ];

  for (const road of roads) {
    test(`${road.name} connects with the user and password typed after the row was picked`, async () => {
      // Picking the row fills the sign-in block from it and empties the password, as every selection does.
      await person.fill({ 'c-user': 'admin', 'c-pass': 'typed before the pick' });
      await launcher.driver.findElement(By.css('#n-table tbody tr[data-key] td.strong')).click();
      assert.equal(await person.value('c-address'), '169.254.3.2');
      assert.equal(await person.value('c-pass'), '');
      assert.equal(await person.disabled('n-mac'), false);

      await person.fill({ 'c-user': 'admin', 'c-pass': PASSWORD });
      await road.press();
      const question = await person.dialog();
      assert.equal(question.title, road.title);
      assert.deepEqual(question.pairs['Dialled at'], road.dialled());
      await person.answer('Cancel');
      await person.until('return document.getElementById("scrim").hidden');
      // Nothing but the key check reached the device, and nothing was trusted.
      assert.equal((await device.stats()).requests, 0);
      assert.equal(fs.existsSync(path.join(launcher.data, 'known_units')), false);
    });
  }
});
