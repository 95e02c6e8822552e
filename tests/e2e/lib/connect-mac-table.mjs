// Connect by MAC from a Neighbours row, with and without an entry saved for that device by its MAC (its password
// kept in the credential store), and whatever the person left in User and Password. The button fills the
// sign-in block as a pick does: the entry saved for the device is linked, its user and kept password serve, and
// only what the person typed is put back over them: a User that is not empty (another user unlinks the entry), a
// Password that is not empty. The device lives in a network namespace of its own across an adapter pair and is
// new to each launcher: every Connect that passes the block's checks reaches the first-contact question, and
// once the device is trusted, its sign-in.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startDevice } from './devsim.mjs';
import { startKeyring } from './keyring.mjs';
import { startLauncher } from './launcher.mjs';
import { deviceKey, holdNamespace, pairWith, unpair } from './link-pair.mjs';
import { Person, readJson } from './person.mjs';

const MAC = '02:4B:56:00:AD:03';
const SAVED_AT = '02-4b-56-00-ad-03';  // another spelling of the same MAC, as a person may have saved it
const PASSWORD = 'Pw-saved-by-mac-3';
const SAVED_NAME = 'Rack 3 router';

// What a row ends in: a sentence before anything is asked of the device, or the first-contact question for
// `who` and, once trusted, the sign-in's outcome.
const refused = (text) => ({ refused: text });
const signIn = (who, outcome) => ({ who, outcome });
const SIGNED_KEPT = (who) => ({ text: `Opened ${who} on port 17845, the app service. Signed in with the saved password.`, kind: 'ok' });
const SIGNED_TYPED = (who) => ({ text: `Opened ${who} on port 17845, the app service. Signed in.`, kind: 'ok' });
const WRONG_USER = { text: /^The password was refused/, kind: 'bad' };
const NOTHING_TO_SEND = { text: 'Type the user and password first.', kind: 'bad' };

// saved: an entry for the device by its MAC keeps the password; user: what User holds when Connect by MAC is
// pressed ("" empty, "admin" the entry's user, "guest" another); typed: whether Password holds the password.
export const rows = [
  { saved: true, user: '', typed: true, ends: signIn(SAVED_NAME, SIGNED_TYPED(SAVED_NAME)) },
  { saved: true, user: '', typed: false, ends: signIn(SAVED_NAME, SIGNED_KEPT(SAVED_NAME)) },
  { saved: true, user: 'admin', typed: true, ends: signIn(SAVED_NAME, SIGNED_TYPED(SAVED_NAME)) },
  { saved: true, user: 'admin', typed: false, ends: signIn(SAVED_NAME, SIGNED_KEPT(SAVED_NAME)) },
  // Another user unlinks the entry: its kept password is never sent for that user.
  { saved: true, user: 'guest', typed: true, ends: signIn(SAVED_NAME, WRONG_USER) },
  { saved: true, user: 'guest', typed: false, ends: signIn(SAVED_NAME, NOTHING_TO_SEND) },
  { saved: false, user: '', typed: true, ends: refused('Type the user first.') },
  { saved: false, user: '', typed: false, ends: refused('Type the user first.') },
  { saved: false, user: 'admin', typed: true, ends: signIn('mac-saved-lab', SIGNED_TYPED('mac-saved-lab')) },
  { saved: false, user: 'admin', typed: false, ends: refused('Type the password first.') },
  { saved: false, user: 'guest', typed: true, ends: signIn('mac-saved-lab', WRONG_USER) },
  { saved: false, user: 'guest', typed: false, ends: refused('Type the password first.') },
];

// The rows of the table whose entry is saved (saved true) or not, each against a launcher of its own, on a link
// named by `tag` (a few letters), so that two halves of the table can run at once.
export function connectByMacTable(saved, tag) {
  const NEAR = `${tag}-near`;
  const FAR = `${tag}-far`;
  describe(`Connect by MAC of a Neighbours row, ${saved ? 'saved by its MAC' : 'not saved'}`, () => {
    let holder;
    let device;
    let keyring;
    const key = deviceKey();

    before(async () => {
      keyring = await startKeyring();
      keyring.use();
      holder = await holdNamespace();
      pairWith(holder, NEAR, FAR, '169.254.5');
      device = await startDevice(['--listen', '169.254.5.2:17845', '--listen', `[fe80::2%${FAR}]:17845`,
        '--password', PASSWORD, '--discovery', '--hostname', 'mac-saved-lab', '--serial', 'KV24SAVEDMAC', '--mac', MAC,
        '--iface', 'br-lan', '--device-key', key.seed], { via: ['nsenter', '-t', String(holder.pid), '-n'] });
    });
    after(async () => {
      await device?.stop();
      holder?.kill();
      unpair(NEAR);
      await keyring?.stop();
    });

    for (const row of rows.filter((r) => r.saved === saved)) {
      const name = `${row.saved ? 'saved by its MAC' : 'not saved'}, User ${row.user ? `"${row.user}"` : 'empty'}, `
        + `Password ${row.typed ? 'typed' : 'empty'}`;
      test(name, async () => {
        const launcher = await startLauncher();
        try {
          const person = await new Person(launcher).ready();
          if (row.saved) {
            const saved = await launcher.invoke('book_save', {
              req: {
                entry: { id: '', name: SAVED_NAME, address: SAVED_AT, user: 'admin', group: '', store: 'credman' },
                password: PASSWORD,
                bind: null,
              },
            });
            assert.equal(saved.ok, true, JSON.stringify(saved));
            await person.js('return loadBook()');
          }
          // The device heard by the scan at start, picked in Neighbours: its IPv4 address goes into Connect To.
          await person.click('tab-neighbours');
          await person.until('return document.querySelectorAll("#n-table tbody tr[data-key]").length === 1');
          await launcher.driver.findElement(By.css('#n-table tbody tr[data-key] td.strong')).click();
          assert.equal(await person.value('c-address'), '169.254.5.2');
          await person.fill({ 'c-user': row.user, 'c-pass': row.typed ? PASSWORD : '' });
          await person.click('n-mac');

          if (row.ends.refused) {
            assert.deepEqual(await person.statusBecomes(row.ends.refused), { text: row.ends.refused, kind: 'warn', count: '' });
            assert.equal(await person.dialogOpen(), false);
            return;
          }
          const question = await person.dialog();
        await launcher.screenshot(`connect-mac-${row.saved ? 'saved' : 'new'}-user-${row.user || 'empty'}-`
          + `${row.typed ? 'typed' : 'no'}-password`);
          assert.equal(question.title, `First connection by MAC to ${row.ends.who}`);
          await person.answer('Trust and connect');
          const { text, kind } = row.ends.outcome;
          await person.until(`const f = document.getElementById("flash");
            return !f.textContent.startsWith("Looking") && !f.textContent.startsWith("Connecting") && f.className.includes(arguments[0])`,
          undefined, kind);
          const status = await person.status();
          if (text instanceof RegExp) assert.match(status.text, text);
          else assert.equal(status.text, text);
          assert.equal(status.kind, kind);
          // The entry saved for the device is as it was: the road changes nothing in the book.
          if (row.saved) {
            const entries = readJson(launcher.data, 'addressbook.json').entries;
            assert.deepEqual(entries.map((e) => [e.name, e.address, e.user, e.store]),
              [[SAVED_NAME, SAVED_AT, 'admin', 'credman']]);
          }
        } finally {
          await launcher.stop();
        }
      });
    }
  });
}
