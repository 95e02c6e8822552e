// The Managed tab and the workspaces in the launcher itself, over its real address book: the list and its
// group filter, editing and removing a saved device, and workspaces made, renamed and deleted, with every
// answer on the status line in both languages and no call started twice by a double click.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startLauncher } from './lib/launcher.mjs';

const js = (launcher, script, ...args) => launcher.driver.executeScript(script, ...args);

function plantBook(folder) {
  fs.mkdirSync(path.join(folder, 'data'), { recursive: true });
  const entry = (id, name, address, group) => ({ id, name, address, user: 'admin', store: 'none', group });
  fs.writeFileSync(path.join(folder, 'data', 'addressbook.json'), JSON.stringify({
    entries: [
      entry('e1', 'Core <b>1</b>', '127.0.0.11', 'lab'),
      entry('e2', '127.0.0.12', '127.0.0.12', 'home'),
      entry('e3', 'Spare', '127.0.0.13', ''),
    ],
    workspaces: [],
  }, null, 2));
}

function book(launcher) {
  return JSON.parse(fs.readFileSync(path.join(launcher.folder, 'data', 'addressbook.json'), 'utf8'));
}

async function waitFor(launcher, script, ms = 5000) {
  await launcher.driver.wait(async () => js(launcher, script), ms);
}

async function statusIs(launcher, text) {
  await launcher.driver.wait(async () => (await js(launcher, 'return document.getElementById("flash").textContent')) === text, 5000);
}

async function pressDialogButton(launcher, label, times = 1) {
  await js(launcher, `const button = [...document.querySelectorAll("#dialog .actions button")]
    .find((b) => b.textContent === arguments[0]);
    for (let i = 0; i < arguments[1]; i++) button.click();`, label, times);
}

describe('the Managed tab over the real address book', () => {
  let launcher;
  before(async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
    plantBook(folder);
    launcher = await startLauncher({ folder });
    await waitFor(launcher, 'return typeof mGrid === "object" && book.length === 3');
  });
  after(async () => {
    await launcher?.stop();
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
    await waitFor(launcher, 'return !document.getElementById("scrim").hidden');
    const inputs = 'document.querySelectorAll("#dialog input")';
    await js(launcher, `${inputs}[1].value = "admin@127.0.0.13"`);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'),
      'An address does not carry a user name here: put the user in its own field.');
    await js(launcher, `${inputs}[0].value = "Spare renamed"; ${inputs}[1].value = "127.0.0.14"`);
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'), 2);
    await statusIs(launcher, 'Saved Spare renamed.');
    const e3 = book(launcher).entries.find((e) => e.id === 'e3');
    assert.equal(e3.name, 'Spare renamed');
    assert.equal(e3.address, '127.0.0.14');
    assert.equal(book(launcher).entries.length, 3);
  });

  test('workspaces: a blank name refused, a double click on Save makes one, deleting asks first', async () => {
    await js(launcher, 'document.getElementById("m-ws-new").click()');
    await waitFor(launcher, 'return !document.getElementById("scrim").hidden');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'), 'A workspace needs a name.');
    await js(launcher, 'document.querySelector("#dialog input[type=text]").value = "Lab"');
    await js(launcher, 'document.getElementById("ws-e1").checked = true; document.getElementById("ws-e2").checked = true');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'), 2);
    await statusIs(launcher, 'Workspace Lab saved, 2 devices.');
    assert.equal(book(launcher).workspaces.length, 1);
    assert.deepEqual(book(launcher).workspaces[0].entries, ['e1', 'e2']);
    assert.equal(await js(launcher, 'return document.getElementById("m-ws-open").disabled'), false);
    assert.equal(await js(launcher, 'return document.getElementById("m-ws").selectedOptions[0].textContent'), 'Lab (2)');

    await js(launcher, 'document.getElementById("m-ws-delete").click()');
    await waitFor(launcher, 'return !document.getElementById("scrim").hidden');
    await pressDialogButton(launcher, await js(launcher, 'return t("ws.delete")'));
    await statusIs(launcher, 'Workspace Lab deleted.');
    assert.equal(book(launcher).workspaces.length, 0);
    await waitFor(launcher, 'return document.getElementById("m-ws-edit").disabled');
  });

  test('removes a device after asking, and says so', async () => {
    await js(launcher, 'mGrid.select("e2", true)');
    await waitFor(launcher, 'return !document.getElementById("m-remove").disabled');
    await js(launcher, 'document.getElementById("m-remove").click()');
    await waitFor(launcher, 'return !document.getElementById("scrim").hidden');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.remove")'));
    await statusIs(launcher, 'Removed 127.0.0.12.');
    assert.deepEqual(book(launcher).entries.map((e) => e.id), ['e1', 'e3']);
    await waitFor(launcher, 'return document.getElementById("m-remove").disabled');
  });

  test('in Indonesian the answers are in Indonesian', async () => {
    await launcher.driver.findElement({ css: '[data-lang="id"]' }).click();
    await waitFor(launcher, 'return document.readyState === "complete" && typeof LANG === "string" && LANG === "id" && book.length === 2', 10000);
    await js(launcher, 'document.getElementById("m-ws-new").click()');
    await waitFor(launcher, 'return !document.getElementById("scrim").hidden');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await waitFor(launcher, 'return document.querySelector("#dialog .notice.bad") !== null');
    assert.equal(await js(launcher, 'return document.querySelector("#dialog .notice").textContent'),
      await js(launcher, 'return t("code.workspace_name")'));
    assert.notEqual(await js(launcher, 'return t("code.workspace_name")'), 'A workspace needs a name.');
    await js(launcher, 'document.querySelector("#dialog input[type=text]").value = "Rak"');
    await pressDialogButton(launcher, await js(launcher, 'return t("btn.save")'));
    await statusIs(launcher, await js(launcher, 'return t("ws.saved", { name: "Rak", n: 0 })'));
    await launcher.driver.findElement({ css: '[data-lang="en"]' }).click();
  });
});
