// The key the person accepted is the key Save binds, in the launcher itself against the simulated device on
// loopback: a key taken in a key question counts as an open does, opened or not, and a key declined leaves the one
// accepted before. Each row: a first contact trusted and signed in (the device's key then was the old one), then,
// for most rows, the device presents a new key and the person answers the question about it; Save then writes a
// new entry, and the next Connect's verdict follows from its pin.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { makeInstall } from './lib/launcher.mjs';
import { connectLab } from './lib/setups.mjs';
import { readJson } from './lib/person.mjs';

const HOST = '127.0.0.63';
const PASSWORD = 'Pw-keys-63';

describe('the key a person accepted is the key Save binds', () => {
  const lab = connectLab(HOST, PASSWORD);
  const { launchers, start } = lab;

  // Signs out in the router window that opened; the launcher comes back filled with the device, its address
  // alone as the device's name counting as no name.
  async function signedInThenOut(person, known) {
    const handle = await person.driver.wait(async () =>
      (await person.driver.getAllWindowHandles()).find((h) => !known.includes(h)), 30000);
    await person.signOutIn(handle);
    await person.statusBecomes('Session ended: you signed out.');
    assert.deepEqual([await person.value('c-address'), await person.value('c-user'), await person.value('c-label')],
      [HOST, 'admin', '']);
  }

  async function connect(person, password) {
    const known = await person.driver.getAllWindowHandles();
    await person.type('c-pass', password);
    await person.click('c-go');
    return known;
  }

  const rows = [
    // [how the key was settled, the answer to the new key's question (none: no new key), the password then typed,
    //  the key the pin holds, the next Connect's verdict]
    ['first contact, opened', null, null, 'old', 'match'],
    ['keep both, opened', 'Keep both and connect', PASSWORD, 'new', 'match'],
    ['keep both, not opened (the password refused)', 'Keep both and connect', 'not-the-password', 'new', 'match'],
    ['cancelled', 'Cancel', PASSWORD, 'old', 'changed'],
  ];
  for (const [how, answer, typed, pinned, verdict] of rows) {
    test(`${how}: Save pins the ${pinned} key, and the next Connect finds "${verdict}"`, async () => {
      const person = await start(makeInstall());
      await person.type('c-address', HOST);
      await person.type('c-user', 'admin');
      let known = await connect(person, PASSWORD);
      assert.equal((await person.dialog()).title, `First connection to ${HOST}`);
      await person.answer('Trust and connect');
      await signedInThenOut(person, known);
      const old = lab.device.spki;

      if (answer) {
        await lab.device.rotateKey();
        known = await connect(person, typed);
        assert.equal((await person.dialog()).title, `A different device from last time at ${HOST}`);
        await person.answer(answer);
        if (answer === 'Cancel') await person.statusBecomes('Not connected.');
        else if (typed === PASSWORD) await signedInThenOut(person, known);
        else await person.until('return document.getElementById("flash").textContent.startsWith("The password was refused")');
      }

      await person.fill({ 'c-label': 'lab', 'c-pass': PASSWORD });
      await person.click('c-addset');
      await person.statusBecomes('Added lab in Managed (password kept in Credential Manager).');
      const saved = readJson(launchers.data, 'addressbook.json').entries.find((e) => e.name === 'lab');
      const pin = readJson(launchers.data, 'pins-by-device.json').entries[saved.id];
      assert.equal(pin[443].spki, pinned === 'old' ? old : lab.device.spki);
      const next = await launchers.current.invoke('probe', { address: HOST, entryId: saved.id });
      assert.equal(next.ok, true, JSON.stringify(next));
      assert.equal(next.value.verdict, verdict);
    });
  }
});
