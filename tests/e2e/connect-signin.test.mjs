// The sign-in block in the launcher itself, against the simulated device on loopback: the device's sign-in
// throttle held and counted down, a refused password asked for again, a saved device linked by picking it and
// unlinked by typing over it (its kept password then goes nowhere else), and Save with its questions: which
// saved device this is, where the password is kept, and the key of the device just opened bound to the entry
// it saves, so that the next Connect asks nothing and types nothing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { makeInstall } from './lib/launcher.mjs';
import { connectLab } from './lib/setups.mjs';
import { Key, devicePage, filesHolding, readJson } from './lib/person.mjs';

const HOST = '127.0.0.63';
const PASSWORD = 'Pw-signin-63';

const CORE = { id: 'c0de000000000063', name: 'core', address: HOST, user: 'admin', store: 'none', group: 'lab' };

describe('the sign-in block', () => {
  const lab = connectLab(HOST, PASSWORD);
  const { launchers, start, install } = lab;

  const logins = async () => JSON.parse(await lab.device.command('log')).filter((r) => r.target === '/api/login').length;

  test('the device\'s sign-in throttle: the wait is said and counted down, and Connect stays off until it is over', async () => {
    const person = await start(install());
    await lab.device.command('throttle 3');
    try {
      await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
      await person.click('c-go');
      await person.statusBecomes('Too many tries: wait 3 s and try again.');
      const counting = await person.status();
      assert.equal(counting.kind, 'warn');
      assert.match(counting.count, /^\([123] s left\)$/);
      assert.equal(await person.disabled('c-go'), true);
      assert.equal(await person.disabled('c-addset'), false);
      const tries = await logins();
      // Enter meanwhile does nothing: another try would only lengthen the wait.
      await person.type('c-pass', PASSWORD);
      await person.keys(Key.ENTER);
      const over = await person.statusBecomes('You can sign in again.');
      assert.deepEqual(over, { text: 'You can sign in again.', kind: 'info', count: '' });
      assert.equal(await logins(), tries);
      assert.equal(await person.disabled('c-go'), false);
      assert.equal(await person.focused(), 'c-pass');
    } finally {
      await lab.device.command('unthrottle');
    }
    await person.keys(Key.ENTER);
    await person.routerWindow();
    await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);
  });

  test('in Indonesian: a refused password empties Password and asks for it again; the other fields stay', async () => {
    const person = await start(install(), 'id');
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': 'not the password', 'c-label': 'lab' });
    await person.click('c-go');
    const said = await person.statusBecomes('Kata sandi ditolak (wrong user name or password). Ketik ulang.');
    assert.equal(said.kind, 'bad');
    assert.equal(await person.value('c-pass'), '');
    assert.equal(await person.focused(), 'c-pass');
    assert.deepEqual([await person.value('c-address'), await person.value('c-user'), await person.value('c-label')],
      [HOST, 'admin', 'lab']);
    assert.equal(await person.windowCount(), 1);
    assert.equal(await person.launcherVisible(), true);
    assert.equal(await person.disabled('c-go'), false);
  });

  test('a saved device linked by picking it, unlinked by typing over it; its kept password goes only to it', async () => {
    let person = await start(install([CORE]));
    const kept = await launchers.current.invoke('book_save', { req: { entry: { ...CORE, store: 'credman' }, password: PASSWORD, bind: null } });
    assert.equal(kept.ok, true, JSON.stringify(kept));
    person = await start(launchers.folder);

    await person.pickEntry(CORE.id);
    assert.deepEqual(await person.js(`return ["c-address", "c-user", "c-label", "c-group", "c-pass"]
      .map((id) => document.getElementById(id).value)`), [HOST, 'admin', 'core', 'lab', '']);
    assert.equal(await person.placeholder('c-pass'), 'kept in Credential Manager');
    assert.equal(await person.js('return document.getElementById("c-keep").checked && document.getElementById("c-store").value'), 'credman');

    // One more letter in User: the block no longer stands for the saved device; typing it back does not link it.
    await person.driver.findElement(By.id('c-user')).sendKeys('2');
    assert.equal(await person.placeholder('c-pass'), '');
    assert.equal(await person.js('return mGrid.selected()'), null);
    await person.driver.findElement(By.id('c-user')).sendKeys(Key.BACK_SPACE);
    assert.equal(await person.js('return linked'), null);

    // Another user with no password typed: the device's key names the saved device, whose user differs, so
    // its kept password is not sent.
    const tries = await logins();
    await person.type('c-user', 'ops');
    await person.click('c-go');
    const said = await person.statusBecomes(`No saved device at ${HOST} has this device's key, so no kept password is sent: type its password.`);
    assert.equal(said.kind, 'warn');
    assert.equal(await person.focused(), 'c-pass');
    assert.equal(await logins(), tries);

    // Picked again, Connect needs nothing typed: the native side fetches the kept password.
    await person.pickEntry(CORE.id);
    await person.click('c-go');
    const router = await person.routerWindow();
    assert.deepEqual((await person.inRouterWindow(router, devicePage)).whoami.body, { ok: true, user: 'admin' });
    await person.statusBecomes('Opened core on port 443, the WebUI\'s HTTPS. Signed in with the saved password.');
    await person.until('return document.visibilityState === "hidden"');
  });

  test('Save: which saved device this is, asked with the typed user\'s entry chosen, and where the password went', async () => {
    const person = await start(install([CORE]));
    // Typed by hand over a saved device's address with another user: Save asks which device this is.
    await person.fill({ 'c-address': HOST, 'c-user': 'ops', 'c-label': 'edge', 'c-pass': PASSWORD });
    await person.click('c-addset');
    const which = await person.dialog();
    assert.equal(which.title, `Save ${HOST}`);
    assert.deepEqual(which.paragraphs,
      [`1 saved devices already use ${HOST}. Is this one of them, or a new device at the same address?`]);
    assert.deepEqual(await person.js('return [...document.querySelectorAll("#dialog select option")].map((o) => [o.textContent, o.selected])'),
      [['core (user admin): update it', false], ['A new device: a new entry', true]]);
    // Save stays off while its question is open.
    assert.equal(await person.disabled('c-addset'), true);
    await person.answer('Save');
    await person.statusBecomes('Added edge in Managed (password kept in Credential Manager).');
    const saved = readJson(launchers.data, 'addressbook.json').entries.find((e) => e.name === 'edge');
    assert.deepEqual({ ...saved, id: '' }, { id: '', name: 'edge', address: HOST, user: 'ops', store: 'credman', group: '' });
    assert.equal(await person.js('return linked && linked.id'), saved.id);
    assert.equal(await person.js('return mGrid.selected() && mGrid.selected().id'), saved.id);
    assert.equal(await person.value('c-pass'), '');
    assert.equal(await person.placeholder('c-pass'), 'kept in Credential Manager');
    assert.equal(await person.disabled('c-addset'), false);
    assert.deepEqual(filesHolding(launchers.data, PASSWORD), []);

    // Typed user admin: core is chosen; with no password typed and none kept for it, none is kept.
    await person.fill({ 'c-user': 'admin', 'c-label': '' });
    await person.click('c-addset');
    await person.dialog();
    assert.deepEqual(await person.js('return [...document.querySelectorAll("#dialog select option")].map((o) => o.selected)'),
      [true, false, false]);
    await person.answer('Save');
    await person.statusBecomes(`Updated ${HOST} in Managed (no password kept). No password was typed, so none is kept.`);
    assert.equal(readJson(launchers.data, 'addressbook.json').entries.find((e) => e.id === CORE.id).store, 'none');

    // Cancelled, the question saves nothing.
    await person.type('c-user', 'nobody');
    await person.click('c-addset');
    await person.dialog();
    await person.answer('Cancel');
    assert.deepEqual(await person.status(), { text: 'Not saved.', kind: '', count: '' });
    assert.equal(readJson(launchers.data, 'addressbook.json').entries.length, 2);
  });

  test('Save after a session binds the key just trusted to the new entry: the next Connect types nothing', async () => {
    const folder = makeInstall();
    let person = await start(folder);
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('c-go');
    await person.dialog();
    await person.answer('Trust and connect');
    const router = await person.routerWindow();
    await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);

    // Signing out in the router window brings the launcher back, filled with the device it showed.
    await person.signOutIn(router);
    assert.equal((await person.statusBecomes('Session ended: you signed out.')).kind, 'info');
    assert.deepEqual([await person.value('c-address'), await person.value('c-user'), await person.value('c-pass')],
      [HOST, 'admin', '']);

    // The device is saved with its password, and knows its own key from now on.
    await person.fill({ 'c-label': 'bound', 'c-pass': PASSWORD });
    await person.click('c-addset');
    await person.statusBecomes('Added bound in Managed (password kept in Credential Manager).');
    const saved = readJson(launchers.data, 'addressbook.json').entries.find((e) => e.name === 'bound');
    assert.equal(readJson(launchers.data, 'pins-by-device.json').entries[saved.id][443].spki, lab.device.spki);

    person = await start(folder);
    await person.pickEntry(saved.id);
    await person.click('c-go');
    await person.routerWindow();
    assert.equal(await person.dialogOpen(), false);
    await person.statusBecomes('Opened bound on port 443, the WebUI\'s HTTPS. Signed in with the saved password.');
  });
});
