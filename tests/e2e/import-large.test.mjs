// Import… handed a large file that is no address book exported by this app, in the launcher itself: refused in the
// passphrase dialog with the program's sentence, in the page's language, the dialog left open for another try. A file
// that cannot be a sealed record from its first character on is not read whole for that: neither the launcher nor
// its page grows by the file's size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { clickAway, descendantsOf, programsOf, removeFolder, startLauncher } from './lib/launcher.mjs';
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
  let launcher;
  let person;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-large-'));
  before(async () => {
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
  });
  after(async () => {
    await launcher?.stop();
    removeFolder(folder);
  });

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

  test('100 MiB of zero bytes: refused with the sentence, the launcher and its page growing by far less', async () => {
    const file = path.join(folder, 'zeros.pelbook');
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, 100 * MiB);
    const [{ pid }] = programsOf(launcher.folder);
    const pages = descendantsOf(pid).filter(({ name }) => name.startsWith('WebKitWebProces'));
    assert.ok(pages.length > 0, 'the launcher has a web process');
    const watched = [{ pid, name: 'the launcher' }, ...pages.map((page) => ({ ...page, name: 'its page' }))];
    const before = watched.map(({ pid: one }) => peakFromNow(one));

    assert.equal(await openInImport(file), await word('code.export_not_ours'));
    watched.forEach(({ pid: one, name }, i) => {
      const grew = memoryOf(one, 'VmHWM') - before[i];
      assert.ok(grew < 100 * MiB, `${name} grew by ${Math.round(grew / MiB)} MiB for a file of 100 MiB`);
    });
  });

  // A text that starts as a sealed record may be one: it is read whole, and refused as the whole file says.
  test('16 MiB of a JSON object that is no sealed record: refused with the sentence, in English and Indonesian', async () => {
    const file = path.join(folder, 'object.pelbook');
    fs.writeFileSync(file, `{"entries": "${'x'.repeat(16 * MiB)}"}`);
    for (const lang of ['en', 'id']) {
      await clickAway(person.driver.findElement(By.css(`[data-lang="${lang}"]`)));
      await person.ready(lang);
      assert.equal(await openInImport(file), await word('code.export_not_ours'));
    }
  });
});
