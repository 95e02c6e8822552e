// Export… and Import… on the page, with a scripted native side: what each dialog asks and says, which command
// gets which arguments, the preview's every change by kind with one choice per conflict, every way out of an
// import dropping the opened file on the native side, and the bar shown while a call takes longer than a moment
// (with, for the apply, how many entries it writes).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, entry, quietHost, startBrowser } from './page-kit.mjs';

let s;
let file;
before(async () => {
  s = await startBrowser();
  file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-pick-')), 'addressbook-20260305-070809.pelbook');
  fs.writeFileSync(file, '{"format":"pellora-book-export-1"}');
});
after(async () => {
  await s?.close();
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
});

const dialogTitle = () => s.js('const h = document.getElementById("dialog-title"); return h ? h.textContent : null');
const notice = () => s.js('const n = document.querySelector("#dialog .notice"); return n ? n.textContent : null');
const open = () => s.js('return !document.getElementById("scrim").hidden');
const flash = () => s.js('const f = document.getElementById("flash"); return [f.textContent, f.className.replace("status-text", "").trim()]');
const press = async (label) => {
  const button = await s.driver.findElement(By.xpath(`//div[@id="dialog"]//div[contains(@class,"actions")]/button[normalize-space(.)="${label}"]`));
  await s.driver.wait(async () => button.isEnabled(), 30000);
  await button.click();
  await s.idle();
};
const passwordFields = () => s.driver.findElements(By.css('#dialog input[type=password]'));
// The file handed over as the system's file chooser hands it to the hidden input; Import… empties the input
// first, so that the same file picked again is a change too.
const pick = async () => {
  await s.js('document.getElementById("m-import-file").value = ""');
  await s.driver.findElement(By.id('m-import-file')).sendKeys(file);
  await s.until(async () => (await dialogTitle()) !== null);
};
const commands = async () => (await s.calls()).map((c) => c.cmd).filter((c) => c.startsWith('book_') && c !== 'book_list');

const CORE = entry('c1', '10.0.0.1', 'admin', { name: 'core', store: 'vault' });
const PLAN = {
  items: [
    { kind: 'new', theirs: { id: 't1', name: 'new one', address: '10.0.0.9', user: 'ops', store: 'credman', group: '' } },
    { kind: 'conflict', mine: { id: 'm1', name: '<b>here</b>', address: '10.0.0.1', user: 'admin', store: 'none', group: '' },
      theirs: { id: 't2', name: 'there', address: '10.0.0.1', user: 'admin', store: 'vault', group: '' } },
    { kind: 'conflict', mine: { id: 'm2', name: '', address: '10.0.0.2', user: '', store: 'none', group: '' },
      theirs: { id: 't3', name: 'two', address: '10.0.0.2', user: '', store: 'none', group: '' } },
    { kind: 'same', id: 'm3' },
    { kind: 'twice', theirs: { id: 't1', name: 'again', address: '10.0.0.8', user: 'ops', store: 'none', group: '' } },
  ],
  passwords: 2,
};

describe('export', () => {
  test('two passphrases that differ, a locked vault for the kept passwords, then the file written', async () => {
    await s.open(quietHost({
      book_list: { answer: { entries: [CORE], workspaces: [], default_store: 'credman', error: null } },
      vault_state: { answer: { exists: true, unlocked: false, path: '/d/vault.json', min_master: 12 } },
      book_export: { answer: '/data/exports/addressbook-20260305-070809.pelbook' },
    }));
    await s.el('m-export').click();
    await s.idle();
    assert.equal(await dialogTitle(), 'Export the address book');
    assert.equal(await s.js('return document.getElementById("export-with-pw").checked'), false);
    const [first, again] = await passwordFields();
    await first.sendKeys('seven tired ships');
    await again.sendKeys('seven tired ship');
    await press('Export');
    assert.equal(await notice(), 'The two passwords differ.');
    await again.sendKeys('s');
    await s.el('export-with-pw').click();
    await press('Export');
    assert.equal(await notice(), 'The vault is locked: unlock it in Managed (Vault: Unlock…) to include its passwords, or untick "Include the kept passwords".');
    assert.deepEqual(await commands(), []);
    await s.js('__host.set("vault_state", { answer: { exists: true, unlocked: true, path: "/d/vault.json", min_master: 12 } })');
    await press('Export');
    assert.equal(await open(), false);
    const exported = (await s.calls('book_export')).map((c) => c.args);
    assert.deepEqual(exported, [{ passphrase: 'seven tired ships', withPasswords: true }]);
    assert.deepEqual(await flash(), ['Exported to /data/exports/addressbook-20260305-070809.pelbook.', 'ok']);
  });

  test('the native refusal of a short passphrase, translated with its number kept; no vault question unticked', async () => {
    await s.open(quietHost({
      book_list: { answer: { entries: [CORE], workspaces: [], default_store: 'credman', error: null } },
      book_export: { refuse: 'The passphrase is too short; the least is 12' },
    }), { storage: { clear: true, lang: 'id' } });
    await s.el('m-export').click();
    await s.idle();
    const asked = (await s.calls('vault_state')).length;
    assert.equal(await dialogTitle(), 'Ekspor buku alamat');
    for (const field of await passwordFields()) await field.sendKeys('eleven char');
    await press('Ekspor');
    assert.match(await notice(), / 12$/);
    assert.notEqual(await notice(), 'The passphrase is too short; the least is 12');
    assert.equal((await s.calls('vault_state')).length, asked);  // unticked: the vault is not asked about
    await press('Batal');
    assert.equal(await open(), false);
    assert.equal(await s.js('return [...document.querySelectorAll("input[type=password]")].every((i) => !i.value)'), true);
  });
});

describe('import', () => {
  test('the plan by kind with a choice per conflict, what is here first; Import sends the choices', async () => {
    await s.open(quietHost({
      book_import_preview: { seq: [{ refuse: 'The passphrase is wrong, or the file has been altered.' }, { answer: PLAN }] },
      vault_state: { answer: { exists: true, unlocked: true, path: '/d/vault.json', min_master: 12 } },
      book_import_apply: { answer: { written: 2, kept: 1, same: 1, twice: 1 } },
    }));
    await pick();
    assert.equal(await dialogTitle(), 'Import addressbook-20260305-070809.pelbook');
    const [pass] = await passwordFields();
    // The passphrase field has the focus as the dialog opens: what the person types next goes there.
    assert.equal(await s.js('return document.activeElement === arguments[0]', pass), true);
    await s.keys('wrong one');
    await press('Open');
    assert.equal(await notice(), 'The passphrase is wrong, or the file has been altered.');
    assert.equal((await s.calls('book_import_preview'))[0].args.passphrase, 'wrong one');
    await pass.clear();
    await pass.sendKeys('seven tired ships');
    await press('Open');
    const previews = await s.calls('book_import_preview');
    assert.equal(previews.length, 2);
    assert.equal(previews[1].args.passphrase, 'seven tired ships');
    assert.equal(previews[1].args.text, '{"format":"pellora-book-export-1"}');

    assert.equal(await dialogTitle(), 'Import addressbook-20260305-070809.pelbook');
    const paragraphs = await s.js('return [...document.querySelectorAll("#dialog p")].map((p) => p.textContent)');
    assert.deepEqual(paragraphs.slice(0, 2), [
      '1 new, 2 already here but different, 1 already here as they are, 1 named twice in the file and left out; 2 kept passwords for the ones it adds or replaces.',
      'The same device here and in the file, saying different things. Each keeps what is here unless you choose the file\'s.',
    ]);
    const rows = await s.js(`return [...document.querySelectorAll("#dialog table.grid.compact tbody tr")].map((tr) =>
      [tr.cells[0].textContent, tr.cells[1].textContent, tr.querySelector("select").value, tr.querySelector("select").getAttribute("aria-label")])`);
    assert.deepEqual(rows, [
      ['<b>here</b> - 10.0.0.1 - admin', 'there - 10.0.0.1 - admin', 'keep', 'What to keep for <b>here</b> - 10.0.0.1 - admin'],
      ['10.0.0.2', 'two - 10.0.0.2', 'keep', 'What to keep for 10.0.0.2'],
    ]);
    assert.equal(await s.js('return document.querySelector("#dialog b")'), null);  // names are text, never markup
    await s.driver.findElement(By.xpath('//div[@id="dialog"]//tbody/tr[2]//option[@value="replace"]')).click();
    await press('Import');
    assert.deepEqual((await s.calls('book_import_apply')).map((c) => c.args), [{ choices: { t2: 'keep', t3: 'replace' } }]);
    assert.equal(await open(), false);
    assert.deepEqual(await flash(), ['Imported: 2 written, 1 kept as they were, 1 already here.', 'ok']);
    assert.equal((await commands()).includes('book_import_cancel'), false);
  });

  test('a conflict whose id in the file is "__proto__" can be set to the file\'s, and is sent so', async () => {
    const plan = {
      items: [
        { kind: 'conflict', mine: { id: 'm1', name: 'here', address: '10.0.0.1', user: 'admin', store: 'none', group: '' },
          theirs: { id: '__proto__', name: 'there', address: '10.0.0.1', user: 'admin', store: 'none', group: '' } },
        { kind: 'conflict', mine: { id: 'm2', name: 'two', address: '10.0.0.2', user: '', store: 'none', group: '' },
          theirs: { id: 'constructor', name: 'deux', address: '10.0.0.2', user: '', store: 'none', group: '' } },
      ],
      passwords: 0,
    };
    await s.open(quietHost({
      book_import_preview: { answer: plan },
      book_import_apply: { answer: { written: 1, kept: 1, same: 0, twice: 0 } },
    }));
    await pick();
    const [pass] = await passwordFields();
    await pass.sendKeys('seven tired ships');
    await press('Open');
    await s.driver.findElement(By.xpath('//div[@id="dialog"]//tbody/tr[1]//option[@value="replace"]')).click();
    await press('Import');
    // As text: an object literal here would take "__proto__" for its prototype, not for a member.
    const sent = await s.js('return JSON.stringify(window.__host.calls.filter((c) => c.cmd === "book_import_apply").map((c) => c.args))');
    assert.equal(sent, '[{"choices":{"__proto__":"replace","constructor":"keep"}}]');
    assert.deepEqual(await flash(), ['Imported: 1 written, 1 kept as they were, 0 already here.', 'ok']);
  });

  test('every way out after the file was read drops it: the passphrase dialog, the vault left locked, the decisions', async () => {
    await s.open(quietHost({
      book_import_preview: { answer: PLAN },
      book_import_cancel: { answer: null },
      book_import_apply: { refuse: 'Unlock (or create) the vault first.' },
    }));
    await pick();
    await press('Cancel');
    assert.deepEqual(await commands(), ['book_import_cancel']);

    // Its passwords go into the vault, and there is none: the vault's dialog comes first; closed, nothing is imported.
    await pick();
    for (const field of await passwordFields()) await field.sendKeys('seven tired ships');
    await press('Open');
    assert.equal(await dialogTitle(), 'Create the portable vault');
    await press('Cancel');
    assert.equal(await open(), false);
    assert.deepEqual(await commands(), ['book_import_cancel', 'book_import_preview', 'book_import_cancel']);
    assert.deepEqual(await flash(), ['Not imported: its passwords go into the vault, which stayed locked. Unlock it and import again.', 'warn']);
  });

  test('a vault that cannot be asked about: the import says why, imports nothing and drops the file', async () => {
    await s.open(quietHost({
      book_import_preview: { answer: PLAN },
      book_import_cancel: { answer: null },
      vault_state: { refuse: 'busy' },
    }));
    await pick();
    for (const field of await passwordFields()) await field.sendKeys('seven tired ships');
    await press('Open');
    // The refusal is said before the file is dropped.
    await s.until(async () => (await commands()).includes('book_import_cancel'));
    assert.deepEqual(await commands(), ['book_import_preview', 'book_import_cancel']);
    assert.deepEqual(await flash(), ['busy', 'bad']);
    assert.equal(await open(), false);
  });

  test('a plan without passwords asks nothing about the vault; a refused apply stays open; its Cancel drops the file', async () => {
    await s.open(quietHost({
      book_import_preview: { answer: { items: PLAN.items, passwords: 0 } },
      book_import_cancel: { answer: null },
      book_import_apply: { refuse: 'There is no import waiting: choose the file again.' },
    }), { storage: { clear: true, lang: 'id' } });
    const asked = (await s.calls('vault_state')).length;
    await pick();
    for (const field of await passwordFields()) await field.sendKeys('seven tired ships');
    await press('Baca');
    assert.equal(await dialogTitle(), 'Impor addressbook-20260305-070809.pelbook');
    await press('Impor');
    assert.equal(await notice(), 'Tidak ada impor yang menunggu: pilih berkasnya lagi.');
    await press('Batal');
    assert.deepEqual(await commands(), ['book_import_preview', 'book_import_apply', 'book_import_cancel']);
    assert.equal((await s.calls('vault_state')).length, asked);
  });

  test('while the file is opened the dialog is busy, and after a moment its bar moves until the answer', async () => {
    await s.open(quietHost({ book_import_preview: { never: true }, book_import_cancel: { answer: null } }));
    await pick();
    for (const field of await passwordFields()) await field.sendKeys('seven tired ships');
    const button = await s.driver.findElement(By.xpath('//div[@id="dialog"]//div[contains(@class,"actions")]/button[normalize-space(.)="Open"]'));
    await button.click();
    assert.equal(await s.js('return document.getElementById("dialog").getAttribute("aria-busy")'), 'true');
    await s.until(async () => s.js('return !document.querySelector("#dialog progress.working").hidden'));
    assert.equal(await s.js('return document.querySelector("#dialog progress.working").getAttribute("aria-label")'), 'Asking…');
    await s.js('__host.release("book_import_preview", { answer: { items: [], passwords: 0 } })');
    await s.until(async () => (await s.js('return document.querySelector("#dialog .import-summary") !== null')));
    assert.equal(await s.js('return document.querySelector("#dialog progress.working").hidden'), true);
    await press('Cancel');
    assert.deepEqual(await commands(), ['book_import_preview', 'book_import_cancel']);
  });

  test('while the import is written the dialog is busy, and after a moment says how many entries it writes', async () => {
    await s.open(quietHost({
      book_import_preview: { answer: { items: PLAN.items, passwords: 0 } },
      book_import_apply: { never: true },
    }));
    await pick();
    for (const field of await passwordFields()) await field.sendKeys('seven tired ships');
    await press('Open');
    await s.driver.findElement(By.xpath('//div[@id="dialog"]//tbody/tr[1]//option[@value="replace"]')).click();
    const button = await s.driver.findElement(By.xpath('//div[@id="dialog"]//div[contains(@class,"actions")]/button[normalize-space(.)="Import"]'));
    await button.click();
    assert.equal(await s.js('return document.getElementById("dialog").getAttribute("aria-busy")'), 'true');
    await s.until(async () => s.js('return !document.querySelector("#dialog progress.working").hidden'));
    // One new entry and one conflict replaced; the one kept and those already here or named twice are not written.
    assert.deepEqual(await s.js(`const line = document.querySelector("#dialog .import-writing");
      return [line.hidden, line.textContent, document.querySelector("#dialog progress.working").getAttribute("aria-label")]`),
    [false, 'Writing 2 entries…', 'Writing 2 entries…']);
    await s.js('__host.release("book_import_apply", { answer: { written: 2, kept: 1, same: 1, twice: 1 } })');
    await s.until(async () => !(await open()));
    assert.deepEqual(await flash(), ['Imported: 2 written, 1 kept as they were, 1 already here.', 'ok']);
  });

  test('a refusal in a long plan in a small window is brought into sight with the buttons below it', async () => {
    const conflicts = Array.from({ length: 6 }, (_, i) => ({ kind: 'conflict',
      mine: { id: 'm' + i, name: 'router ' + i, address: '10.0.0.' + i, user: 'admin', store: 'none', group: '' },
      theirs: { id: 'm' + i, name: 'router ' + i + ' new', address: '10.0.0.' + i, user: 'ops', store: 'none', group: '' } }));
    await s.open(quietHost({
      book_import_preview: { answer: { items: conflicts, passwords: 0 } },
      book_import_cancel: { answer: null },
      book_import_apply: { refuse: 'Credential Manager: the keyring went away (os error 2). The devices of the file imported before this stay imported: choose Import again for the rest.' },
    }), { size: [600, 480] });
    await pick();
    for (const field of await passwordFields()) await field.sendKeys('seven tired ships');
    await press('Open');
    await press('Import');
    assert.match(await notice(), /choose Import again for the rest\.$/);
    const outside = await s.js(`return [...document.querySelectorAll('#dialog .notice, #dialog .actions button')]
      .map((e) => e.getBoundingClientRect()).filter((r) => r.top < 0 || r.bottom > innerHeight).length`);
    assert.equal(outside, 0);
    await press('Cancel');
  });
});
