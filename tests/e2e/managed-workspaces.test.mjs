// Workspaces in the launcher itself, over its real address book: one edited (its devices ticked as it lists
// them, an id the book no longer holds dropped, renamed), and one opened, which starts a real session process
// of the program per device, each with exactly its own command line, none started twice by a double click,
// and every one collected by the launcher when it ends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { clickAway, startLauncher } from './lib/launcher.mjs';
import {
  dialogOpens, endSessions, entry, js, plantBook, pressDialogButton, readBook, sessionsOf, startScanSaid, statusIs,
  waitFor, waitForSessions,
} from './managed-kit.mjs';

const chooseWorkspace = (launcher, id) => js(launcher,
  'const s = document.getElementById("m-ws"); s.value = arguments[0]; s.dispatchEvent(new Event("change"))', id);
const buttonsOff = (launcher) => js(launcher,
  'return ["m-ws-open", "m-ws-edit", "m-ws-delete"].map((id) => document.getElementById(id).disabled)');

// The words of a session for one entry, without the program's path.
const sessionWords = (lang, id, address, user) =>
  ['--new-session', '--lang', lang, '--entry', id, '--', address, ...(user ? [user] : [])];

describe('workspaces over the real address book', () => {
  let launcher;
  before(async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
    plantBook(folder, [
      entry('e1', 'Core <b>1</b>', '127.0.0.11', 'lab'),
      entry('e2', '127.0.0.12', '127.0.0.12'),
      entry('e3', 'Spare', '127.0.0.13', '', ''),
    ], [{ id: 'w1', name: 'Lab', entries: ['e1', 'gone', 'e2'] }]);
    launcher = await startLauncher({ folder });
    await waitFor(launcher, 'return typeof mGrid === "object" && book.length === 3 && workspaces.length === 1');
    await startScanSaid(launcher);
  });
  after(async () => {
    await endSessions(sessionsOf(launcher ?? { folder: '/nonexistent' }));
    await launcher?.stop();
  });

  test('a name that looks like markup is only ever text: in the list and in the titles of its dialogs', async () => {
    await js(launcher, 'mGrid.select("e1", true)');
    await waitFor(launcher, 'return !document.getElementById("m-edit").disabled');
    for (const [button, title] of [['m-edit', 'Edit Core <b>1</b>'], ['m-remove', 'Remove Core <b>1</b> from Managed?']]) {
      await js(launcher, 'document.getElementById(arguments[0]).click()', button);
      await dialogOpens(launcher);
      assert.equal(await js(launcher, 'return document.getElementById("dialog-title").textContent'), title);
      assert.equal(await js(launcher, 'return document.querySelectorAll("#dialog b, #m-table b").length'), 0);
      await pressDialogButton(launcher, 'Cancel');
      await waitFor(launcher, 'return document.getElementById("scrim").hidden');
    }
    assert.equal(readBook(launcher).entries.length, 3);
  });

  test('the list offers the workspace; its buttons come on when it is chosen', async () => {
    assert.deepEqual(await js(launcher, 'return [...document.getElementById("m-ws").options].map((o) => o.textContent)'),
      ['Workspace…', 'Lab (3)']);
    assert.deepEqual(await buttonsOff(launcher), [true, true, true]);
    await chooseWorkspace(launcher, 'w1');
    assert.deepEqual(await buttonsOff(launcher), [false, false, false]);
  });

  test('edits the workspace: its devices ticked, a gone id dropped, names as text, renamed on one save', async () => {
    await js(launcher, 'document.getElementById("m-ws-edit").click()');
    await dialogOpens(launcher);
    assert.equal(await js(launcher, 'return document.getElementById("dialog-title").textContent'), 'Workspace Lab');
    const boxes = await js(launcher, `return [...document.querySelectorAll("#dialog input[type=checkbox]")]
      .map((b) => [b.id, b.checked, b.closest("label").textContent.trim()])`);
    assert.deepEqual(boxes, [
      ['ws-e1', true, 'Core <b>1</b> - 127.0.0.11'],
      ['ws-e2', true, '127.0.0.12'],
      ['ws-e3', false, 'Spare - 127.0.0.13'],
    ]);
    assert.equal(await js(launcher, 'return document.querySelectorAll("#dialog b").length'), 0);

    await js(launcher, `document.querySelector("#dialog input[type=text]").value = "Lab 2";
      document.getElementById("ws-e2").checked = false; document.getElementById("ws-e3").checked = true;`);
    await pressDialogButton(launcher, 'Save', 2);
    await statusIs(launcher, 'Workspace Lab 2 saved, 2 devices.');
    assert.deepEqual(readBook(launcher).workspaces, [{ id: 'w1', name: 'Lab 2', entries: ['e1', 'e3'] }]);
    assert.equal(await js(launcher, 'return document.getElementById("m-ws").value'), 'w1');
    assert.equal(await js(launcher, 'return document.getElementById("m-ws").selectedOptions[0].textContent'),
      'Lab 2 (2)');

    // Cancelling changes nothing.
    const before = fs.statSync(path.join(launcher.data, 'addressbook.json')).ino;
    await js(launcher, 'document.getElementById("m-ws-edit").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, 'Cancel');
    await waitFor(launcher, 'return document.getElementById("scrim").hidden');
    assert.equal(fs.statSync(path.join(launcher.data, 'addressbook.json')).ino, before);
  });

  test('opens one session process per device, once on a double click, each with its own command line', async () => {
    await js(launcher, 'const b = document.getElementById("m-ws-open"); b.click(); b.click();');
    await statusIs(launcher, 'Opening Lab 2: 2 sessions started. 2 wait for a password: Core <b>1</b>, Spare.');
    assert.equal(await js(launcher, 'return document.getElementById("flash").className'), 'status-text warn');
    const sessions = await waitForSessions(launcher, 2);
    await sleep(300);  // a second call would have started its sessions by now
    assert.equal(sessionsOf(launcher).length, 2);
    const words = sessions.map((s) => s.argv).sort((a, b) => a[4].localeCompare(b[4]));
    assert.deepEqual(words, [sessionWords('en', 'e1', '127.0.0.11', 'admin'), sessionWords('en', 'e3', '127.0.0.13')]);
    // No password was kept for them: each reads nothing and waits in its own window.
    assert.deepEqual(sessions.map((s) => s.stdin), ['/dev/null', '/dev/null']);
    assert.deepEqual(await endSessions(sessions), []);
    await waitFor(launcher, 'return !document.getElementById("m-ws-open").disabled');
  });

  test('in Indonesian the sessions start in Indonesian and the sentence is Indonesian', async () => {
    await clickAway(launcher.driver.findElement({ css: '[data-lang="id"]' }));
    await waitFor(launcher,
      'return document.readyState === "complete" && typeof LANG === "string" && LANG === "id" && workspaces.length === 1',
      60000);
    // The page in its new language asks the neighbours again; its sentence would take the status line from
    // the workspace's when the scan ends after the opening. The scan is counted once it has begun (the button
    // is enabled too before it starts).
    await startScanSaid(launcher, 60000);
    await chooseWorkspace(launcher, 'w1');
    await js(launcher, 'document.getElementById("m-ws-open").click()');
    const sentence = await js(launcher, `return t("ws.opened", { name: "Lab 2", n: 2 }) + " " +
      t("ws.waiting", { n: 2, list: "Core <b>1</b>, Spare" })`);
    assert.notEqual(sentence, 'Opening Lab 2: 2 sessions started. 2 wait for a password: Core <b>1</b>, Spare.');
    await statusIs(launcher, sentence);
    const sessions = await waitForSessions(launcher, 2);
    assert.deepEqual(sessions.map((s) => s.argv[2]), ['id', 'id']);
    assert.deepEqual(await endSessions(sessions), []);
    await clickAway(launcher.driver.findElement({ css: '[data-lang="en"]' }));
    await waitFor(launcher, 'return document.readyState === "complete" && typeof LANG === "string" && LANG === "en"',
      60000);
  });

  test('a workspace whose devices are all gone cannot be opened, but can be edited and deleted', async () => {
    const saved = await launcher.invoke('workspace_save', { workspace: { id: '', name: 'Empty', entries: ['gone'] } });
    assert.equal(saved.ok, true);
    assert.deepEqual(saved.value.entries, []);
    await js(launcher, 'loadBook()');
    await waitFor(launcher, 'return workspaces.length === 2');
    await chooseWorkspace(launcher, saved.value.id);
    assert.deepEqual(await buttonsOff(launcher), [true, false, false]);
    const opened = await launcher.invoke('workspace_open', { id: saved.value.id, lang: 'en' });
    assert.deepEqual(opened, { ok: true, value: { started: 0, waiting: [], left_out: 0 } });
    const unknown = await launcher.invoke('workspace_open', { id: 'no such workspace', lang: 'en' });
    assert.deepEqual(unknown, { ok: false, error: 'that address book entry is gone', type: 'string' });
  });
});
