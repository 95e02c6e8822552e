// A file of 10,000 entries through Import… in the launcher itself: previewed with its counts, and while its apply
// waits for the address book's lock file (held by another process here), the page goes on answering and shows
// its dialog busy with the bar moving; once the lock is free the apply ends and the book holds every entry.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { trustingInstall } from './lib/setups.mjs';
import { holdLock, Launchers, readJson } from './lib/person.mjs';

const PASSPHRASE = 'a passphrase to carry the book';

const entry = (id, name, address) => ({ id, name, address, user: 'admin', store: 'none', group: '' });

describe('an import of 10,000 entries', () => {
  const launchers = new Launchers();
  const start = (folder) => launchers.start(folder);
  after(() => launchers.stop());
  const passwordFields = (person) => person.driver.findElements(By.css('#dialog input[type="password"]'));

  test('a file of 10,000 entries: previewed, and while the apply waits the page answers and shows it busy', async () => {
    const many = Array.from({ length: 10000 }, (_, i) =>
      entry(`e${String(i).padStart(15, '0')}`, `router ${i}`, `10.${Math.floor(i / 250)}.${i % 250}.1`));
    await start(trustingInstall(many, []));
    const exported = await launchers.current.invoke('book_export', { passphrase: PASSPHRASE, withPasswords: false });
    assert.equal(exported.ok, true, JSON.stringify(exported));

    const person = await start(trustingInstall(many.slice(0, 3), []));
    const here = launchers.data;
    await person.click('tab-managed');
    await person.js('document.getElementById("m-import-file").value = ""');
    await person.driver.findElement(By.id('m-import-file')).sendKeys(exported.value);
    await person.dialog();
    const [pass] = await passwordFields(person);
    await pass.sendKeys(PASSPHRASE);
    await person.answer('Open');
    await person.until('return document.querySelector("#dialog .import-summary") !== null', 60000);
    assert.equal((await person.dialog()).paragraphs[0],
      '9997 new, 0 already here but different, 3 already here as they are, 0 named twice in the file and left out; 0 kept passwords for the ones it adds or replaces.');

    // Another process holds the address book's lock file: the apply waits for it.
    const holder = await holdLock(path.join(here, 'addressbook.json.lock'));
    try {
      await person.answer('Import');
      await person.until('return !document.querySelector("#dialog progress.working").hidden');
      assert.equal(await person.js('return document.getElementById("dialog").getAttribute("aria-busy")'), 'true');
      assert.equal(readJson(here, 'addressbook.json').entries.length, 3);
    } finally {
      holder.release();
    }
    await person.statusBecomes('Imported: 9997 written, 0 kept as they were, 3 already here.', 120000);
    assert.equal(readJson(here, 'addressbook.json').entries.length, 10000);
    await person.until('return document.getElementById("count-managed").textContent === "10000"');
  });
});
