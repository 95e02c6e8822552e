// The address book taken from one PC to another in the launcher itself, in English and in Indonesian: exported
// from one data folder with its kept passwords (one from the credential store, one from the vault), the file
// picked through the hidden file input in a second data folder (its own credential store and vault) that
// already holds the same devices saying other things; the preview counts every change by kind, one conflict
// is replaced and one kept, the passwords land in the store each entry names, and both devices then open
// signed in against the simulated devices with the passwords the file brought.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startDevice } from './lib/devsim.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { connectLab, trustingInstall } from './lib/setups.mjs';
import { devicePage, filesHolding, readJson } from './lib/person.mjs';

const ALPHA_HOST = '127.0.0.73';
const ALPHA_PASSWORD = 'Pw-export-73';
const BETA_HOST = '127.0.0.74';
const BETA_PASSWORD = 'Pw-export-74';
const PASSPHRASE = 'a passphrase to carry the book';
const MASTER_THERE = 'the first PC vault master';
const MASTER_HERE = 'the second PC vault master';

const entry = (id, name, address, store = 'none') => ({ id, name, address, user: 'admin', store, group: '' });

// The PC the book leaves: alpha's password in the credential store, beta's in the vault, and two devices at
// delta's address and user (entries of one file with different ids are different devices). The PC it comes to:
// alpha under the same id and gamma at the same address and user, both saying other things; the first delta as
// the file has it, so the second is new here.
// Each test has ids of its own (tag), so that nothing kept by an earlier test answers for a later one.
function books(tag) {
  const id = (prefix, n) => `${prefix}${tag}00000000000${n}`;
  return {
    there: [
      entry(id('a1', 1), 'alpha', ALPHA_HOST, 'credman'),
      entry(id('a1', 2), 'beta', BETA_HOST, 'vault'),
      entry(id('a1', 3), 'gamma', '127.0.0.75'),
      entry(id('a1', 4), 'delta', '127.0.0.76'),
      entry(id('a1', 5), 'delta again', '127.0.0.76'),
    ],
    here: [
      entry(id('a1', 1), 'alpha (old)', ALPHA_HOST),
      entry(id('b2', 2), 'gamma here', '127.0.0.75'),
      entry(id('b2', 3), 'delta', '127.0.0.76'),
    ],
  };
}

const WORDS = {
  en: {
    summary: '2 new, 2 already here but different, 1 already here as they are, 0 named twice in the file and left out; 2 kept passwords for the ones it adds or replaces.',
    done: 'Imported: 3 written, 1 kept as they were, 1 already here.',
  },
  id: {
    summary: '2 baru, 2 sudah ada di sini tetapi berbeda, 1 sudah ada di sini apa adanya, 0 disebut dua kali di berkas dan dilewati; 2 kata sandi yang diingat untuk yang ditambahkan atau digantinya.',
    done: 'Diimpor: 3 ditulis, 1 dipertahankan apa adanya, 1 sudah ada di sini.',
  },
};

describe('export from one PC and import into another', () => {
  // The first PC's credential store is the lab's; the second PC has one of its own.
  const lab = connectLab(ALPHA_HOST, ALPHA_PASSWORD);
  const { launchers, start } = lab;
  let beta;
  let keyringHere;
  before(async () => {
    beta = await startDevice(['--listen', `${BETA_HOST}:443`, '--password', BETA_PASSWORD]);
    keyringHere = await startKeyring();
  });
  after(async () => {
    await launchers.stop();
    await beta?.stop();
    await keyringHere?.stop();
  });

  const word = (person, key, vars) => person.js('return t(arguments[0], arguments[1])', key, vars ?? null);
  const passwordFields = (person) => person.driver.findElements(By.css('#dialog input[type="password"]'));

  // Writes the book of the first PC with its two kept passwords, and exports it from the page with them.
  async function exportThere(lang, there) {
    lab.keyring.use();
    const folder = trustingInstall(there, []);
    const person = await start(folder, lang);
    // The vault is made, and so unlocked, in this process: its password can go into the file.
    assert.equal((await launchers.current.invoke('vault_create', { master: MASTER_THERE })).ok, true);
    for (const [kept, password] of [[there[0], ALPHA_PASSWORD], [there[1], BETA_PASSWORD]]) {
      const saved = await launchers.current.invoke('book_save', { req: { entry: kept, password, bind: null } });
      assert.equal(saved.ok, true, JSON.stringify(saved));
    }

    await person.click('tab-managed');
    await person.click('m-export');
    const asked = await person.dialog();
    assert.equal(asked.title, await word(person, 'export.title'));
    for (const field of await passwordFields(person)) await field.sendKeys(PASSPHRASE);
    await person.click('export-with-pw');
    await person.answer(await word(person, 'export.go'));
    await person.until('return document.getElementById("scrim").hidden');
    const said = await person.status();
    const written = path.join(launchers.data, 'exports', fs.readdirSync(path.join(launchers.data, 'exports'))[0]);
    assert.deepEqual(said, { text: await word(person, 'export.done', { path: written }), kind: 'ok', count: '' });
    assert.match(path.basename(written), /^addressbook-\d{8}-\d{6}\.pelbook$/);
    assert.equal(fs.statSync(written).mode & 0o777, 0o600);
    const sealed = JSON.parse(fs.readFileSync(written, 'utf8'));
    assert.equal(sealed.format, 'pellora-book-export-1');
    // Sealed: neither a password nor a name of the book in the file.
    for (const clear of [ALPHA_PASSWORD, BETA_PASSWORD, 'gamma']) assert.equal(fs.readFileSync(written, 'utf8').includes(clear), false);
    assert.deepEqual(filesHolding(launchers.data, ALPHA_PASSWORD), []);
    return written;
  }

  // The second PC: alpha's key trusted for its saved entry, beta's device never seen; a vault of its own,
  // locked as a fresh start has it.
  async function secondPc(lang, mine) {
    keyringHere.use();
    const folder = trustingInstall(mine, [{ host: ALPHA_HOST, device: lab.device }]);
    await start(folder, lang);
    assert.equal((await launchers.current.invoke('vault_create', { master: MASTER_HERE })).ok, true);
    return start(folder, lang);
  }

  // Opens the saved device from the Managed list and waits until its router window shows it signed in.
  async function openSignedIn(person, saved, trusting) {
    const before = new Set(await person.driver.getAllWindowHandles());
    await person.pickEntry(saved.id);
    await person.click('c-go');
    if (trusting) {
      const question = await person.dialog();
      assert.equal(question.title, await word(person, 'first.title', { who: saved.name }));
      await person.answer(await word(person, 'first.trust'));
    }
    let router;
    await person.driver.wait(async () => {
      router = (await person.driver.getAllWindowHandles()).find((h) => !before.has(h));
      return !!router;
    }, 30000);
    assert.deepEqual((await person.inRouterWindow(router, devicePage)).whoami.body, { ok: true, user: 'admin' });
    const opened = await word(person, 'connect.opened', { who: saved.name, port: 443, svc: await person.js('return portName(443)') });
    await person.statusBecomes(`${opened} ${await word(person, 'open.signed_in')}`);
    return router;
  }

  for (const lang of ['en', 'id']) {
    test(`in ${lang === 'en' ? 'English' : 'Indonesian'}: exported with both kinds of kept password, imported with one conflict replaced and one kept, both devices open signed in`, async () => {
      const { there, here: mine } = books(lang === 'en' ? 'e1' : 'd1');
      const file = await exportThere(lang, there);
      const person = await secondPc(lang, mine);
      const data = launchers.data;

      // Import… hands the file over through the hidden input, as the system's file chooser does.
      await person.click('tab-managed');
      await person.js('document.getElementById("m-import-file").value = ""');
      await person.driver.findElement(By.id('m-import-file')).sendKeys(file);
      const opening = await person.dialog();
      assert.equal(opening.title, await word(person, 'import.title', { file: path.basename(file) }));
      const [pass] = await passwordFields(person);
      await pass.sendKeys(PASSPHRASE);
      await person.answer(await word(person, 'import.open'));

      // Beta's password goes into this PC's vault, which is locked: the page asks for it first.
      await person.until('return document.getElementById("dialog-title")?.textContent === arguments[0]', 60000,
        await word(person, 'vault.unlock_title'));
      const [master] = await passwordFields(person);
      await master.sendKeys(MASTER_HERE);
      await person.answer(await word(person, 'vault.unlock'));

      await person.until('return document.querySelector("#dialog .import-summary") !== null', 30000);
      const decisions = await person.dialog();
      assert.equal(decisions.title, await word(person, 'import.title', { file: path.basename(file) }));
      assert.equal(decisions.paragraphs[0], WORDS[lang].summary);
      const rows = await person.js(`return [...document.querySelectorAll("#dialog table.grid.compact tbody tr")].map((tr) =>
        [tr.cells[0].textContent, tr.cells[1].textContent, tr.querySelector("select").value])`);
      assert.deepEqual(rows, [
        [`alpha (old) - ${ALPHA_HOST} - admin`, `alpha - ${ALPHA_HOST} - admin`, 'keep'],
        ['gamma here - 127.0.0.75 - admin', 'gamma - 127.0.0.75 - admin', 'keep'],
      ]);
      // Alpha: the file's; gamma: what is here.
      await person.driver.findElement(By.xpath('//div[@id="dialog"]//tbody/tr[1]//option[@value="replace"]')).click();
      await person.answer(await word(person, 'import.go'));
      await person.statusBecomes(WORDS[lang].done);
      assert.equal(await person.dialogOpen(), false);

      const book = readJson(data, 'addressbook.json').entries;
      const fresh = book.find((e) => e.name === 'beta');
      const second = book.find((e) => e.name === 'delta again');
      // Alpha, replaced with its password in the credential store, keeps its id in its old place.
      assert.deepEqual(book.map((e) => ({ ...e, id: e === fresh || e === second ? '' : e.id })), [
        there[0],
        mine[1],
        mine[2],
        { ...there[1], id: '' },
        { ...there[4], id: '' },
      ]);
      assert.match(fresh.id, /^[0-9a-f]{16}$/);
      assert.notEqual(fresh.id, there[1].id);
      await person.until('return document.getElementById("count-managed").textContent === "5"');
      // Nothing of the passwords in the clear in this PC's files; the vault holds beta's, sealed.
      assert.deepEqual(filesHolding(data, ALPHA_PASSWORD), []);
      assert.deepEqual(filesHolding(data, BETA_PASSWORD), []);

      // Alpha's password came into this PC's credential store, beta's into its vault: each opens signed in
      // with nothing typed.
      const router = await openSignedIn(person, book[0], false);
      await person.signOutIn(router);
      await openSignedIn(person, fresh, true);
    });
  }
});
