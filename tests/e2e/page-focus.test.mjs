// Where the focus is while a dialog is open and after it closes: what the page does by itself meanwhile (the end of
// the device's sign-in countdown, a session that ends) leaves the focus in the dialog's field the person is typing
// in, and a dialog opened by a toolbar button and closed with Escape gives the focus back to that button. Typing
// and clicks are trusted input, as a person gives them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, entry, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

const saved = entry('e1', '10.0.0.1', 'admin', { name: 'core' });
const bookOf = (entries, workspaces = []) =>
  ({ answer: { entries, workspaces, default_store: 'credman', error: null } });
const dialogTitle = () => s.js('return document.getElementById("scrim").hidden ? null : document.getElementById("dialog-title").textContent');
const dialogField = (label) => s.driver.findElement(By.xpath(`//div[@id="dialog"]//label[text()="${label}"]/following-sibling::input`));
const click = (id) => s.el(id).click();
const selectRow = (key) => s.js('document.querySelector(`#m-table tr[data-key="${arguments[0]}"]`).click()', key);
const fill = (fields) => s.js(`for (const [id, value] of Object.entries(arguments[0])) document.getElementById(id).value = value;`, fields);

// Opens Edit… on the saved entry and types into its Password field.
async function editAndType(text) {
  await selectRow('e1');
  await click('m-edit');
  await s.until(async () => (await dialogTitle()) !== null);
  await dialogField('Password').click();
  await s.keys(text);
}

// Types the rest and Enter, and gives what book_save was asked to write.
async function finishTyping(text) {
  await s.keys(text, Key.ENTER);
  await s.until(async () => (await s.calls('book_save')).length === 1);
  return (await s.calls('book_save'))[0].args.req;
}

describe('the focus while a dialog is open', () => {
  test('the end of the sign-in countdown leaves the focus in the dialog field being typed in', async () => {
    await s.open(quietHost({
      book_list: bookOf([saved]),
      probe: { answer: { host: '10.0.0.2', port: 443, authority: '10.0.0.2', failed: [], verdict: 'match',
        seen: { spki: 'AA', cert: 'BB' }, pinned: null, entry: null, known_here: false, known: [], is_name: false } },
      open_router: { refuse: 'Too many tries: wait 1 s and try again.' },
      book_save: { answer: { ...saved } },
    }));
    // The countdown's one-second steps are held by the test and let go when it says.
    await s.js(`window.__ticks = []; const plain = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => (ms === 1000 ? (__ticks.push(fn), 0) : plain(fn, ms, ...rest));`);
    await fill({ 'c-address': '10.0.0.2', 'c-user': 'ops', 'c-pass': 'secret' });
    await click('c-go');
    await s.until(async () => (await s.js('return __ticks.length')) === 1);
    await editAndType('abc');
    // The wait is over: the countdown's last step runs while the dialog is open.
    await s.until(async () => {
      await s.js('__ticks.splice(0).forEach((fn) => fn())');
      return (await s.js('return document.getElementById("c-go").disabled')) === false;
    });
    assert.equal(await s.js('return document.activeElement.type'), 'password');
    const req = await finishTyping('def');
    assert.equal(req.entry.name, 'core');
    assert.equal(req.password, 'abcdef');
  });

  test('a session that ends leaves the focus in the dialog field being typed in', async () => {
    await s.open(quietHost({ book_list: bookOf([saved]), book_save: { answer: { ...saved } } }));
    await editAndType('abc');
    await s.js('__host.emit("session-ended", arguments[0])',
      { why: 'router', address: '10.0.0.1', user: 'admin', label: 'core', entry_id: 'e1' });
    await s.until(async () => /Session ended/.test(await s.text('flash')));
    await s.idle();
    assert.equal(await s.js('return document.activeElement.type'), 'password');
    const req = await finishTyping('def');
    assert.equal(req.entry.name, 'core');
    assert.equal(req.password, 'abcdef');
  });
});

describe('the focus after a dialog closed with Escape', () => {
  const cases = [
    { what: 'Edit…', button: 'm-edit', host: {}, before: () => selectRow('e1') },
    { what: 'Remove', button: 'm-remove', host: {}, before: () => selectRow('e1') },
    {
      what: 'Delete workspace',
      button: 'm-ws-delete',
      host: { book_list: bookOf([saved], [{ id: 'w1', name: 'night', entries: ['e1'] }]) },
      before: () => s.js('const ws = document.getElementById("m-ws"); ws.value = "w1"; ws.dispatchEvent(new Event("change"));'),
    },
    {
      what: 'Save\'s device question',
      button: 'c-addset',
      host: {},
      before: () => fill({ 'c-address': '10.0.0.1', 'c-user': 'other' }),
    },
  ];
  for (const c of cases) {
    test(`${c.what}: the focus is back on its button`, async () => {
      await s.open(quietHost({ book_list: bookOf([saved]), ...c.host }));
      await c.before();
      await click(c.button);
      await s.until(async () => (await dialogTitle()) !== null);
      await s.keys(Key.ESCAPE);
      await s.until(async () => (await dialogTitle()) === null);
      await s.idle();
      await s.until(async () => (await s.js('return document.getElementById(arguments[0]).disabled', c.button)) === false);
      assert.equal(await s.focused(), c.button);
    });
  }
});
