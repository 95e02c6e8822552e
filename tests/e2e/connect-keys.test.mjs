// The key questions of Connect in the launcher itself, against the simulated device on loopback: a saved
// device whose key changed (the device was reset), a device that presents the key of another saved device at
// the same address, and a device unlike every key known at its address. Each question shows the keys as the
// device presented them, and each answer does what it says: nothing is sent before the person decides, a
// forgotten key is asked about afresh, "It is another device" leaves the saved device's key as it was, and a
// password is only ever sent to the device it belongs to.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { makeInstall } from './lib/launcher.mjs';
import { connectLab } from './lib/setups.mjs';
import { devicePage, readJson, writeJson } from './lib/person.mjs';

const HOST = '127.0.0.62';
const PASSWORD = 'Pw-keys-62';
// A key this device never had: another customer's device that once answered at the same factory address.
const STRANGER = Array.from({ length: 32 }, (_, i) => (0xa0 + i).toString(16).toUpperCase()).join(':');
const STRANGER_CERT = Array.from({ length: 32 }, (_, i) => (0x40 + i).toString(16).toUpperCase()).join(':');

const entry = (id, name, user, store = 'none') => ({ id, name, address: HOST, user, store, group: '' });
const CORE = entry('c0de000000000001', 'core', 'admin');
const EDGE = entry('c0de000000000002', 'edge', 'admin');

const pin = (spki, cert) => ({ spki, cert, since: 1700000000 });

// A data folder holding these saved devices and pins, for a launcher to start on.
function install({ entries = [], pins = {}, addresses = {} }) {
  const folder = makeInstall();
  const data = path.join(folder, 'data');
  writeJson(data, 'addressbook.json', { entries, workspaces: [] });
  writeJson(data, 'pins-by-device.json', { v: 2, entries: pins, addresses });
  return folder;
}

describe('the key questions of Connect', () => {
  const lab = connectLab(HOST, PASSWORD);
  const { launchers, start } = lab;

  test('a changed key: Cancel sends nothing; "It is another device" trusts it beside the saved device', async () => {
    const before = { spki: lab.device.spki, cert: lab.device.cert };
    const person = await start(install({ entries: [CORE], pins: { [CORE.id]: { 443: pin(before.spki, before.cert) } } }));
    await lab.device.rotateKey();
    assert.notEqual(lab.device.spki, before.spki);

    await person.pickEntry(CORE.id);
    assert.deepEqual([await person.value('c-address'), await person.value('c-user'), await person.value('c-label')],
      [HOST, 'admin', 'core']);
    await person.type('c-pass', PASSWORD);
    await person.click('c-go');
    const question = await person.dialog();
    assert.equal(question.title, 'The device\'s certificate key CHANGED');
    assert.equal(question.danger, true);
    assert.equal(question.paragraphs[0],
      `core (${HOST}) presents a different key from the one pinned for it. Nothing has been sent - no password, no request.`);
    assert.deepEqual(question.pairs, {
      'Pinned key': [before.spki], 'Offered key': [lab.device.spki], 'Offered certificate': [lab.device.cert],
    });
    assert.deepEqual(question.buttons, ['Cancel', 'It is another device', 'Forget the old key']);
    await person.answer('Cancel');
    assert.deepEqual(await person.status(),
      { text: 'Not connected: the key changed and was not forgotten.', kind: 'warn', count: '' });
    assert.equal((await lab.device.stats()).sessions, 0);
    assert.deepEqual(readJson(launchers.data, 'pins-by-device.json').entries[CORE.id], { 443: pin(before.spki, before.cert) });

    await person.type('c-pass', PASSWORD);
    await person.click('c-go');
    await person.dialog();
    await person.answer('It is another device');
    const router = await person.routerWindow();
    assert.deepEqual((await person.inRouterWindow(router, devicePage)).whoami.body, { ok: true, user: 'admin' });
    // The saved device's name is not this device's: the window goes by the address.
    await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);
    assert.equal(await person.value('c-label'), '');
    // The saved device keeps its own key; the new one is known for the address alone, and the block no longer
    // stands for the saved device.
    const pins = readJson(launchers.data, 'pins-by-device.json');
    assert.deepEqual(pins.entries[CORE.id], { 443: pin(before.spki, before.cert) });
    assert.deepEqual(pins.addresses[`${HOST}:443`].map((p) => [p.spki, p.cert]), [[lab.device.spki, lab.device.cert]]);
    assert.equal(await person.js('return linked'), null);
    assert.equal(await person.js('return mGrid.selected()'), null);
  });

  test('a changed key forgotten: the first-contact question for the saved device follows, and trusting pins it there', async () => {
    const person = await start(launchers.folder);
    await person.pickEntry(CORE.id);
    await person.type('c-pass', PASSWORD);
    await person.click('c-go');
    assert.equal((await person.dialog()).title, 'The device\'s certificate key CHANGED');
    await person.answer('Forget the old key');
    // The next question is about the same device, now without a key of its own.
    await person.until('return document.getElementById("dialog-title")?.textContent === "First connection to core"');
    const question = await person.dialog();
    assert.equal(question.paragraphs[0],
      'core has no device key of its own yet. Trusting pins the key below to core: its kept password is then sent only to a device that presents this key.');
    assert.deepEqual(question.pairs['Key SHA-256'], [lab.device.spki]);
    await person.answer('Trust and connect');
    await person.routerWindow();
    await person.statusBecomes('Opened core on port 443, the WebUI\'s HTTPS. Signed in.');
    const pins = readJson(launchers.data, 'pins-by-device.json');
    assert.deepEqual(Object.keys(pins.entries[CORE.id]), ['443']);
    assert.equal(pins.entries[CORE.id][443].spki, lab.device.spki);
    assert.equal(pins.entries[CORE.id][443].cert, lab.device.cert);
    assert.equal(await person.js('return linked && linked.id'), CORE.id);
  });

  test('in Indonesian: the key of another saved device; connecting goes on as that device, with its kept password', async () => {
    const folder = install({
      entries: [CORE, EDGE],
      pins: { [CORE.id]: { 443: pin(STRANGER, STRANGER_CERT) }, [EDGE.id]: { 443: pin(lab.device.spki, lab.device.cert) } },
    });
    let person = await start(folder, 'id');
    // edge's password goes into the credential store the way Save puts it there.
    const kept = await launchers.current.invoke('book_save', { req: { entry: { ...EDGE, store: 'credman' }, password: PASSWORD, bind: null } });
    assert.equal(kept.ok, true, JSON.stringify(kept));
    person = await start(launchers.folder, 'id');
    const sessionsBefore = (await lab.device.stats()).sessions;

    await person.pickEntry(CORE.id);
    // A password typed for core is never sent to another device.
    await person.type('c-pass', 'core-only-password');
    await person.click('c-go');
    const question = await person.dialog();
    assert.equal(question.title, 'Ini edge, bukan core');
    assert.deepEqual(question.paragraphs, [
      `Perangkat yang menjawab di ${HOST} menunjukkan kunci yang tersemat untuk edge, perangkat tersimpan lain di alamat ini. Tidak ada yang dikirim: pengguna dan kata sandi core yang diingat hanya dikirim ke perangkat core sendiri.`,
    ]);
    assert.deepEqual(question.buttons, ['Batal', 'Hubungkan ke edge']);
    await person.answer('Hubungkan ke edge');
    const router = await person.routerWindow();
    assert.deepEqual((await person.inRouterWindow(router, devicePage)).whoami.body, { ok: true, user: 'admin' });
    await person.statusBecomes('edge dibuka di port 443, HTTPS WebUI. Masuk dengan kata sandi yang diingat.');
    assert.equal((await lab.device.stats()).sessions, sessionsBefore + 1);
    assert.equal(await person.js('return linked && linked.id'), EDGE.id);
    assert.equal(await person.value('c-label'), 'edge');
  });

  test('a device unlike every key known at its address: keeping both trusts it beside the known one', async () => {
    const person = await start(install({ addresses: { [`${HOST}:443`]: [pin(STRANGER, STRANGER_CERT)] } }));
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('c-go');
    const question = await person.dialog();
    assert.equal(question.title, `A different device from last time at ${HOST}`);
    assert.deepEqual(question.pairs, {
      'Known here': [STRANGER], 'Offered key': [lab.device.spki], 'Offered certificate': [lab.device.cert],
    });
    assert.deepEqual(question.buttons, ['Cancel', 'Keep both and connect']);
    await person.answer('Keep both and connect');
    await person.routerWindow();
    await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);
    assert.deepEqual(readJson(launchers.data, 'pins-by-device.json').addresses[`${HOST}:443`].map((p) => p.spki),
      [STRANGER, lab.device.spki]);
  });
  // Once the person has said the device answering is not a saved one, Save offers no saved entry to update: "A
  // new device" is chosen at first, the saved device can still be picked, and saving leaves it as it was.
  const saveAfter = [
    // [the question's answer, whether Connect starts from the saved entry, the question's title, where Save kept
    //  the password (the saved entry picked first set Keep to its own: none)]
    ['It is another device', true, 'The device\'s certificate key CHANGED', 'no password kept'],
    ['Keep both and connect', false, `A different device from last time at ${HOST}`, 'password kept in Credential Manager'],
  ];
  for (const [answer, picked, title, kept] of saveAfter) {
    test(`after "${answer}", Save chooses "A new device" at first`, async () => {
      const person = await start(install({ entries: [CORE], pins: { [CORE.id]: { 443: pin(STRANGER, STRANGER_CERT) } } }));
      if (picked) await person.pickEntry(CORE.id);
      else await person.fill({ 'c-address': HOST, 'c-user': 'admin' });
      await person.type('c-pass', PASSWORD);
      await person.click('c-go');
      assert.equal((await person.dialog()).title, title);
      await person.answer(answer);
      await person.routerWindow();
      await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);

      await person.fill({ 'c-label': 'beside', 'c-pass': PASSWORD });
      await person.click('c-addset');
      assert.equal((await person.dialog()).title, `Save ${HOST}`);
      assert.deepEqual(await person.js('return [...document.querySelectorAll("#dialog select option")].map((o) => [o.textContent, o.selected])'),
        [['core (user admin): update it', false], ['A new device: a new entry', true]]);
      await person.answer('Save');
      await person.statusBecomes(`Added beside in Managed (${kept}).`);
      const entries = readJson(launchers.data, 'addressbook.json').entries;
      assert.deepEqual(entries[0], CORE);
      assert.equal(entries.length, 2);
      const pins = readJson(launchers.data, 'pins-by-device.json').entries;
      assert.deepEqual(pins[CORE.id], { 443: pin(STRANGER, STRANGER_CERT) });
      assert.equal(pins[entries[1].id][443].spki, lab.device.spki);
    });
  }
});
