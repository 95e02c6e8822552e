// Where the focus is while a dialog is open and after it closes: what the page does by itself meanwhile (the end of
// the device's sign-in countdown, a session that ends) leaves the focus in the dialog's field the person is typing
// in, a dialog opened by a toolbar button and closed with Escape gives the focus back to that button, and every
// stop of a dialog that Tab or Shift+Tab reaches shows the focus mark. Typing and clicks are trusted input, as a
// person gives them.
import { execFileSync } from 'node:child_process';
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

describe('the focus mark on every stop of a dialog', () => {
  const FP = (seed) => Array.from({ length: 32 }, (_, i) => ((i * seed + 17) % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
  const PROBE = { host: '10.0.0.1', port: 443, authority: '10.0.0.1', failed: [], verdict: 'first',
    seen: { spki: FP(9), cert: FP(11) }, pinned: FP(13), entry: null, known_here: false, known: [FP(15)], is_name: false };
  const MAC_REPLY = { serial: 'HF20A1B2C3', mac: 'a4:5e:60:11:22:33', iface: 'br-lan', adapter: 'eth0',
    pubkey: 'MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=', tls_pin: FP(19),
    url: 'https://[fe80::a65e:60ff:fe11:2233%2]:17845/' };
  // Each kind of dialog, as the page asks it: the key questions (their acting answers held a moment), questions
  // with fields, and the questions before an act that cannot be taken back.
  const KINDS = [
    ['first connection to an address', `askFirst(${JSON.stringify(PROBE)}, null, null, "port 443", false)`],
    ['first connection by MAC', `askFirstByMac(${JSON.stringify(MAC_REPLY)}, "a4:5e:60:11:22:33", false)`],
    ['a changed key', `askChangedKey("core", ${JSON.stringify(PROBE)})`],
    ['a different device', `askDifferent(${JSON.stringify(PROBE)})`],
    ['new workspace', 'editWorkspace(null)'],
    ['edit a saved device', 'editEntry(book[0])'],
    ['remove a saved device', 'removeEntry(book[0])'],
    ['which saved device', 'whichEntry("10.0.0.1", "admin")'],
    ['create the vault', 'createVault()'],
  ];
  // The focused element and its outline as drawn.
  const mark = () => s.js(`const a = document.activeElement, o = getComputedStyle(a);
    return { at: a.id || a.tagName + ":" + (a.textContent || a.type), style: o.outlineStyle, width: parseFloat(o.outlineWidth),
      inDialog: document.getElementById("dialog").contains(a) }`);

  for (const [width, height] of [[980, 680], [600, 480]]) {
    for (const [kind, script] of KINDS) {
      test(`${width} x ${height}, ${kind}: Tab and Shift+Tab show the mark on each stop`, async () => {
        await s.open(quietHost({ book_list: bookOf([saved]) }), { size: [width, height] });
        // A display without a window manager gives the keyboard to the window under the pointer, and a small
        // window may not be under it.
        execFileSync('xdotool', ['mousemove', '5', '5'], { env: { ...process.env, DISPLAY: s.display } });
        await s.until(async () => s.js('return document.hasFocus()'));
        // As a question comes after a press of the mouse (Connect, a toolbar button): the engine marks no stop that
        // a script focuses after that press, and none that the dialog's Tab round moves to from an unmarked one.
        await s.el('tab-managed').click();
        await s.js(`${script}; return null`);
        // The key questions hold their acting answers a moment: every stop is taken once they are free.
        await s.until(async () => s.js(`return !document.getElementById("scrim").hidden &&
          [...document.querySelectorAll("#dialog .actions button")].every((b) => !b.disabled)`));
        const count = await s.js('return dialogStops(document.getElementById("dialog")).length');
        assert.ok(count >= 2, `${count} stops`);
        const seen = [];
        for (let i = 0; i < count; i++) {
          await s.keys(Key.TAB);
          seen.push(await mark());
          if (seen.at(-1).at.startsWith('BUTTON:')) await s.shot(`focus-mark-${width}x${height}-${kind.replaceAll(' ', '-')}-${i}`);
        }
        for (let i = 0; i < count; i++) {
          await s.shiftTab();
          seen.push(await mark());
        }
        assert.equal(new Set(seen.slice(0, count).map((m) => m.at)).size, count, 'Tab went round every stop');
        for (const m of seen) {
          assert.ok(m.inDialog, `${m.at}: the focus left the dialog`);
          assert.ok(m.style !== 'none' && m.width >= 1, `${m.at}: no focus mark (outline ${m.style} ${m.width})`);
        }
      });
    }
  }
});
