// The Managed tab and the workspaces in the launcher itself, over its real address book: the list and its
// group filter, editing and removing a saved device, and workspaces made, renamed and deleted, with every
// answer on the status line in both languages and no call started twice by a double click.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startKeyring } from './lib/keyring.mjs';
import { clickAway, startLauncher } from './lib/launcher.mjs';
import { dialogOpens, entry, js, plantBook, pressDialogButton, readBook, startScanSaid, statusIs, waitFor } from './managed-kit.mjs';

describe('the Managed tab over the real address book', () => {
  let launcher;
  // A save of a device kept nowhere removes any password of its id from the credential store: the launcher
  // has a throwaway keyring of its own.
  let keyring;
  before(async () => {
    keyring = await startKeyring();
    keyring.use();
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
    plantBook(folder, [
      entry('e1', 'Core <b>1</b>', '127.0.0.11', 'lab'),
      entry('e2', '127.0.0.12', '127.0.0.12', 'home'),
      entry('e3', 'Spare', '127.0.0.13', ''),
    ]);
    launcher = await startLauncher({ folder });
    await waitFor(launcher, 'return typeof mGrid === "object" && book.length === 3');
    await startScanSaid(launcher);
  });
  after(async () => {
    await launcher?.stop();
    await keyring?.stop();
  });

  test('lists the saved devices as text and filters them by group', async () => {
    assert.equal(await js(launcher, 'return document.querySelectorAll("#m-table b").length'), 0);
    assert.equal(await js(launcher, 'return document.getElementById("count-managed").textContent'), '3');
    const options = await js(launcher, 'return [...document.getElementById("m-group").options].map((o) => o.value)');
    assert.deepEqual(options, ['', 'g:home', 'g:lab', 'g:']);
    await js(launcher, 'const s = document.getElementById("m-group"); s.value = "g:lab"; s.dispatchEvent(new Event("change"))');
    const rows = await js(launcher, 'return [...document.querySelectorAll("#m-table tbody tr")].map((r) => r.textContent)');
    assert.equal(rows.length, 1);
    assert.match(rows[0], /Core <b>1<\/b>/);
    await js(launcher, 'const s = document.getElementById("m-group"); s.value = ""; s.dispatchEvent(new Event("change"))');
  });

  test('edits a device; a refused address is said in the dialog, in the person\'s language', async () => {
    await js(launcher, 'mGrid.select("e3", true)');
    await waitFor(launcher, 'return !document.getElementById("m-edit").disabled');
    await js(launcher, 'document.getElementById("m-edit").click()');
    await dialogOpens(launcher);
    // Three rows of two fields: Name beside Address, User beside Group, Keep beside Password.
    const places = await js(launcher, `return [...document.querySelectorAll("#dialog .field")].map((f) => {
      const r = f.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; })`);
    assert.equal(places.length, 6);
    for (let row = 0; row < 3; row++) {
      const [left, right] = [places[2 * row], places[2 * row + 1]];
      assert.equal(left[1], right[1], `row ${row}: ${JSON.stringify(places)}`);
      assert.ok(right[0] > left[0] + 200, `row ${row}: ${JSON.stringify(places)}`);
      if (row) assert.ok(left[1] > places[2 * row - 2][1]);
    }
    const inputs = 'document.querySelectorAll("#dialog input")';
    await js(launcher, `${inputs}[1].value = "admin@127.0.0.13"`);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'),
      'An address does not carry a user name here: put the user in its own field.');
    await js(launcher, `${inputs}[0].value = "Spare renamed"; ${inputs}[1].value = "127.0.0.14"`);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'), 2);
    await statusIs(launcher, 'Saved Spare renamed.');
    const e3 = readBook(launcher).entries.find((e) => e.id === 'e3');
    assert.equal(e3.name, 'Spare renamed');
    assert.equal(e3.address, '127.0.0.14');
    assert.equal(readBook(launcher).entries.length, 3);
  });

  test('workspaces: a blank name refused, a double click on Save makes one, deleting asks first', async () => {
    await js(launcher, 'document.getElementById("m-ws-new").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'), 'A workspace needs a name.');
    await js(launcher, 'document.querySelector("#dialog input[type=text]").value = "Lab"');
    // Each device is one line: its check box at its own small width, then its name.
    const line = await js(launcher, `const box = document.getElementById("ws-e1"), label = box.closest("label");
      return [getComputedStyle(label).display, Math.round(box.getBoundingClientRect().width),
        Math.round(label.getBoundingClientRect().height)]`);
    assert.equal(line[0], 'flex');
    assert.ok(line[1] < 30 && line[2] < 30, JSON.stringify(line));
    await js(launcher, 'document.getElementById("ws-e1").checked = true; document.getElementById("ws-e2").checked = true');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'), 2);
    await statusIs(launcher, 'Workspace Lab saved, 2 devices.');
    assert.equal(readBook(launcher).workspaces.length, 1);
    assert.deepEqual(readBook(launcher).workspaces[0].entries, ['e1', 'e2']);
    assert.equal(await js(launcher, 'return document.getElementById("m-ws-open").disabled'), false);
    assert.equal(await js(launcher, 'return document.getElementById("m-ws").selectedOptions[0].textContent'), 'Lab (2)');

    await js(launcher, 'document.getElementById("m-ws-delete").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, await js(launcher, 'return t("ws.delete")'));
    await statusIs(launcher, 'Workspace Lab deleted.');
    assert.equal(readBook(launcher).workspaces.length, 0);
    await waitFor(launcher, 'return document.getElementById("m-ws-edit").disabled');
  });

  test('removes a device after asking, and says so', async () => {
    await js(launcher, 'mGrid.select("e2", true)');
    await waitFor(launcher, 'return !document.getElementById("m-remove").disabled');
    await js(launcher, 'document.getElementById("m-remove").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.remove")'));
    await statusIs(launcher, 'Removed 127.0.0.12.');
    assert.deepEqual(readBook(launcher).entries.map((e) => e.id), ['e1', 'e3']);
    await waitFor(launcher, 'return document.getElementById("m-remove").disabled');
  });

  test('in Indonesian the answers are in Indonesian', async () => {
    await clickAway(launcher.driver.findElement({ css: '[data-lang="id"]' }));
    await waitFor(launcher, 'return document.readyState === "complete" && typeof LANG === "string" && LANG === "id" && book.length === 2', 60000);
    // The page came back in Indonesian and asks its neighbours again.
    await startScanSaid(launcher);
    await js(launcher, 'document.getElementById("m-ws-new").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'),
      await js(launcher, 'return t("code.workspace_name")'));
    assert.notEqual(await js(launcher, 'return t("code.workspace_name")'), 'A workspace needs a name.');
    await js(launcher, 'document.querySelector("#dialog input[type=text]").value = "Rak"');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await statusIs(launcher, await js(launcher, 'return t("ws.saved", { name: "Rak", n: 0 })'));
    const idWords = (key, values) => js(launcher, 'return t(arguments[0], arguments[1])', key, values);

    await js(launcher, 'document.getElementById("m-ws-delete").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, await idWords('ws.delete', {}));
    await statusIs(launcher, await idWords('ws.deleted', { name: 'Rak' }));

    // A refused address in the edit dialog, then a save and a removal, each said in Indonesian.
    await js(launcher, 'mGrid.select("e3", true)');
    await waitFor(launcher, 'return !document.getElementById("m-edit").disabled');
    await js(launcher, 'document.getElementById("m-edit").click()');
    await dialogOpens(launcher);
    await js(launcher, 'document.querySelectorAll("#dialog input")[1].value = "root@127.0.0.14"');
    await pressDialogButton(launcher, await idWords('btn.save', {}));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    const refusal = await idWords('code.no_user_in_address', {});
    assert.notEqual(refusal, 'An address does not carry a user name here: put the user in its own field.');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'), refusal);
    await js(launcher, 'document.querySelectorAll("#dialog input")[1].value = "127.0.0.14"');
    await pressDialogButton(launcher, await idWords('btn.save', {}));
    await statusIs(launcher, await idWords('edit.saved', { name: 'Spare renamed' }));

    await js(launcher, 'document.getElementById("m-remove").click()');
    await dialogOpens(launcher);
    await pressDialogButton(launcher, await idWords('btn.remove', {}));
    await statusIs(launcher, await idWords('remove.done', { name: 'Spare renamed' }));
    assert.deepEqual(readBook(launcher).entries.map((e) => e.id), ['e1']);
    await clickAway(launcher.driver.findElement({ css: '[data-lang="en"]' }));
  });
});
