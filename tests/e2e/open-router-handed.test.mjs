// A session process started for a saved entry whose password is kept in the (locked) vault, with that password
// handed over on its standard input, as a workspace opening starts one: open_router signs in with it while the
// vault stays locked. The password is in no process's arguments and in no file of the data folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDevice } from './lib/devsim.mjs';
import { makeInstall, startLauncher } from './lib/launcher.mjs';
import { filesHolding, writeJson } from './lib/person.mjs';

const ENTRY = '00000000000000e1';
const PASSWORD = 'handed-over-5c2e';

describe('open_router with a password handed over on standard input', () => {
  let device;
  let launcher;
  before(async () => {
    device = await startDevice(['--listen', '127.0.0.1:0', '--password', PASSWORD]);
    const folder = makeInstall();
    const data = path.join(folder, 'data');
    const book = { entries: [{ id: ENTRY, name: 'Lab', address: '127.0.0.1', user: 'admin', store: 'vault', group: '' }],
                   workspaces: [] };
    writeJson(data, 'addressbook.json', book);
    const pins = { v: 2, entries: { [ENTRY]: { [device.port]: { spki: device.spki, cert: device.cert, since: 1 } } },
                   addresses: {} };
    writeJson(data, 'pins-by-device.json', pins);
    // WebDriver starts this script, which starts the executable with the password as its standard input.
    fs.writeFileSync(path.join(folder, 'password.txt'), `${PASSWORD}\r\n`);
    fs.writeFileSync(path.join(folder, 'handed'),
      '#!/bin/sh\nhere=$(dirname "$0")\nexec "$here/pellora" "$@" < "$here/password.txt"\n', { mode: 0o755 });
    launcher = await startLauncher({
      folder, program: 'handed',
      args: ['--new-session', '--lang', 'en', '--entry', ENTRY, '--kept-on-stdin', '--', '127.0.0.1', 'admin'],
    });
  });
  after(async () => {
    await device?.stop();
    await launcher?.stop();
  });

  test('the kept password serves its entry while the vault stays locked', async () => {
    const answer = await launcher.invoke('open_router', { req: { address: '127.0.0.1', port: device.port, entry_id: ENTRY } });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.value.entry_id, ENTRY);
    assert.equal(answer.value.status.signed_in, true);

    // Every process but the simulated device, which was told its password on its own command line.
    const others = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name) && Number(name) !== device.child.pid);
    for (const pid of others) {
      let words = '';
      try { words = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1'); } catch { continue; }
      assert.equal(words.includes(PASSWORD), false, `process ${pid}`);
    }
    assert.deepEqual(filesHolding(path.join(launcher.folder, 'data'), PASSWORD), []);
  });
});
