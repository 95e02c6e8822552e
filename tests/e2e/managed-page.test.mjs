// The Managed tab and the workspace controls of the page over a scripted native side: the cells and their
// order, the group filter across reloads, the sign-in block linked to an edited or removed entry, what the
// page sends, and the sentences of an opening that left devices out or met a locked vault.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { entry, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

const bookOf = (entries, workspaces = []) => ({ entries, workspaces, default_store: 'credman', error: null });
const rows = () => s.js(`return [...document.querySelectorAll("#m-table tbody tr")]
  .map((r) => [...r.cells].map((c) => c.textContent))`);
const options = (id) => s.js('return [...document.getElementById(arguments[0]).options].map((o) => [o.value, o.textContent])', id);
const choose = (id, value) => s.js(`const e = document.getElementById(arguments[0]); e.value = arguments[1];
  e.dispatchEvent(new Event("change"))`, id, value);
const click = async (id) => {
  await s.js('document.getElementById(arguments[0]).click()', id);
  await s.idle();
};
const dialogButton = async (label) => {
  await s.js(`[...document.querySelectorAll("#dialog .actions button")].find((b) => b.textContent === arguments[0]).click()`,
    label);
  await s.idle();
};
const flash = () => s.js('const f = document.getElementById("flash"); return [f.textContent, f.className]');
const showManaged = async () => {
  await click('tab-managed');
};
// What book_list answers from now on.
const bookListAnswers = (book) => s.js('__host.set("book_list", { answer: arguments[0] })', book);

describe('the Managed list', () => {
  test('an empty book: the one sentence, no count, no workspace and its buttons off', async () => {
    await s.open(quietHost());
    await showManaged();
    assert.deepEqual(await rows(), [['No saved devices yet. Fill in Connect To and User above and press Save.']]);
    assert.equal(await s.text('count-managed'), '');
    assert.deepEqual(await options('m-ws'), [['', 'No workspace']]);
    assert.deepEqual(await s.js(`return ["m-ws-open", "m-ws-edit", "m-ws-delete", "m-ws-new", "m-edit", "m-remove"]
      .map((id) => document.getElementById(id).disabled)`), [true, true, true, false, true, true]);
  });

  test('cells: an empty name where it equals the address, a dash for no user; addresses in number order', async () => {
    await s.open(quietHost({ book_list: { answer: bookOf([
      entry('a', 'router.lan', 'admin', { name: 'Office', store: 'vault' }),
      entry('b', '192.168.88.10', '', { store: 'credman' }),
      entry('c', '192.168.88.9', 'root'),
    ]) } }));
    await showManaged();
    assert.deepEqual(await rows(), [
      ['192.168.88.9', 'root', '', '', 'not kept'],
      ['192.168.88.10', '\u2014', '', '', 'Credential Manager'],
      ['router.lan', 'admin', 'Office', '', 'vault'],
    ]);
    assert.equal(await s.text('count-managed'), '3');
  });

  test('the group filter: counts, no-group, and back to all groups when the chosen group is gone', async () => {
    const four = bookOf([
      entry('a', '10.0.0.1', 'u', { group: 'lab' }), entry('b', '10.0.0.2', 'u', { group: 'home' }),
      entry('c', '10.0.0.3', 'u'), entry('d', '10.0.0.4', 'u'),
    ]);
    const labGone = bookOf([entry('b', '10.0.0.2', 'u', { group: 'home' }), entry('c', '10.0.0.3', 'u')]);
    await s.open(quietHost({ book_list: { answer: four } }));
    await showManaged();
    assert.deepEqual(await options('m-group'),
      [['', 'All groups (4)'], ['g:home', 'home (1)'], ['g:lab', 'lab (1)'], ['g:', 'No group (2)']]);
    await choose('m-group', 'g:');
    assert.deepEqual((await rows()).map((r) => r[0]), ['10.0.0.3', '10.0.0.4']);
    await choose('m-group', 'g:lab');
    assert.deepEqual((await rows()).map((r) => r[0]), ['10.0.0.1']);
    await bookListAnswers(labGone);
    await showManaged();
    assert.deepEqual(await options('m-group'), [['', 'All groups (2)'], ['g:home', 'home (1)'], ['g:', 'No group (1)']]);
    assert.equal(await s.js('return document.getElementById("m-group").value'), '');
    assert.deepEqual((await rows()).map((r) => r[0]), ['10.0.0.2', '10.0.0.3']);
  });
});

describe('editing and removing', () => {
  const before = bookOf([entry('e1', '10.0.0.1', 'admin', { name: 'Core', store: 'credman', group: 'lab' })]);
  const after = bookOf([entry('e1', '10.0.0.9', 'root', { name: 'Core 2', store: 'credman', group: 'lab' })]);

  test('Save sends the fields as typed, no bind, and the linked sign-in block shows what was saved', async () => {
    await s.open(quietHost({
      book_list: { answer: before },
      book_save: { answer: after.entries[0] },
    }));
    await showManaged();
    await s.js('document.querySelector(\'#m-table tr[data-key="e1"]\').click()');
    assert.equal(await s.js('return document.getElementById("c-label").value'), 'Core');
    await click('m-edit');
    const inputs = 'document.querySelectorAll("#dialog input")';
    assert.equal(await s.js('return document.querySelector("#dialog input[type=password]").placeholder'), 'unchanged');
    await s.js(`${inputs}[0].value = " Core 2 "; ${inputs}[1].value = "10.0.0.9"; ${inputs}[2].value = " root"`);
    await bookListAnswers(after);
    await dialogButton('Save');
    const [sent] = await s.calls('book_save');
    assert.deepEqual(sent.args, { req: {
      entry: { id: 'e1', name: ' Core 2 ', address: '10.0.0.9', user: ' root', group: 'lab', store: 'credman' },
      password: null,
    } });
    assert.deepEqual(await flash(), ['Saved Core 2.', 'status-text ok']);
    assert.deepEqual(await s.js(`return ["c-address", "c-user", "c-label"].map((id) => document.getElementById(id).value)`),
      ['10.0.0.9', 'root', 'Core 2']);
  });

  test('a cancelled edit still reloads the list; removing the linked entry unlinks the sign-in block', async () => {
    await s.open(quietHost({ book_list: { answer: before }, book_delete: { answer: null } }));
    await showManaged();
    await s.js('document.querySelector(\'#m-table tr[data-key="e1"]\').click()');
    assert.notEqual(await s.js('return document.getElementById("c-pass").placeholder'), '');
    const lists = (await s.calls('book_list')).length;
    await click('m-edit');
    await dialogButton('Cancel');
    assert.equal((await s.calls('book_list')).length, lists + 1);
    assert.equal((await s.calls('book_save')).length, 0);

    await click('m-remove');
    assert.equal(await s.js('return document.getElementById("dialog-title").textContent'), 'Remove Core from Managed?');
    await dialogButton('Remove');
    assert.deepEqual((await s.calls('book_delete')).map((c) => c.args), [{ id: 'e1' }]);
    assert.deepEqual(await flash(), ['Removed Core.', 'status-text ok']);
    assert.equal(await s.js('return document.getElementById("c-pass").placeholder'), '');
    assert.equal(await s.js('return linked'), null);
  });

  test('a refused removal is said in kind bad and the list is reloaded anyway', async () => {
    await s.open(quietHost({ book_list: { answer: before }, book_delete: { refuse: 'busy' } }));
    await showManaged();
    await s.js('mGrid.select("e1")');
    const lists = (await s.calls('book_list')).length;
    await click('m-remove');
    await dialogButton('Remove');
    assert.deepEqual(await flash(), ['busy', 'status-text bad']);
    assert.equal((await s.calls('book_list')).length, lists + 1);
  });
});

describe('double clicks', () => {
  test('a double click on a toolbar button opens its dialog once', async () => {
    const book = bookOf([entry('a', '10.0.0.1', 'u')], [{ id: 'w', name: 'Lab', entries: ['a'] }]);
    await s.open(quietHost({ book_list: { answer: book } }));
    await showManaged();
    await s.js('mGrid.select("a")');
    await choose('m-ws', 'w');
    for (const id of ['m-edit', 'm-remove', 'm-ws-new', 'm-ws-edit', 'm-ws-delete']) {
      await s.js('const b = document.getElementById(arguments[0]); b.click(); b.click();', id);
      await s.idle();
      assert.equal(await s.js('return document.getElementById("scrim").hidden'), false, id);
      await dialogButton('Cancel');
      await s.sleep(50);
      assert.equal(await s.js('return document.getElementById("scrim").hidden'), true, `${id}: a second dialog`);
      assert.equal(await s.js('return document.getElementById(arguments[0]).disabled', id), false, id);
    }
  });
});

describe('workspaces', () => {
  const many = Array.from({ length: 30 }, (_, i) => entry(`e${i}`, `10.0.1.${i + 1}`, 'u'));

  test('a new workspace sends the ticked devices in book order and its name as typed', async () => {
    const book = bookOf([entry('a', '10.0.0.1', 'u'), entry('b', '10.0.0.2', 'u'), entry('c', '10.0.0.3', 'u')]);
    const saved = { id: '0123456789abcdef', name: 'Rack', entries: ['a', 'c'] };
    await s.open(quietHost({
      book_list: { answer: book },
      workspace_save: { answer: saved },
    }));
    await showManaged();
    await click('m-ws-new');
    assert.equal(await s.js('return document.getElementById("dialog-title").textContent'), 'New workspace');
    await s.js(`document.querySelector("#dialog input[type=text]").value = " Rack ";
      document.getElementById("ws-c").checked = true; document.getElementById("ws-a").checked = true;`);
    await bookListAnswers({ ...book, workspaces: [saved] });
    await dialogButton('Save');
    assert.deepEqual((await s.calls('workspace_save')).map((c) => c.args),
      [{ workspace: { id: '', name: ' Rack ', entries: ['a', 'c'] } }]);
    assert.deepEqual(await flash(), ['Workspace Rack saved, 2 devices.', 'status-text ok']);
    assert.equal(await s.js('return document.getElementById("m-ws").value'), '0123456789abcdef');
    assert.deepEqual(await s.js(`return ["m-ws-open", "m-ws-edit", "m-ws-delete"]
      .map((id) => document.getElementById(id).disabled)`), [false, false, false]);
  });

  test('an opening that left devices out says how many, in kind warn', async () => {
    const big = { id: 'big', name: 'Big', entries: many.map((e) => e.id) };
    await s.open(quietHost({
      book_list: { answer: bookOf(many, [big]) },
      workspace_open: { answer: { started: 24, waiting: [], left_out: 6 } },
    }));
    await showManaged();
    await choose('m-ws', 'big');
    await click('m-ws-open');
    assert.deepEqual((await s.calls('workspace_open')).map((c) => c.args), [{ id: 'big', lang: 'en' }]);
    assert.deepEqual(await flash(),
      ['Opening Big: 24 sessions started. 6 more were not opened: a workspace opens at most 24 at once.',
        'status-text warn']);
    // No device keeps its password in the vault, so no vault dialog was offered.
    assert.equal(await s.js('return document.getElementById("scrim").hidden'), true);
  });

  test('devices kept in a vault left locked: the unlock dialog is offered, then the workspace opens anyway', async () => {
    const book = bookOf([
      entry('a', '10.0.0.1', 'u', { name: 'Alpha', store: 'vault' }),
      entry('b', '10.0.0.2', 'u', { name: 'Beta', store: 'vault' }),
      entry('c', '10.0.0.3', 'u', { name: 'Gamma', store: 'credman' }),
    ], [{ id: 'w', name: 'Lab', entries: ['a', 'b', 'c'] }]);
    await s.open(quietHost({
      book_list: { answer: book },
      vault_state: { answer: { exists: true, unlocked: false, path: '/data/vault.json', min_master: 12 } },
      workspace_open: { answer: { started: 3, waiting: ['Alpha', 'Beta'], left_out: 0 } },
    }));
    await showManaged();
    await choose('m-ws', 'w');
    await s.js('document.getElementById("m-ws-open").click()');
    await s.idle();
    assert.equal(await s.js('return document.getElementById("dialog-title").textContent'), 'Unlock the vault');
    assert.equal((await s.calls('workspace_open')).length, 0);
    await dialogButton('Cancel');
    assert.deepEqual((await s.calls('workspace_open')).map((c) => c.args), [{ id: 'w', lang: 'en' }]);
    assert.deepEqual(await flash(),
      ['Opening Lab: 3 sessions started. 2 wait for a password: Alpha, Beta.', 'status-text warn']);
  });

  test('a refused opening is said in kind bad; a deletion asks in red first', async () => {
    const book = bookOf([entry('a', '10.0.0.1', 'u', { name: 'Alpha' })], [{ id: 'w', name: 'Lab', entries: ['a'] }]);
    await s.open(quietHost({
      book_list: { answer: book },
      workspace_open: { refuse: 'cannot start a session for Alpha: Resource temporarily unavailable (os error 11)' },
      workspace_delete: { answer: null },
    }));
    await showManaged();
    await choose('m-ws', 'w');
    await click('m-ws-open');
    assert.deepEqual(await flash(),
      ['cannot start a session for Alpha: Resource temporarily unavailable (os error 11)', 'status-text bad']);
    await click('m-ws-delete');
    assert.equal(await s.js('return document.getElementById("dialog").className'), 'dialog danger');
    assert.equal(await s.js('return document.getElementById("dialog-title").textContent'), 'Delete the workspace Lab?');
    assert.deepEqual(await s.js(`return [...document.querySelectorAll("#dialog .actions button")]
      .map((b) => [b.textContent, b.className])`), [['Cancel', 'quiet'], ['Delete workspace', 'danger']]);
    await dialogButton('Delete workspace');
    assert.deepEqual((await s.calls('workspace_delete')).map((c) => c.args), [{ id: 'w' }]);
    assert.deepEqual(await flash(), ['Workspace Lab deleted.', 'status-text ok']);
  });
});
