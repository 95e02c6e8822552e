// The portable vault in the launcher itself, against the simulated device on loopback: made from the vault bar,
// a saved device's password kept in it from the sign-in block, the vault locked, and Connect asking for the
// master password (a wrong one said in the dialog, in English and in Indonesian) before the router window
// opens signed in; a workspace opened while the vault is unlocked hands the kept password to its session
// process on standard input, and that process signs in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { connectLab } from './lib/setups.mjs';
import { devicePage, filesHolding, readJson } from './lib/person.mjs';
import { endSessions, waitForSessions } from './managed-kit.mjs';

const HOST = '127.0.0.71';
const PASSWORD = 'Pw-vault-71';
const MASTER = 'a master password of the vault';
const CORE = { id: 'c0de000000000071', name: 'core', address: HOST, user: 'admin', store: 'none', group: '' };

describe('the portable vault', () => {
  const lab = connectLab(HOST, PASSWORD);
  const { launchers, start, install } = lab;

  const bar = (person) => person.js('return document.getElementById("vault-bar").textContent');
  const barBecomes = (person, text) => person.until('return document.getElementById("vault-bar").textContent === arguments[0]', 30000, text);
  // The page draws the bar again after each of its steps (a save reloads the stores): a button found while it is
  // replaced is gone by the time it is pressed, and the press then takes the new one.
  const pressBar = async (person) => {
    for (let tries = 1; ; tries++) {
      try {
        return await person.driver.findElement(By.css('#vault-bar button')).click();
      } catch (error) {
        if (error.name !== 'StaleElementReferenceError' || tries === 5) throw error;
      }
    }
  };
  const masterFields = (person) => person.driver.findElements(By.css('#dialog input[type="password"]'));
  const notice = (person) => person.js('return document.querySelector("#dialog .notice").textContent');
  const sessionsSignedIn = async () => JSON.parse(await lab.device.command('stats')).sessions;

  test('made from the vault bar, a password kept in it, locked, and opened again for Connect', async () => {
    const person = await start(install([CORE]));
    await person.click('tab-managed');
    assert.equal(await bar(person), 'Vault: noneCreate…');

    await pressBar(person);
    const made = await person.dialog();
    assert.equal(made.title, 'Create the portable vault');
    const [first, again] = await masterFields(person);
    await first.sendKeys(MASTER);
    await again.sendKeys(MASTER);
    await person.answer('Create');
    await barBecomes(person, 'Vault: unlockedLock');
    const vaultFile = path.join(launchers.data, 'vault.json');
    assert.equal(fs.statSync(vaultFile).mode & 0o777, 0o600);
    assert.equal(readJson(launchers.data, 'vault.json').format, 'pellora-vault-1');

    // The saved device's password goes into the vault from the sign-in block.
    await person.pickEntry(CORE.id);
    if (!(await person.js('return document.getElementById("c-keep").checked'))) await person.click('c-keep');
    await person.js('const s = document.getElementById("c-store"); s.value = "vault"; s.dispatchEvent(new Event("change"));');
    await person.type('c-pass', PASSWORD);
    await person.click('c-addset');
    await person.statusBecomes('Updated core in Managed (password kept in vault).');
    assert.equal(readJson(launchers.data, 'addressbook.json').entries[0].store, 'vault');
    assert.deepEqual(filesHolding(launchers.data, PASSWORD), []);

    await person.click('tab-managed');
    await pressBar(person);
    await barBecomes(person, 'Vault: lockedUnlock…');

    // Connect needs the kept password: the page asks for the master password first.
    await person.pickEntry(CORE.id);
    await person.click('c-go');
    const asked = await person.dialog();
    assert.equal(asked.title, 'Unlock the vault');
    let [master] = await masterFields(person);
    await master.sendKeys('not the master password');
    await person.answer('Unlock');
    await person.until('return document.querySelector("#dialog .notice").textContent !== ""', 30000);
    assert.equal(await notice(person), 'The master password is wrong, or the vault file has been altered.');
    [master] = await masterFields(person);
    await master.clear();
    await master.sendKeys(MASTER);
    await person.answer('Unlock');
    const router = await person.routerWindow();
    assert.deepEqual((await person.inRouterWindow(router, devicePage)).whoami.body, { ok: true, user: 'admin' });
    await person.statusBecomes('Opened core on port 443, the WebUI\'s HTTPS. Signed in with the saved password.');
    assert.deepEqual(filesHolding(launchers.data, PASSWORD), []);
  });

  test('a workspace hands the kept password to its session on standard input, which signs in', async () => {
    const folder = install([{ ...CORE, store: 'vault' }]);
    let person = await start(folder);
    assert.equal((await launchers.current.invoke('vault_create', { master: MASTER })).ok, true);
    const kept = await launchers.current.invoke('book_save',
      { req: { entry: { ...CORE, store: 'vault' }, password: PASSWORD, bind: null } });
    assert.equal(kept.ok, true, JSON.stringify(kept));
    const workspace = await launchers.current.invoke('workspace_save', { workspace: { id: '', name: 'Lab', entries: [CORE.id] } });
    assert.equal(workspace.ok, true);

    const before = await sessionsSignedIn();
    const opened = await launchers.current.invoke('workspace_open', { id: workspace.value.id, lang: 'en' });
    assert.deepEqual(opened, { ok: true, value: { started: 1, waiting: [], left_out: 0 } });
    const [session] = await waitForSessions(launchers.current, 1);
    assert.match(session.stdin, /^pipe:/);
    assert.equal(session.argv.includes(PASSWORD), false);
    const until = Date.now() + 60000;
    while ((await sessionsSignedIn()) === before && Date.now() < until) await sleep(200);
    assert.equal(await sessionsSignedIn(), before + 1, 'the session process signed in');
    assert.deepEqual(await endSessions([session]), []);
    person = null;
  });

  test('in Indonesian, a wrong master password is said in the dialog in Indonesian', async () => {
    const folder = install([{ ...CORE, store: 'vault' }]);
    await start(folder);
    assert.equal((await launchers.current.invoke('vault_create', { master: MASTER })).ok, true);
    const person = await start(folder, 'id');
    await person.click('tab-managed');
    await barBecomes(person, 'Brankas: tertutupBuka brankas…');
    await pressBar(person);
    await person.dialog();
    const [master] = await masterFields(person);
    await master.sendKeys('bukan kata sandi induk');
    await person.answer('Buka brankas');
    await person.until('return document.querySelector("#dialog .notice").textContent !== ""', 30000);
    assert.equal(await notice(person), 'Kata sandi induk salah, atau berkas brankas telah diubah.');
    assert.equal(await bar(person), 'Brankas: tertutupBuka brankas…');
  });
});
