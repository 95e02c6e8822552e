// Import… handed a file that cannot be read, in the launcher itself: whatever the picker hands over (a path that
// does not exist, a folder, a named pipe, a link to nothing), the status line names the file in the program's own
// sentence, in the page's language, and no passphrase is asked.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { clickAway, removeFolder, startLauncher } from './lib/launcher.mjs';
import { Person } from './lib/person.mjs';

describe('an import file that cannot be read', () => {
  let launcher;
  let person;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-unreadable-'));
  const writeFile = (file) => fs.writeFileSync(file, '{"format":"pellora-book-export-1"}');
  before(async () => {
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
  });
  after(async () => {
    await launcher?.stop();
    removeFolder(folder);
  });

  // Each path as the picker hands it over. WebDriver hands over only what exists, so a path that is gone by the
  // time the page reads it is handed over as a file and then removed or replaced, while the input's change waits.
  const rows = [
    ['a folder', 'folder.pelbook', (file) => fs.mkdirSync(file), null],
    ['a named pipe', 'pipe.pelbook', (file) => execFileSync('mkfifo', [file]), null],
    ['a path that does not exist', 'gone.pelbook', writeFile, (file) => fs.rmSync(file)],
    ['a link to nothing', 'dangling.pelbook', writeFile, (file) => {
      fs.rmSync(file);
      fs.symlinkSync(path.join(folder, 'nothing-here'), file);
    }],
  ];
  const sentences = {
    en: (name) => `Not imported: ${name} cannot be read. Choose an address book exported by this app.`,
    id: (name) => `Tidak diimpor: ${name} tidak dapat dibaca. Pilih buku alamat yang diekspor oleh aplikasi ini.`,
  };

  for (const [what, name, handed, made] of rows) {
    test(`${what}: named in the page's own sentence, in English and in Indonesian`, async () => {
      for (const lang of ['en', 'id']) {
        await clickAway(person.driver.findElement(By.css(`[data-lang="${lang}"]`)));
        await person.ready(lang);
        const file = path.join(folder, name);
        fs.rmSync(file, { recursive: true, force: true });
        handed(file);
        await person.click('tab-managed');
        await person.js('document.getElementById("m-import-file").value = ""');
        if (!made) {
          await person.driver.findElement(By.id('m-import-file')).sendKeys(file);
        } else {
          await person.js(`document.getElementById("m-import-file").addEventListener("change", (event) => {
            event.stopImmediatePropagation();
            window.__change = event;
          }, { capture: true, once: true });`);
          await person.driver.findElement(By.id('m-import-file')).sendKeys(file);
          await person.until('return !!window.__change');
          made(file);
          await person.js(`const input = document.getElementById("m-import-file");
            window.__change = null;
            input.dispatchEvent(new Event("change"));`);
        }
        const status = await person.statusBecomes(sentences[lang](name));
        assert.equal(status.kind, 'bad');
        assert.equal(await person.dialogOpen(), false);
      }
    });
  }
});

// Import…'s own picker hands the page regular files only: a named pipe, a socket or a device chosen there is
// refused by the native side before the page is handed anything (WebDriver's sessions never show that picker; the
// desktop framework's tests drive it), which names the choice to the page's importPickerRefused. Here the
// launcher's page in the real web view is told as the picker tells it: the page's own sentence at once, in its
// language, and the page goes on answering.
describe('a choice that Import…\'s picker refuses', () => {
  let launcher;
  let person;
  before(async () => {
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
  });
  after(async () => {
    await launcher?.stop();
  });

  const sentences = {
    en: (name) => `Not imported: ${name} cannot be read. Choose an address book exported by this app.`,
    id: (name) => `Tidak diimpor: ${name} tidak dapat dibaca. Pilih buku alamat yang diekspor oleh aplikasi ini.`,
  };

  test('a named pipe, a socket and /dev/zero: named in the page\'s sentence, and the page still answers', async () => {
    for (const lang of ['en', 'id']) {
      await person.driver.findElement(By.css(`[data-lang="${lang}"]`)).click();
      await person.ready(lang);
      for (const name of ['pipe.pelbook', 'socket.pelbook', 'zero']) {
        await person.click('tab-managed');
        await person.js('importPickerRefused(arguments[0])', name);
        const status = await person.statusBecomes(sentences[lang](name));
        assert.equal(status.kind, 'bad');
        assert.equal(await person.dialogOpen(), false);
        // A click still works: the settings tab opens.
        await person.click('tab-settings');
        await person.until('return document.getElementById("tab-settings").getAttribute("aria-selected") === "true"');
      }
    }
  });
});
