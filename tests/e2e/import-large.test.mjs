// Import… handed a large file that is no address book exported by this app, in the launcher itself: refused in the
// passphrase dialog with the program's sentence, in the page's language, the dialog left open for another try; the
// launcher is handed nothing of the file for that, and its page holds less than three copies of it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { clickAway, descendantsOf, programsOf, startLauncher } from './lib/launcher.mjs';
import { Person } from './lib/person.mjs';

const MiB = 1024 * 1024;

// A process's resident memory now (VmRSS) or at its highest since it started or since peakFromNow (VmHWM), in bytes.
function memoryOf(pid, field) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(status)[1]) * 1024;
}

// The process's high-water mark set back to what it holds now, so that the next look at it says how far it rose
// since; where the system does not allow it, the mark stays and a rise shows only above the earlier high.
function peakFromNow(pid) {
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch {
    // not ours to reset
  }
  return memoryOf(pid, 'VmRSS');
}

describe('a large file that is no export', () => {
  // The files are made in the launcher's install folder, which goes with it.
  let launcher;
  let person;
  before(async () => {
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
  });
  after(async () => launcher?.stop());

  const word = (key, vars) => person.js('return t(arguments[0], arguments[1])', key, vars ?? null);

  // Picks the file in Import…, types a passphrase and opens it: the notice the passphrase dialog then shows.
  async function openInImport(file) {
    await person.click('tab-managed');
    await person.js('document.getElementById("m-import-file").value = ""');
    await person.driver.findElement(By.id('m-import-file')).sendKeys(file);
    const opening = await person.dialog();
    assert.equal(opening.title, await word('import.title', { file: path.basename(file) }));
    const [pass] = await person.driver.findElements(By.css('#dialog input[type="password"]'));
    await pass.sendKeys('any passphrase at all');
    await person.answer(await word('import.open'));
    await person.until('return document.querySelector("#dialog .notice.bad") !== null', 120000);
    const notice = await person.js('return document.querySelector("#dialog .notice").textContent');
    assert.equal(await person.dialogOpen(), true, 'the dialog stays open for another try');
    await person.answer(await word('btn.cancel'));
    await person.until('return document.getElementById("scrim").hidden');
    return notice;
  }

  // Each file of 100 MiB as a person might pick it by mistake. The page reads the head of one that cannot be a sealed
  // record from its first character; one that starts as a JSON value it reads and parses once, and refuses it when
  // it is no export's record. Either way nothing of it crosses to the launcher.
  const size = 100 * MiB;
  const rows = [
    ['zero bytes', 'zeros.pelbook', (file) => {
      fs.closeSync(fs.openSync(file, 'w'));
      fs.truncateSync(file, size);
    }],
    ['a JSON object that is no sealed record', 'object.pelbook',
      (file) => fs.writeFileSync(file, `{"entries": "${'x'.repeat(size - 16)}"}`)],
    ['the sealed record of another kind, padded out', 'vault.pelbook',
      (file) => fs.writeFileSync(file, `{"format": "pellora-vault-1", "padding": "${'x'.repeat(size - 64)}"}`)],
  ];
  for (const [what, name, make] of rows) {
    test(`100 MiB of ${what}: refused with the sentence in English and Indonesian, nothing of it carried across`,
      async (t) => {
        const file = path.join(launcher.folder, name);
        make(file);
        for (const lang of ['en', 'id']) {
          await clickAway(person.driver.findElement(By.css(`[data-lang="${lang}"]`)));
          await person.ready(lang);
          const [{ pid }] = programsOf(launcher.folder);
          const pages = descendantsOf(pid).filter((one) => one.name.startsWith('WebKitWebProces'));
          assert.ok(pages.length > 0, 'the launcher has a web process');
          const watched = [{ pid, name: 'the launcher', most: size / 2 },
            ...pages.map((page) => ({ pid: page.pid, name: 'its page', most: 3 * size }))];
          const before = watched.map((one) => peakFromNow(one.pid));

          assert.equal(await openInImport(file), await word('code.export_not_ours'));
          watched.forEach((one, i) => {
            const grew = memoryOf(one.pid, 'VmHWM') - before[i];
            const said = `${one.name} grew by ${Math.round(grew / MiB)} MiB for a file of ${size / MiB} MiB (${lang})`;
            t.diagnostic(said);
            assert.ok(grew < one.most, said);
          });
        }
        fs.rmSync(file);
      });
  }
});
