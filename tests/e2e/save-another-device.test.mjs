// Save after the person called the device at a saved customer's address another device, in the launcher itself
// against two simulated devices that answer one after the other at one factory address (each with its own key
// and password): whenever Save is pressed (in the page that asked, after the page was reloaded in another
// language, in a launcher started again, in a session process beside the one that asked), its question chooses "A
// new device" at first, the saved customer's entry keeps its name and its kept password (which still opens its
// own device), and the new entry does not take the customer's name.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Key, By } from 'selenium-webdriver';
import { startDevice } from './lib/devsim.mjs';
import { clickAway, makeInstall, startLauncher } from './lib/launcher.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { Launchers, Person, readJson, writeJson } from './lib/person.mjs';

const HOST = '127.0.0.65';
const PW_B = 'Pw-customer-b';
const PW_C = 'Pw-customer-c';

describe('Save after the device at a saved address was called another', () => {
  const launchers = new Launchers();
  const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-keys-'));
  let keyring;
  let device = null;
  const started = [];
  // The device at the address: B (the saved customer's) or C (the other one), each keeping its own key.
  const fingerprints = {};
  async function answering(which) {
    await device?.stop();
    device = null;
    device = await startDevice(['--keys', path.join(keys, which), '--listen', `${HOST}:443`,
      '--password', which === 'B' ? PW_B : PW_C]);
    fingerprints[which] = { spki: device.spki, cert: device.cert };
  }

  before(async () => {
    keyring = await startKeyring();
    keyring.use();
    await answering('C');
    await answering('B');
  });
  after(async () => {
    for (const launcher of started) await launcher.stop().catch(() => {});
    await launchers.stop();
    await device?.stop();
    await keyring?.stop();
    fs.rmSync(keys, { recursive: true, force: true });
  });

  // A data folder whose book holds customer B's entry, pinned to B's key.
  function install(id) {
    const folder = makeInstall();
    const data = path.join(folder, 'data');
    const customer = { id, name: 'Customer B', address: HOST, user: 'admin', store: 'none', group: '' };
    writeJson(data, 'addressbook.json', { entries: [customer], workspaces: [] });
    writeJson(data, 'pins-by-device.json',
      { v: 2, entries: { [id]: { 443: { ...fingerprints.B, since: 1700000000 } } }, addresses: {} });
    return { folder, customer };
  }

  // The page's own area sized to width x height.
  async function sized(person, width, height) {
    const window = person.driver.manage().window();
    const rect = await window.getRect();
    const inner = await person.js('return [window.innerWidth, window.innerHeight]');
    await window.setRect({ width: width + rect.width - inner[0], height: height + rect.height - inner[1] });
    await person.until('return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]', undefined,
      width, height);
  }

  // Customer B's device back at the address: its entry's kept password still signs in to it.
  async function ownPasswordOpens(customer) {
    await answering('B');
    const opened = await launchers.current.invoke('open_router', { req: {
      address: HOST, port: 443, label: 'Customer B', user: 'admin', password: null, entry_id: customer.id,
      port_note: '', lang: 'en' } });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.equal(opened.value.signin, 'saved');
  }

  async function signedOut(person) {
    const handle = await person.routerWindow();
    await person.signOutIn(handle);
    await person.until('return document.getElementById("c-address").value === arguments[0]', undefined, HOST);
  }

  const accepted = {
    // Customer B picked in Managed (Name filled with its name); the device's key is not B's.
    'It is another device': async (person, customer) => {
      await person.pickEntry(customer.id);
      assert.equal(await person.value('c-label'), 'Customer B');
      await person.type('c-pass', PW_C);
      await person.click('c-go');
      assert.equal((await person.dialog()).title, 'The device\'s certificate key CHANGED');
      await person.answer('It is another device');
    },
    // Customer B picked, then User typed over so that the block no longer stands for it (Name stays): the
    // device's key is unlike every key known at the address.
    'Keep both and connect': async (person, customer) => {
      await person.pickEntry(customer.id);
      await person.driver.findElement(By.id('c-user')).sendKeys('2', Key.BACK_SPACE);
      assert.equal(await person.js('return linked'), null);
      assert.equal(await person.value('c-label'), 'Customer B');
      await person.type('c-pass', PW_C);
      await person.click('c-go');
      assert.equal((await person.dialog()).title, `A different device from last time at ${HOST}`);
      await person.answer('Keep both and connect');
    },
  };

  // Where Save is pressed; each gives the person at the page that saves.
  const pressed = {
    'in the same page': async (person) => person,
    'after a change of language': async (person) => {
      await clickAway(person.driver.findElement(By.css('[data-lang="id"]')));
      await person.ready('id');
      await person.fill({ 'c-address': HOST, 'c-user': 'admin' });
      return person;
    },
    'after the launcher was started again': async () => {
      const person = await launchers.start(launchers.folder);
      await person.fill({ 'c-address': HOST, 'c-user': 'admin' });
      return person;
    },
    'from a session process': async () => {
      // Beside the launcher that asked, still running, on its data folder (the running executable cannot be
      // copied over, so this one is a copy of its own whose "data" is that folder).
      const beside = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-session-'));
      fs.symlinkSync(launchers.data, path.join(beside, 'data'));
      const session = await startLauncher({ folder: beside, args: ['--new-session'] });
      started.push(session);
      const person = await new Person(session).ready();
      await person.fill({ 'c-address': HOST, 'c-user': 'admin' });
      return person;
    },
  };

  // The pins alone, as a launcher finds them when the other device was accepted in an earlier one: Save's question
  // chooses "A new device". Its look, and that of the import's line for a file that cannot be read, at the
  // launcher's two sizes in both languages, for review (build/e2e-shots).
  test('the pins on disk alone choose "A new device"; the question and the import\'s line fit both sizes', async () => {
    const { folder, customer } = install('5a7e0000000000f0');
    writeJson(path.join(folder, 'data'), 'pins-by-device.json', { v: 2,
      entries: { [customer.id]: { 443: { ...fingerprints.B, since: 1700000000 } } },
      addresses: { [`${HOST}:443`]: [{ ...fingerprints.C, since: 1700000001 }] } });
    const person = await launchers.start(folder);
    for (const lang of ['en', 'id']) {
      await clickAway(person.driver.findElement(By.css(`[data-lang="${lang}"]`)));
      await person.ready(lang);
      for (const [width, height] of [[980, 680], [600, 480]]) {
        await sized(person, width, height);
        await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PW_C });
        await person.click('c-addset');
        await person.dialog();
        assert.deepEqual(await person.js('return [...document.querySelectorAll("#dialog select option")].map((o) => [o.value, o.selected])'),
          [[customer.id, false], ['', true]]);
        await launchers.current.screenshot(`save-new-device-${lang}-${width}x${height}`);
        await person.answer(await person.js('return t("btn.cancel")'));
        await person.click('tab-managed');
        // A folder, which the page cannot read as a file.
        await person.js('document.getElementById("m-import-file").value = ""');
        await person.driver.findElement(By.id('m-import-file')).sendKeys(keys);
        await person.until('return document.getElementById("flash").classList.contains("bad")');
        await launchers.current.screenshot(`import-unreadable-${lang}-${width}x${height}`);
      }
    }
    assert.equal(readJson(launchers.data, 'addressbook.json').entries.length, 1);
  });

  // The launcher that saves had itself accepted the customer's device by address (its first connection, then
  // Save); a launcher beside it on the same data folder then kept both for another device there. The key this
  // page remembers is no proof of what was opened last: Save's question chooses "A new device".
  test('a launcher that accepted the customer\'s device itself, after one beside it kept both: "A new device"', async () => {
    const folder = makeInstall();
    writeJson(path.join(folder, 'data'), 'addressbook.json', { entries: [], workspaces: [] });
    const person = await launchers.start(folder);
    await answering('B');
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PW_B });
    await person.click('c-go');
    assert.equal((await person.dialog()).title, `First connection to ${HOST}`);
    await person.answer('Trust and connect');
    await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);
    await signedOut(person);
    await person.fill({ 'c-label': 'Customer B', 'c-pass': PW_B });
    if (!(await person.js('return document.getElementById("c-keep").checked'))) await person.click('c-keep');
    await person.click('c-addset');
    await person.statusBecomes('Added Customer B in Managed (password kept in Credential Manager).');
    const [customer] = readJson(launchers.data, 'addressbook.json').entries;

    const beside = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-session-'));
    fs.symlinkSync(launchers.data, path.join(beside, 'data'));
    const session = await startLauncher({ folder: beside, args: ['--new-session'] });
    started.push(session);
    const other = await new Person(session).ready();
    await answering('C');
    await other.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PW_C });
    await other.click('c-go');
    assert.equal((await other.dialog()).title, `A different device from last time at ${HOST}`);
    await other.answer('Keep both and connect');
    await other.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);

    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-label': '', 'c-pass': PW_C });
    await person.click('c-addset');
    await person.dialog();
    assert.deepEqual(await person.js('return [...document.querySelectorAll("#dialog select option")].map((o) => [o.value, o.selected])'),
      [[customer.id, false], ['', true]]);
    await person.answer('Save');
    await person.until('return document.getElementById("flash").classList.contains("ok")');
    assert.deepEqual(readJson(launchers.data, 'addressbook.json').entries.find((e) => e.id === customer.id), customer);
    await ownPasswordOpens(customer);
    for (const launcher of started.splice(0)) await launcher.stop();
  });

  let row = 0;
  for (const [how, accept] of Object.entries(accepted)) {
    for (const [when, saver] of Object.entries(pressed)) {
      test(`after "${how}", Save ${when} chooses "A new device" and leaves customer B's entry as it was`, async () => {
        row += 1;
        const { folder, customer } = install(`5a7e00000000000${row.toString(16)}`);
        let person = await launchers.start(folder);
        const kept = await launchers.current.invoke('book_save',
          { req: { entry: { ...customer, store: 'credman' }, password: PW_B, bind: null } });
        assert.equal(kept.ok, true, JSON.stringify(kept));
        await person.js('return loadBook()');

        await answering('C');
        await accept(person, customer);
        // The name came from the customer's entry: neither the window nor Save carries it.
        assert.equal(await person.value('c-label'), '');
        await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);
        await signedOut(person);
        assert.equal(await person.value('c-label'), '');

        person = await saver(person);
        await person.type('c-pass', PW_C);
        await person.click('c-addset');
        await person.dialog();
        assert.deepEqual(await person.js('return [...document.querySelectorAll("#dialog select option")].map((o) => [o.value, o.selected])'),
          [[customer.id, false], ['', true]]);
        await person.answer(await person.js('return t("btn.save")'));
        await person.until('return document.getElementById("flash").classList.contains("ok")');

        const entries = readJson(launchers.data, 'addressbook.json').entries;
        assert.deepEqual(entries.find((e) => e.id === customer.id), { ...customer, store: 'credman' });
        const added = entries.filter((e) => e.id !== customer.id);
        assert.equal(added.length, 1);
        assert.equal(added[0].name, HOST);
        assert.deepEqual(readJson(launchers.data, 'pins-by-device.json').entries[customer.id][443].spki,
          fingerprints.B.spki);

        await ownPasswordOpens(customer);
        for (const launcher of started.splice(0)) await launcher.stop();
      });
    }
  }
});
