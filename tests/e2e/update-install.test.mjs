// Update now in the real web view: Settings, Check for updates, the offer, Update now; the release is downloaded
// from the test update source over HTTPS, checked, put in place of the running executable, started with its
// token, and the new version's launcher opens while this one ends. The new version is the test build itself
// (without its debugging sections) with bytes appended: an ELF file runs the same with them, and it is a distinct
// file with its own digest.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { binary, programsOf, removeFolder, startLauncher, stopAll, until } from './lib/launcher.mjs';
import { Person } from './lib/person.mjs';
import { offerVersion, startUpdateSource } from './lib/update-source.mjs';
import { windowsTitled } from './lib/xwindows.mjs';

const words = {
  en: { now: 'Update now', title: 'Version 1.0.0 is available' },
  id: { now: 'Perbarui sekarang', title: 'Versi 1.0.0 tersedia' },
};

for (const lang of ['en', 'id']) {
  describe(`Update now (${lang})`, () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-update-'));
    let source;
    let launcher;
    after(async () => {
      await stopAll(launcher ? [launcher] : []);
      await source?.stop();
      removeFolder(work);
    });

    test('downloads, installs, and the new version opens its launcher', async () => {
      // The test build without its debugging sections is a tenth of its size and runs the same: the download, the
      // checks and the copy stay quick on a busy machine.
      execFileSync('strip', ['--strip-debug', '-o', path.join(work, 'stripped'), binary]);
      const stripped = fs.readFileSync(path.join(work, 'stripped'));
      const newVersion = Buffer.concat([stripped, Buffer.from(`\npellora 1.0.0 for the update test (${lang})\n`)]);
      source = await startUpdateSource();
      const folder = await offerVersion(source, work, newVersion);
      launcher = await startLauncher({ folder, args: ['--lang', lang], recordExit: true, env: source.env });
      const person = new Person(launcher);
      await person.ready(lang);

      await person.click('tab-settings');
      await person.click('s-check');
      const offer = await person.dialog();
      assert.equal(offer.title, words[lang].title);
      await person.answer(words[lang].now);

      // The launcher that installed ends by itself with code 0, after its answer.
      await until(() => launcher.exitCode() !== null, 150000, 'the end of the running version');
      assert.equal(launcher.exitCode(), 0);
      assert.equal(await source.count('/files/pellora-1.0.0'), 1);

      // The new version runs from the executable's path, started with exactly its token.
      const [started] = await until(() => {
        const found = programsOf(folder);
        return found.length ? found : null;
      }, 30000, 'the new version running');
      assert.equal(started.words.length, 3);
      assert.equal(started.words[1], '--update-token');
      assert.match(started.words[2], /^[0-9a-f]{32}$/);
      // Its launcher window is shown on the display the old one used.
      await until(() => windowsTitled(launcher.display, 'Kelvra Pellora').some((w) => w.mapped), 30000,
        'the new launcher window');

      const exe = path.join(folder, 'pellora');
      assert.ok(fs.readFileSync(exe).equals(newVersion), 'the new version is in place');
      assert.equal(fs.statSync(exe).mode & 0o7777, 0o755);
      assert.ok(fs.readFileSync(`${exe}.old`).equals(fs.readFileSync(binary)), 'the old version is kept beside it');
      // The installer saw the marker and removed it; the download became the executable.
      assert.deepEqual(fs.readdirSync(path.join(folder, 'data', 'updates')), []);
    });
  });
}
