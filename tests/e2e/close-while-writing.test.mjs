// The launcher closed (its window closed, or SIGTERM) while it writes: the process hides its windows and ends by
// itself only once the write is over. An import of 3,000 entries kept in the vault, closed while its passwords go
// into the vault: every entry of the book then has its password there. Update now with a new version that never
// announces itself, closed while the installer waits for it: the running version is put back, the same bytes
// and mode, before the process ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { binary, makeInstall, programsOf, startLauncher, until } from './lib/launcher.mjs';
import { Person, readJson, writeJson } from './lib/person.mjs';
import { offerVersion, startUpdateSource } from './lib/update-source.mjs';
import { windowsTitled } from './lib/xwindows.mjs';

const sealedFiles = path.join(path.dirname(binary), '..', 'tests', 'sealed_files', 'sealed-files');
const PASSPHRASE = 'a passphrase to carry the book';
const MASTER = 'the vault master of this PC';
const COUNT = 3000;

// The ways a person or the system ends the launcher: its window closed, or SIGTERM to its process. Either way
// no window of the launcher stays shown.
const hidden = (launcher) => until(() => windowsTitled(launcher.display, 'Kelvra Pellora').every((w) => !w.mapped),
  30000, 'the launcher hidden');
const closes = {
  'the window closed': async (launcher) => {
    await launcher.driver.close();
    await hidden(launcher);
  },
  SIGTERM: async (launcher, pid) => {
    process.kill(pid, 'SIGTERM');
    await hidden(launcher);
  },
};

// The one process started from the install folder: the launcher itself, not the shell that records its end.
function launcherPid(folder) {
  const [only] = programsOf(folder);
  assert.ok(only, 'the launcher runs');
  return only.pid;
}

describe('closing the launcher while it writes', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-close-'));
  const launchers = [];
  let source;
  after(async () => {
    for (const launcher of launchers) {
      for (const { pid } of programsOf(launcher.folder)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      await launcher.stop();
    }
    await source?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const exported = path.join(work, 'many.pelbook');
  execFileSync(sealedFiles, ['export', exported, PASSPHRASE, String(COUNT)]);

  for (const [how, close] of Object.entries(closes)) {
    test(`an import of ${COUNT} vault entries, ${how} during its apply: every entry has its password`, async () => {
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
      await person.answer('Import');

      // The entries are saved first, then their passwords go into the vault one by one: close in between.
      await until(() => readJson(launcher.data, 'addressbook.json').entries.length === COUNT, 60000,
        'the entries saved');
      assert.equal(await person.js('return document.getElementById("dialog").getAttribute("aria-busy")'), 'true');
      await close(launcher, pid);

      await until(() => launcher.exitCode() !== null, 300000, 'the end of the process');
      assert.equal(launcher.exitCode(), 0);
      const book = readJson(launcher.data, 'addressbook.json').entries;
      assert.equal(book.length, COUNT);
      const kept = new Map(execFileSync(sealedFiles, ['vault', path.join(launcher.data, 'vault.json'), MASTER],
        { encoding: 'utf8', maxBuffer: 16 << 20 }).split('\n').filter(Boolean).map((line) => {
        const blank = line.indexOf(' ');
        return [line.slice(0, blank), line.slice(blank + 1)];
      }));
      const lacking = book.filter((entry, i) => entry.store !== 'vault' || kept.get(entry.id) !== `password ${i}`);
      assert.deepEqual(lacking.map((entry) => entry.id), [], 'every entry kept in the vault with its password');
      assert.equal(kept.size, COUNT);
    });
  }

  for (const [how, close] of Object.entries(closes)) {
    test(`Update now, ${how} while the new version does not announce itself: this version is put back`, async () => {
      // A new version that starts, says nothing, and ends a few seconds later: the installer puts this one back.
      const newVersion = Buffer.from('#!/bin/sh\n# pellora 1.0.0 that never starts its launcher\nsleep 6\n');
      source ??= await startUpdateSource();
      const folder = await offerVersion(source, work, newVersion);
      const launcher = await startLauncher({ folder, recordExit: true, env: source.env });
      launchers.push(launcher);
      const person = await new Person(launcher).ready();
      const pid = launcherPid(folder);
      const exe = path.join(folder, 'pellora');
      const mode = fs.statSync(exe).mode;

      await person.click('tab-settings');
      await person.click('s-check');
      await person.dialog();
      await person.answer('Update now');
      // The new version is in place and started; this one waits for its start marker.
      await until(() => fs.existsSync(`${exe}.old`) && fs.readFileSync(exe).equals(newVersion), 60000,
        'the new version in place');
      await close(launcher, pid);

      await until(() => launcher.exitCode() !== null, 120000, 'the end of the process');
      assert.equal(launcher.exitCode(), 0);
      assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(binary)), 'this version is back in place');
      assert.equal(fs.statSync(exe).mode, mode);
      assert.equal(fs.existsSync(`${exe}.old`), false);
    });
  }
});
