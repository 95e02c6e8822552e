// A locked keyring never freezes the launcher: a save whose password goes into the credential store waits for
// the keyring's unlock prompt (gnome-keyring's own, on the launcher's display), and meanwhile the page's other
// calls are answered and WebDriver, which goes through the program's window loop, still reaches the page. The
// save then ends as the person answers the prompt: kept once the keyring is unlocked, refused as before when
// the prompt is dismissed, and a refused save changes nothing: the book and both stores stay as they were.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startLauncher, until } from './lib/launcher.mjs';
import { KEYRING_PASSWORD, startKeyring } from './lib/keyring.mjs';
import { Person, readJson } from './lib/person.mjs';
import { startDevice } from './lib/devsim.mjs';

function entry(name, { id = '', store = 'credman', password = `the password of ${name}` } = {}) {
  return {
    req: {
      entry: { id, name, address: '10.0.0.1', user: 'admin', group: '', store },
      password,
    },
  };
}

// A file of the data folder as its bytes, or null when it is not there.
function bytesOf(folder, name) {
  const file = path.join(folder, name);
  return fs.existsSync(file) ? fs.readFileSync(file) : null;
}

// Whether the keyring holds an item for the entry's id, locked or not (asking never prompts).
function keyringHolds(keyring, id) {
  const reply = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.SearchItems',
    `dict:string:string:target,${id}.Kelvra Pellora`],
  { encoding: 'utf8', env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  return /object path "\/org\/freedesktop\/secrets\/collection\//.test(reply);
}

// Calls the command in the page without waiting for it; held(launcher) then gives its answer once it came,
// else null.
async function startCall(launcher, name, args) {
  await launcher.driver.executeScript(
    `const [name, args] = arguments;
     window.heldAnswer = null;
     window.pellora.invoke(name, args).then(
       (value) => { window.heldAnswer = { ok: true, value }; },
       (error) => { window.heldAnswer = { ok: false, error }; });`,
    name, args);
}
// How long the keyring's prompt (a program the session bus starts) and the answers after it may take on a machine
// busy with other work; each wait ends as soon as what it waits for is there.
const PROMPT_WAIT = 90000;

const heldAnswer = (launcher) => launcher.driver.executeScript('return window.heldAnswer;');

// The windows on the display besides the launcher's: the keyring's prompt, once it is up.
function promptWindows(display) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
  return tree.split('\n').flatMap((line) => {
    const found = /^\s+(0x[0-9a-f]+) "(.*)": \(/.exec(line);
    return found && /keyring|unlock/i.test(found[2]) ? [{ id: String(Number(found[1])), name: found[2] }] : [];
  });
}

function xdotool(display, ...args) {
  execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
}

describe('a locked keyring', () => {
  let keyring;
  let launcher;
  before(async () => {
    keyring = await startKeyring();
    keyring.use();
    launcher = await startLauncher();
    await keyring.promptOn(launcher.display);
  });
  after(async () => {
    await launcher?.stop();
    await keyring?.stop();
  });

  // A frozen window loop holds every WebDriver call too: the prompt is then dismissed, so that the launcher
  // comes back and the test can end, and the test fails. A page that answers does so at once; the bound is for a
  // machine busy with other work.
  async function within(work, what) {
    const late = sleep(60000).then(() => 'late');
    const done = await Promise.race([work, late]);
    if (done !== 'late') return done;
    for (const prompt of promptWindows(launcher.display)) {
      xdotool(launcher.display, 'windowfocus', '--sync', prompt.id);
      xdotool(launcher.display, 'key', 'Escape');
    }
    return assert.fail(`${what} was not answered in 60 s while the keyring's prompt was open`);
  }

  // The keyring locked, the call started, and the prompt it opens answered: unlocked, or dismissed. Gives the
  // call's answer.
  async function throughThePrompt(command, args, unlock) {
    await keyring.lock();
    await within(startCall(launcher, command, args), `the call of ${command}`);
    const [prompt] = await until(() => promptWindows(launcher.display).length && promptWindows(launcher.display),
      PROMPT_WAIT, 'the keyring\'s unlock prompt');
    answerPrompt(prompt, unlock);
    return until(() => heldAnswer(launcher), PROMPT_WAIT, `the answer of ${command}`);
  }

  function answerPrompt(prompt, unlock) {
    xdotool(launcher.display, 'windowfocus', '--sync', prompt.id);
    if (unlock) {
      xdotool(launcher.display, 'type', '--delay', '20', KEYRING_PASSWORD);
      xdotool(launcher.display, 'key', 'Return');
    } else {
      xdotool(launcher.display, 'key', 'Escape');
    }
  }

  // Starts the save, waits for its prompt, and checks that the page is answered meanwhile. Gives the prompt.
  async function saveHeldByThePrompt(name) {
    await keyring.lock();
    const started = within(startCall(launcher, 'book_save', entry(name)), 'the call of book_save');
    started.catch(() => {});  // awaited below, once the prompt is up
    const [prompt] = await until(() => promptWindows(launcher.display).length && promptWindows(launcher.display),
      PROMPT_WAIT, 'the keyring\'s unlock prompt');
    await started;
    for (const command of ['app_info', 'book_list', 'vault_state']) {
      const answer = await within(launcher.invoke(command, {}), command);
      assert.equal(answer.ok, true, `${command} answered while the prompt is open: ${JSON.stringify(answer)}`);
    }
    const listed = await launcher.invoke('book_list', {});
    // The password is kept before the book names the entry, so that no moment (a kill included) finds the entry
    // naming a store that lacks it.
    assert.equal(listed.value.entries.some((e) => e.name === name), false,
      'the book names the entry only once its password is kept');
    await launcher.screenshot('keyring-locked-page-while-prompting');
    assert.equal(await heldAnswer(launcher), null, 'the save waits for the prompt');
    return prompt;
  }

  test('the save waits for the unlock prompt while the page answers, and keeps the password once unlocked', async () => {
    const prompt = await saveHeldByThePrompt('Unlocked later');
    xdotool(launcher.display, 'windowfocus', '--sync', prompt.id);
    xdotool(launcher.display, 'type', '--delay', '20', KEYRING_PASSWORD);
    xdotool(launcher.display, 'key', 'Return');
    const answer = await until(() => heldAnswer(launcher), PROMPT_WAIT, 'the save\'s answer');
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.value.name, 'Unlocked later');
    const saved = readJson(launcher.data, 'addressbook.json').entries.find((e) => e.name === 'Unlocked later');
    assert.equal(saved.store, 'credman');
    // The password is in the keyring: an export with passwords carries it, and once the entry is gone, the
    // export's preview counts it with the entry it would bring back.
    const passphrase = 'carry the book along';
    const exported = await launcher.invoke('book_export', { passphrase, withPasswords: true });
    assert.equal(exported.ok, true, JSON.stringify(exported));
    assert.equal((await launcher.invoke('book_delete', { id: saved.id })).ok, true);
    const preview = await launcher.invoke('book_import_preview', { text: fs.readFileSync(exported.value, 'utf8'), passphrase });
    assert.equal(preview.ok, true, JSON.stringify(preview));
    assert.equal(preview.value.passwords, 1);
    assert.equal((await launcher.invoke('book_import_cancel', {})).ok, true);
  });

  test('a dismissed prompt is the refusal the save always gave, and the page never stopped answering', async () => {
    const before = bytesOf(launcher.data, 'addressbook.json');
    const prompt = await saveHeldByThePrompt('Dismissed');
    answerPrompt(prompt, false);
    const answer = await until(() => heldAnswer(launcher), PROMPT_WAIT, 'the save\'s answer');
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^Credential Manager: /);
    assert.equal((await launcher.invoke('app_info', {})).ok, true);
    assert.deepEqual(bytesOf(launcher.data, 'addressbook.json'), before, 'the refused save left the book as it was');
    assert.equal((await launcher.invoke('book_list', {})).value.entries.some((e) => e.name === 'Dismissed'), false);

    // Saved again, and kept this time: one entry, not two.
    const again = await throughThePrompt('book_save', entry('Dismissed'), true);
    assert.equal(again.ok, true, JSON.stringify(again));
    const named = readJson(launcher.data, 'addressbook.json').entries.filter((e) => e.name === 'Dismissed');
    assert.equal(named.length, 1);
    assert.equal(keyringHolds(keyring, named[0].id), true);
  });

  test('a move into the keyring whose prompt is dismissed leaves the entry in the vault with its password', async () => {
    assert.equal((await launcher.invoke('vault_create', { master: 'a master password of some length' })).ok, true);
    const inVault = await launcher.invoke('book_save', entry('In the vault', { store: 'vault' }));
    assert.equal(inVault.ok, true, JSON.stringify(inVault));
    const book = bytesOf(launcher.data, 'addressbook.json');
    const vault = bytesOf(launcher.data, 'vault.json');

    const refused = await throughThePrompt('book_save',
      entry('In the vault', { id: inVault.value.id, store: 'credman', password: null }), false);
    assert.equal(refused.ok, false, JSON.stringify(refused));
    assert.match(refused.error, /^Credential Manager: /);
    assert.deepEqual(bytesOf(launcher.data, 'addressbook.json'), book, 'the entry still names the vault');
    assert.deepEqual(bytesOf(launcher.data, 'vault.json'), vault, 'the vault still holds its password');
    assert.equal(keyringHolds(keyring, inVault.value.id), false);

    // Moved again with the keyring unlocked: the password follows the entry.
    const moved = await throughThePrompt('book_save',
      entry('In the vault', { id: inVault.value.id, store: 'credman', password: null }), true);
    assert.equal(moved.ok, true, JSON.stringify(moved));
    assert.equal(readJson(launcher.data, 'addressbook.json').entries.find((e) => e.id === inVault.value.id).store,
      'credman');
    assert.equal(keyringHolds(keyring, inVault.value.id), true);
  });
});

// Connect with an entry whose password the locked keyring keeps: the keyring's prompt asks for its password, and
// dismissing it is said as the store's own refusal, never as a password that was not kept.
describe('a locked keyring at Connect', () => {
  const PASSWORD = 'kept-behind-the-lock';
  let keyring;
  let device;
  let launcher;
  before(async () => {
    keyring = await startKeyring();
    keyring.use();
    device = await startDevice(['--listen', '127.0.0.1:0', '--password', PASSWORD]);
    launcher = await startLauncher();
    await keyring.promptOn(launcher.display);
  });
  after(async () => {
    await launcher?.stop();
    await device?.stop();
    await keyring?.stop();
  });

  test('a dismissed prompt says the store refused, and nothing was sent', async () => {
    const person = await new Person(launcher).ready();
    const address = `127.0.0.1:${device.port}`;
    const saved = await launcher.invoke('book_save', {
      req: { entry: { id: '', name: 'Behind the lock', address, user: 'admin', group: '', store: 'credman' },
        password: PASSWORD, bind: null },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    await person.js('return loadBook()');
    await person.pickEntry(saved.value.id);
    assert.equal(await person.value('c-pass'), '');
    await keyring.lock();

    await person.click('c-go');
    assert.equal((await person.dialog()).title, 'First connection to Behind the lock');
    await person.answer('Trust and connect');
    const [prompt] = await until(() => promptWindows(launcher.display).length && promptWindows(launcher.display),
      PROMPT_WAIT, 'the keyring\'s unlock prompt');
    await launcher.screenshot('keyring-locked-connect-prompt');
    xdotool(launcher.display, 'windowfocus', '--sync', prompt.id);
    xdotool(launcher.display, 'key', 'Escape');
    const sentence = 'Credential Manager: Couldn\'t access platform secure storage: the keyring that holds it stayed locked';
    assert.deepEqual(await person.statusBecomes(sentence, PROMPT_WAIT), { text: sentence, kind: 'bad', count: '' });
    // Only the key check reached the device: no sign-in was tried without the password.
    assert.equal((await device.stats()).requests, 0);
  });
});
