// Damaged store files in the launcher itself: a start with a damaged address book and damaged settings still
// opens, says both in its band and shows the book's sentence in the list, writes over neither file, and takes
// the book back once it is mended; a file damaged by another process between two commands is never
// overwritten, and the list keeps the last good copy meanwhile.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startKeyring } from './lib/keyring.mjs';
import { startLauncher } from './lib/launcher.mjs';
import { dialogOpens, entry, js, plantBook, pressDialogButton, readBook, startScanSaid, statusIs, waitFor } from './managed-kit.mjs';

const bookFile = (launcher) => path.join(launcher.data, 'addressbook.json');
const settingsFile = (launcher) => path.join(launcher.data, 'settings.json');
const listSays = (launcher) => js(launcher, 'return document.querySelector("#m-table .empty")?.textContent ?? null');
const showManaged = (launcher) => js(launcher, 'document.getElementById("tab-managed").click()');

describe('a start with damaged files', () => {
  let launcher;
  before(async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
    fs.mkdirSync(path.join(folder, 'data'));
    fs.writeFileSync(path.join(folder, 'data', 'addressbook.json'), '{');
    fs.writeFileSync(path.join(folder, 'data', 'settings.json'), 'null');
    launcher = await startLauncher({ folder });
    await waitFor(launcher, 'return typeof mGrid === "object" && info !== null');
  });
  after(async () => {
    await launcher?.stop();
  });

  test('the band says both, the list says the book\'s sentence, and neither file is written', async () => {
    const data = await js(launcher, 'return info.data_path');
    const bookDamage = `${data}/addressbook.json is damaged (EOF while parsing an object at line 1 column 1); ` +
      'it was not changed. Move it aside to start a new one.';
    const settingsDamage = `${data}/settings.json is damaged (invalid type: null, expected struct Settings at line 1 column 4)`;
    await waitFor(launcher, 'return document.getElementById("banner").textContent !== ""');
    assert.equal(await js(launcher, 'return document.getElementById("banner").textContent'),
      `${bookDamage}\n${settingsDamage}`);
    await showManaged(launcher);
    await waitFor(launcher, 'return document.querySelector("#m-table .empty") !== null');
    assert.equal(await listSays(launcher), bookDamage);
    assert.equal(await js(launcher, 'return document.getElementById("count-managed").textContent'), '');

    // A workspace cannot be made while the book is unread; the dialog says why and stays open.
    await js(launcher, 'document.getElementById("m-ws-new").click()');
    await dialogOpens(launcher);
    await js(launcher, 'document.querySelector("#dialog input[type=text]").value = "Lab"');
    await pressDialogButton(launcher, 'Save');
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'),
      'the address book could not be read at start');
    await pressDialogButton(launcher, 'Cancel');

    const settings = await launcher.invoke('settings_get', {});
    assert.equal(settings.value.default_store, 'credman');
    assert.equal(settings.value.check_at_start, true);
    assert.equal(fs.readFileSync(bookFile(launcher), 'utf8'), '{');
    assert.equal(fs.readFileSync(settingsFile(launcher), 'utf8'), 'null');
  });

  test('a mended book comes back at the next reload; a Settings save replaces the damaged settings whole', async () => {
    plantBook(launcher.folder, [entry('e1', 'Mended', '127.0.0.21')]);
    await showManaged(launcher);
    await waitFor(launcher, 'return book.length === 1 && document.querySelector("#m-table .empty") === null');
    assert.equal(await js(launcher, 'return document.getElementById("count-managed").textContent'), '1');

    const saved = await launcher.invoke('settings_set',
      { settings: { default_store: 'none', update_url: '', check_at_start: false } });
    assert.deepEqual(saved, { ok: true, value: null });
    const written = JSON.parse(fs.readFileSync(settingsFile(launcher), 'utf8'));
    assert.deepEqual(written, {
      default_store: 'none', update_url: '', last_ports: {}, windows: {}, update_checked: 0, check_at_start: false,
    });
  });
});

describe('a book damaged by another process between two commands', () => {
  let launcher;
  // A save of a device kept nowhere removes any password of its id from the credential store: the launcher
  // has a throwaway keyring of its own.
  let keyring;
  before(async () => {
    keyring = await startKeyring();
    keyring.use();
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
    plantBook(folder, [entry('e1', 'Core', '127.0.0.31')]);
    launcher = await startLauncher({ folder });
    await waitFor(launcher, 'return typeof mGrid === "object" && book.length === 1');
    await startScanSaid(launcher);
  });
  after(async () => {
    await launcher?.stop();
    await keyring?.stop();
  });

  test('an edit and a removal are refused with the damage, the file stays, the list keeps its last copy', async () => {
    const damaged = '{"entries":[{"id":"e1"}]}';
    fs.writeFileSync(bookFile(launcher), damaged);
    const data = await js(launcher, 'return info.data_path');
    const damage = `${data}/addressbook.json is damaged (missing field \`name\` at line 1 column 23); ` +
      'it was not changed. Move it aside to start a new one.';

    await js(launcher, 'mGrid.select("e1", true)');
    await waitFor(launcher, 'return !document.getElementById("m-edit").disabled');
    await js(launcher, 'document.getElementById("m-edit").click()');
    await dialogOpens(launcher);
    await js(launcher, 'document.querySelectorAll("#dialog input")[0].value = "Renamed"');
    await pressDialogButton(launcher, 'Save');
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'), damage);
    await pressDialogButton(launcher, 'Cancel');
    await waitFor(launcher, 'return document.getElementById("scrim").hidden');
    assert.equal(fs.readFileSync(bookFile(launcher), 'utf8'), damaged);

    await js(launcher, 'mGrid.select("e1", true)');
    await waitFor(launcher, 'return !document.getElementById("m-remove").disabled');
    await js(launcher, 'document.getElementById("m-remove").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, 'Remove');
    await statusIs(launcher, damage);
    assert.equal(await js(launcher, 'return document.getElementById("flash").className'), 'status-text bad');
    assert.equal(fs.readFileSync(bookFile(launcher), 'utf8'), damaged);
    assert.deepEqual(await js(launcher, 'return book.map((e) => e.name)'), ['Core']);

    // Another process mends it with a change of its own; the next reload shows that change.
    plantBook(launcher.folder, [entry('e1', 'Core from elsewhere', '127.0.0.31')]);
    await showManaged(launcher);
    await waitFor(launcher, 'return book.length === 1 && book[0].name === "Core from elsewhere"');
    assert.equal(readBook(launcher).entries[0].name, 'Core from elsewhere');
  });
});
