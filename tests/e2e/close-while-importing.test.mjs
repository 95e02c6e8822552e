// The launcher closed (its window closed, or SIGTERM) during the apply of an import whose entries keep their
// passwords in the vault: the process hides its windows and ends by itself only once the apply is over, and
// every entry of the book then has its password in the vault. Another process holds vault.json's lock file while
// the close comes, so the apply is sure to be under way, waiting at its vault step, when the launcher is closed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { closes, launcherPid } from './lib/closing.mjs';
import { binary, makeInstall, removeFolder, startLauncher, stopAll, until } from './lib/launcher.mjs';
import { holdLock, Person, readJson, writeJson } from './lib/person.mjs';

const sealedFiles = path.join(path.dirname(binary), '..', 'tests', 'sealed_files', 'sealed-files');
const PASSPHRASE = 'a passphrase to carry the book';
const MASTER = 'the vault master of this PC';
// The window's close on the size a person met; SIGTERM, the same road, on a smaller file to keep the run short.
const COUNTS = { 'the window closed': 3000, SIGTERM: 1000 };

describe('closing the launcher during an import apply', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-close-'));
  const launchers = [];
  const holders = [];
  after(async () => {
    for (const holder of holders) holder.release();
    await stopAll(launchers);
    removeFolder(work);
  });

  for (const [how, close] of Object.entries(closes)) {
    const count = COUNTS[how];
    test(`an import of ${count} vault entries, ${how} during its apply: every entry has its password`, async () => {
      const exported = path.join(work, `${count}.pelbook`);
      execFileSync(sealedFiles, ['export', exported, PASSPHRASE, String(count)]);
      const folder = makeInstall();
      writeJson(path.join(folder, 'data'), 'addressbook.json', { entries: [], workspaces: [] });
      const launcher = await startLauncher({ folder, recordExit: true });
      launchers.push(launcher);
      const person = await new Person(launcher).ready();
      const pid = launcherPid(folder);
      assert.equal((await launcher.invoke('vault_create', { master: MASTER })).ok, true);

      await person.click('tab-managed');
      await person.driver.findElement(By.id('m-import-file')).sendKeys(exported);
      await person.dialog();
      const [pass] = await person.driver.findElements(By.css('#dialog input[type="password"]'));
      await pass.sendKeys(PASSPHRASE);
      await person.answer('Open');
      await person.until('return document.querySelector("#dialog .import-summary") !== null', 60000);
      const holder = await holdLock(path.join(launcher.data, 'vault.json.lock'));
      holders.push(holder);
      await person.answer('Import');

      await person.until('return document.getElementById("dialog").getAttribute("aria-busy") === "true"', 60000);
      await close(launcher, pid);
      // The apply waits for the vault's lock file, for a bounded while: the process stays, hidden, and nothing of
      // the import is in the book yet. The lock goes as soon as that is seen, so that the apply's wait ends well
      // inside its bound however slowly the close came; that the process waited for the apply, and did not end
      // at the close, the book and the vault it leaves show below.
      assert.equal(launcher.exitCode(), null, 'the process waits for the apply');
      assert.equal(readJson(launcher.data, 'addressbook.json').entries.length, 0);
      holder.release();

      await until(() => launcher.exitCode() !== null, 300000, 'the end of the process');
      assert.equal(launcher.exitCode(), 0);
      const book = readJson(launcher.data, 'addressbook.json').entries;
      assert.equal(book.length, count);
      const kept = new Map(execFileSync(sealedFiles, ['vault', path.join(launcher.data, 'vault.json'), MASTER],
        { encoding: 'utf8', maxBuffer: 16 << 20 }).split('\n').filter(Boolean).map((line) => {
        const blank = line.indexOf(' ');
        return [line.slice(0, blank), line.slice(blank + 1)];
      }));
      const lacking = book.filter((entry, i) => entry.store !== 'vault' || kept.get(entry.id) !== `password ${i}`);
      assert.deepEqual(lacking.map((entry) => entry.id), [], 'every entry kept in the vault with its password');
      assert.equal(kept.size, count);
    });
  }
});
