// The import's file picker as a person meets it on the Indonesian page: it is titled in the page's language and
// opens in the data folder's exports folder, where Export writes, so that the name of an export typed there is
// enough to open it; and picking the file leaves no trace in the user's list of recently used files.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startLauncher, until } from './lib/launcher.mjs';
import { Person } from './lib/person.mjs';
import { windowsTitled } from './lib/xwindows.mjs';

const TITLE = 'Pilih buku alamat hasil ekspor yang akan diimpor';

function xdotool(display, ...args) {
  execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
}

describe('the import picker in Indonesian', () => {
  let launcher;
  let userData;
  let savedDataHome;
  before(async () => {
    // The user's own data folder, where a recent files list would be written.
    userData = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-user-data-'));
    savedDataHome = process.env.XDG_DATA_HOME;
    process.env.XDG_DATA_HOME = userData;
    launcher = await startLauncher({ args: ['--lang', 'id'] });
  });
  after(async () => {
    await launcher?.stop();
    if (savedDataHome === undefined) delete process.env.XDG_DATA_HOME;
    else process.env.XDG_DATA_HOME = savedDataHome;
    fs.rmSync(userData, { recursive: true, force: true });
  });

  test('titled in the page\'s words, opens where Export wrote, and tells no recent files list', async () => {
    const person = await new Person(launcher).ready('id');
    const saved = await launcher.invoke('book_save', {
      req: { entry: { id: '', name: 'Kantor', address: '10.9.8.7', user: 'admin', group: '', store: 'none' },
        password: null, bind: null },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    const exported = await launcher.invoke('book_export', { passphrase: 'bawa buku ini ke mana-mana', withPasswords: false });
    assert.equal(exported.ok, true, JSON.stringify(exported));
    assert.equal(path.dirname(exported.value), path.join(launcher.data, 'exports'));

    await person.click('tab-managed');
    await person.click('m-import');
    const [picker] = await until(() => {
      const shown = windowsTitled(launcher.display, TITLE).filter((w) => w.mapped);
      return shown.length ? shown : null;
    }, 30000, 'the import picker').catch((e) => { execFileSync('/tmp/page-tools/shot', ['/tmp/page-picker-fail.png'], { env: { ...process.env, DISPLAY: launcher.display } }); console.log(execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8', env: { ...process.env, DISPLAY: launcher.display } })); throw e; });
    // Its name alone, typed where the picker opened, opens the export.
    xdotool(launcher.display, 'windowfocus', '--sync', picker.id);
    xdotool(launcher.display, 'type', '--delay', '30', path.basename(exported.value));
    await new Promise((resolve) => { setTimeout(resolve, 500); });
    xdotool(launcher.display, 'key', 'Return');
    const question = await person.dialog(30000);
    assert.equal(question.title, `Impor ${path.basename(exported.value)}`);
    await person.answer('Batal');
    // A recent files list is written a moment after a file is picked, when it is told at all.
    const recent = path.join(userData, 'recently-used.xbel');
    const told = () => fs.existsSync(recent) && fs.readFileSync(recent, 'utf8').includes('.pelbook');
    await until(told, 3000, 'a recent files list').catch(() => {});
    assert.equal(told(), false);
  });
});
