// Dialogs and lists: the queue, the guard, the busy rule, the keyboard inside a dialog (trusted keys), the
// sort order and the list widget.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Key, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

// Opens a dialog from the page and keeps its outcome in window.__outcomes[name].
async function ask(name, request) {
  await s.js(`
    window.__outcomes = window.__outcomes || {};
    const request = ${request};
    dialog(request).then((v) => { __outcomes[arguments[0]] = { value: v }; },
                         (e) => { __outcomes[arguments[0]] = { failed: String(e) }; });`, name);
  await s.idle();
}
const outcome = (name) => s.js('return (window.__outcomes || {})[arguments[0]] ?? null', name);
const title = () => s.js('const h = document.getElementById("dialog-title"); return h ? h.textContent : null');
const buttons = () => s.js(`return [...document.querySelectorAll("#dialog .actions button")]
  .map((b) => ({ label: b.textContent, disabled: b.disabled, cls: b.className }))`);
const scrimShown = () => s.js('return !document.getElementById("scrim").hidden');

const simple = (label) => `{ title: ${JSON.stringify(label)}, body: el("p", null, "body"),
  actions: [{ label: "Cancel", kind: "quiet", value: "cancelled" }, { label: "Go", value: "went" }] }`;

describe('dialog queue', () => {
  test('dialogs asked for together show one at a time, in the order asked', async () => {
    await s.open(quietHost());
    await ask('a', simple('first'));
    await ask('b', simple('second'));
    await ask('c', simple('third'));
    const seen = [];
    for (const name of ['a', 'b', 'c']) {
      seen.push(await title());
      await s.js('document.querySelector("#dialog .actions button:last-child").click()');
      await s.idle();
      assert.deepEqual(await outcome(name), { value: 'went' });
    }
    assert.deepEqual(seen, ['first', 'second', 'third']);
    assert.equal(await scrimShown(), false);
    assert.equal(await s.js('return document.getElementById("dialog").childElementCount'), 0);
  });

  test('a dialog that fails to show passes its failure to its caller and does not block the queue', async () => {
    await s.open(quietHost());
    await ask('broken', '{ title: "x", body: null, get actions() { throw new Error("no actions"); } }');
    await ask('next', simple('after the broken one'));
    assert.deepEqual(await outcome('broken'), { failed: 'Error: no actions' });
    assert.equal(await title(), 'after the broken one');
  });
});

// The guard's timer is held by the test and let go when the test says, so that no check depends on how
// fast a loaded machine runs it; the delay it was set with is recorded.
const holdGuard = () => s.js(`window.__guard = []; const plain = window.setTimeout;
  window.setTimeout = (fn, ms, ...rest) => (ms === 800 ? (__guard.push(fn), 0) : plain(fn, ms, ...rest));`);
const endGuard = () => s.js('const held = __guard.splice(0); held.forEach((fn) => fn()); return held.length');

describe('guard and busy rule', () => {
  const guarded = `{ title: "First contact", guard: true, body: el("p", null, "trust?"), actions: [
    { label: "Cancel", kind: "quiet", value: "cancelled" },
    { label: "Forget", kind: "danger", value: "forgot" },
    { label: "Trust", value: "trusted" }] }`;

  test('every acting answer is held for 800 ms; the quiet answer works at once and has the focus', async () => {
    await s.open(quietHost());
    await holdGuard();
    await ask('g', guarded);
    assert.equal(await s.js('return __guard.length'), 1);
    assert.deepEqual((await buttons()).map((b) => b.disabled), [false, true, true]);
    assert.equal(await s.focused(), 'BUTTON:Cancel');
    // Enter on the focused Cancel answers Cancel; Enter cannot reach the held answers.
    await s.keys(Key.ENTER);
    await s.idle();
    assert.deepEqual(await outcome('g'), { value: 'cancelled' });
  });

  test('Enter in a field during the guard presses nothing; after 800 ms it presses the main answer', async () => {
    await s.open(quietHost());
    await holdGuard();
    await ask('g', `{ title: "Key", guard: true, body: el("input", { id: "dlg-in" }), actions: [
      { label: "Cancel", kind: "quiet", value: "cancelled" }, { label: "Trust", value: "trusted" }] }`);
    assert.equal(await s.focused(), 'dlg-in');
    await s.keys(Key.ENTER);
    await s.idle();
    assert.equal(await outcome('g'), null);
    assert.equal(await scrimShown(), true);
    assert.equal(await endGuard(), 1);
    assert.deepEqual((await buttons()).map((b) => b.disabled), [false, false]);
    await s.el('dlg-in').click();
    await s.keys(Key.ENTER);
    await s.idle();
    assert.deepEqual(await outcome('g'), { value: 'trusted' });
  });

  test('a run that never answers keeps every button off and Escape does nothing; its answer ends the busy state',
    async () => {
      await s.open(quietHost({ vault_unlock: { never: true } }));
      await ask('u', `{ title: "Unlock", body: el("input", { id: "dlg-pw", type: "password" }), actions: [
        { label: "Cancel", kind: "quiet", value: null },
        { label: "Unlock", run: () => invoke("vault_unlock", { master: "x" }) }] }`);
      await s.js('document.querySelector("#dialog .actions button:last-child").click()');
      await s.idle();
      assert.deepEqual((await buttons()).map((b) => b.disabled), [true, true]);
      assert.equal(await s.js('return document.getElementById("dialog").getAttribute("aria-busy")'), 'true');
      await s.keys(Key.ESCAPE);
      await s.idle();
      assert.equal(await scrimShown(), true);
      assert.ok(await s.js('return document.getElementById("dialog").contains(document.activeElement)'));
      // The rest of the page still answers while the dialog waits.
      await s.js('flash("still here", "info")');
      assert.equal(await s.text('flash'), 'still here');
      await s.js('__host.release("vault_unlock", { refuse: "The master password is wrong, or the vault file has been altered." })');
      await s.idle();
      assert.deepEqual((await buttons()).map((b) => b.disabled), [false, false]);
      assert.equal(await s.js('return document.getElementById("dialog").hasAttribute("aria-busy")'), false);
      assert.equal(await s.js('return document.querySelector("#dialog .notice").className'), 'notice bad');
      assert.equal(await s.js('return document.querySelector("#dialog .notice").textContent'),
        'The master password is wrong, or the vault file has been altered.');
    });

  test('busy ending inside the guard does not free the held answers early', async () => {
    await s.open(quietHost());
    await holdGuard();
    await ask('q', `{ title: "Q", guard: true, body: null, actions: [
      { label: "Check", kind: "quiet", run: async () => false },
      { label: "Trust", value: "trusted" }] }`);
    await s.js('document.querySelector("#dialog .actions button").click()');
    await s.idle();
    assert.deepEqual((await buttons()).map((b) => b.disabled), [false, true]);
    assert.equal(await endGuard(), 1);
    assert.deepEqual((await buttons()).map((b) => b.disabled), [false, false]);
  });

  const runs = [
    ['answers false: stays open, notice unchanged', 'async () => false', null, ''],
    ['fails: stays open, failure in the notice', 'async () => { throw new Error("no good") }', null, 'no good'],
    ['answers a value: closes with it', 'async () => 42', { value: 42 }, null],
    ['answers nothing: closes with the action\'s value', 'async () => {}', { value: 'v' }, null],
  ];
  for (const [name, run, closed, notice] of runs) {
    test(`a run that ${name}`, async () => {
      await s.open(quietHost());
      await ask('r', `{ title: "R", body: null, actions: [{ label: "Cancel", kind: "quiet" },
        { label: "Go", value: "v", run: ${run} }] }`);
      await s.js('document.querySelector("#dialog .actions button:last-child").click()');
      await s.idle();
      assert.deepEqual(await outcome('r'), closed);
      if (notice !== null) {
        assert.equal(await s.js('return document.querySelector("#dialog .notice").textContent'), notice);
        assert.deepEqual((await buttons()).map((b) => b.disabled), [false, false]);
      }
    });
  }

  test('a refusal with markup in it shows as text in the notice', async () => {
    await s.open(quietHost({ book_export: { refuse: '<img src=x onerror="window.__pwned=1"><b>bold</b>' } }));
    await ask('x', `{ title: "Export", body: null, actions: [{ label: "Cancel", kind: "quiet" },
      { label: "Export", run: () => invoke("book_export", {}) }] }`);
    await s.js('document.querySelector("#dialog .actions button:last-child").click()');
    await s.idle();
    assert.equal(await s.js('return document.querySelector("#dialog .notice").textContent'),
      '<img src=x onerror="window.__pwned=1"><b>bold</b>');
    assert.equal(await s.js('return document.querySelector("#dialog .notice").children.length'), 0);
    assert.equal(await s.js('return window.__pwned ?? null'), null);
  });
});

describe('keyboard inside a dialog', () => {
  const form = `{ title: "Form", body: [el("input", { id: "d1" }), el("input", { id: "d2", type: "checkbox" }),
    el("button", { id: "d3", type: "button", disabled: true }, "off"), el("select", { id: "d4" }, el("option", null, "x"))],
    actions: [{ label: "Cancel", kind: "quiet", value: "cancelled" }, { label: "Save", value: "saved" }] }`;

  test('Tab and Shift+Tab go round the dialog\'s stops and never leave it', async () => {
    await s.open(quietHost());
    await ask('f', form);
    assert.equal(await s.focused(), 'd1');
    const forward = [];
    for (let i = 0; i < 6; i++) {
      await s.keys(Key.TAB);
      forward.push(await s.focused());
    }
    assert.deepEqual(forward, ['d2', 'd4', 'BUTTON:Cancel', 'BUTTON:Save', 'd1', 'd2']);
    const back = [];
    for (let i = 0; i < 3; i++) {
      await s.shiftTab();
      back.push(await s.focused());
    }
    assert.deepEqual(back, ['d1', 'BUTTON:Save', 'BUTTON:Cancel']);
  });

  test('the focus cannot be taken out of an open dialog', async () => {
    await s.open(quietHost());
    await ask('f', form);
    await s.js('document.getElementById("c-address").focus()');
    await s.sleep(20);
    assert.ok(await s.js('return document.getElementById("dialog").contains(document.activeElement)'));
    // A press on the backdrop leaves it inside too.
    await s.driver.actions({ async: true }).move({ x: 5, y: 5 }).press().release().perform();
    await s.sleep(20);
    assert.ok(await s.js('return document.getElementById("dialog").contains(document.activeElement)'));
    assert.equal(await scrimShown(), true);
  });

  test('Enter in a check box presses the main answer; Escape presses the first answer', async () => {
    await s.open(quietHost());
    await ask('e', form);
    await s.keys(Key.TAB);
    assert.equal(await s.focused(), 'd2');
    await s.keys(Key.ENTER);
    await s.idle();
    assert.deepEqual(await outcome('e'), { value: 'saved' });
    await ask('esc', form);
    await s.keys(Key.ESCAPE);
    await s.idle();
    assert.deepEqual(await outcome('esc'), { value: 'cancelled' });
  });

  test('Enter in a field of a dialog whose answers all have a kind presses nothing', async () => {
    await s.open(quietHost());
    await ask('k', `{ title: "Remove?", body: el("input", { id: "k1" }), actions: [
      { label: "Cancel", kind: "quiet", value: false }, { label: "Remove", kind: "danger", value: true }] }`);
    await s.keys(Key.ENTER);
    await s.idle();
    assert.equal(await outcome('k'), null);
    assert.equal(await scrimShown(), true);
  });

  test('closing gives the focus back to the opener, or leaves it when the opener is gone', async () => {
    await s.open(quietHost());
    await s.js('document.getElementById("c-user").focus()');
    await ask('o', simple('one'));
    await s.keys(Key.ESCAPE);
    await s.sleep(30);
    assert.equal(await s.focused(), 'c-user');
    await s.js('document.body.append(el("button", { id: "gone" }, "x")); document.getElementById("gone").focus()');
    await ask('p', simple('two'));
    await s.js('document.getElementById("gone").remove()');
    await s.keys(Key.ESCAPE);
    await s.sleep(30);
    assert.notEqual(await s.focused(), 'gone');
  });
});

describe('sort order', () => {
  test('cmp and ipKey', async () => {
    await s.open(quietHost());
    const cases = [
      // [a, b, sign of cmp(a, b)]
      ['', 'a', 1], [null, 'z', 1], ['a', undefined, -1], ['', null, 0],
      [2, 'a', -1], ['a', 2, 1], [2, 10, -1], [10, 2, 1],
      ['a9', 'a10', -1], ['ABC', 'abc', 0], ['é', 'e', 0], ['b', 'a', 1],
    ];
    for (const [a, b, sign] of cases) {
      const got = await s.js('return Math.sign(cmp(arguments[0], arguments[1]))', a, b);
      assert.equal(got, sign, `cmp(${JSON.stringify(a)}, ${JSON.stringify(b)})`);
    }
    const keys = [
      ['192.168.88.9', 3232258057], ['192.168.88.10', 3232258058], ['10.0.0.1:17845', 167772161],
      ['10.0.0.0/24', 167772160], ['fe80::1', 'fe80::1'], ['aa:bb:cc:dd:ee:ff', 'aa:bb:cc:dd:ee:ff'],
      ['router.lan', 'router.lan'], [null, ''], ['1.2.3', '1.2.3'],
    ];
    for (const [text, key] of keys) assert.equal(await s.js('return ipKey(arguments[0])', text), key, String(text));
  });
});

describe('list widget', () => {
  // A grid on a scratch table with a record of its onSelect calls.
  async function grid(rows, extra = '') {
    await s.js(`
      document.querySelector("section.panel:not([hidden])").prepend(el("table", { id: "t-grid", class: "grid" }));
      window.__sel = []; window.__act = []; window.__del = [];
      window.tg = makeGrid({ table: document.getElementById("t-grid"), key: (r) => r.id,
        columns: [
          { id: "name", label: "Name", text: (r) => r.name, sort: (r) => r.name },
          { id: "ip", label: "IP", text: (r) => r.ip, sort: (r) => ipKey(r.ip),
            cell: (r) => el("button", { type: "button", class: "cell" }, r.ip) },
          { id: "act", label: "", act: true, text: () => "" }],
        empty: "No rows at all.", sort: ["ip", 1],
        onSelect: (r, p) => __sel.push([r && r.id, p]), onActivate: (r) => __act.push(r.id) ${extra} });
      tg.set(${JSON.stringify(rows)});`);
  }
  const order = () => s.js('return [...document.querySelectorAll("#t-grid tbody tr[data-key]")].map((tr) => tr.dataset.key)');
  const rows = [
    { id: 'a', name: 'beta', ip: '192.168.88.10' },
    { id: 'b', name: 'Alpha', ip: '192.168.88.9' },
    { id: 'c', name: 'aardvark', ip: 'router.lan' },
    { id: 'd', name: '', ip: '' },
  ];

  test('sorts by its start column and by header presses; the owner\'s list is never reordered', async () => {
    await s.open(quietHost());
    await grid(rows);
    assert.deepEqual(await order(), ['b', 'a', 'c', 'd']);
    const press = (n) => s.js(`document.querySelectorAll("#t-grid th.sortable button")[${n}].click()`);
    await press(1);
    assert.deepEqual(await order(), ['d', 'c', 'a', 'b']);
    await press(1);
    assert.deepEqual(await order(), ['b', 'a', 'c', 'd']);
    await press(0);
    assert.deepEqual(await order(), ['c', 'b', 'a', 'd']);
    assert.deepEqual(await s.js(`return [...document.querySelectorAll("#t-grid th")].map((th) =>
      [th.className, th.getAttribute("aria-sort"), th.textContent])`),
    [['sortable', 'ascending', 'Name\u25B2'], ['sortable', 'none', 'IP'], ['act', null, '']]);
    assert.equal(await s.js('return document.querySelector("#t-grid th button").title'), 'Sort by Name');
    assert.deepEqual(await s.js('return tg.rows.map((r) => r.id)'), ['a', 'b', 'c', 'd']);
  });

  test('Find, selection and the sentences in place of rows', async () => {
    await s.open(quietHost());
    await grid(rows);
    await s.js('document.querySelector("#t-grid tr[data-key=a]").click()');
    assert.deepEqual(await s.js('return __sel'), [['a', true]]);
    await s.js('document.querySelector("#t-grid tr[data-key=a]").click()');
    assert.deepEqual(await s.js('return __sel.length'), 2);
    await s.js('tg.set(tg.rows.slice())');
    assert.equal(await s.js('return __sel.length'), 2);
    assert.equal(await s.js('return document.querySelector("#t-grid tr.sel").dataset.key'), 'a');
    await s.js('tg.find("  ALPHA ")');
    assert.deepEqual(await order(), ['b']);
    assert.deepEqual(await s.js('return __sel.at(-1)'), [null, false]);
    await s.js('tg.find("nothing like it")');
    assert.equal(await s.js('return document.querySelector("#t-grid td.empty").textContent'),
      'Nothing here matches what you typed in Find.');
    await s.js('tg.find(""); tg.set([])');
    assert.equal(await s.js('return document.querySelector("#t-grid td.empty").textContent'), 'No rows at all.');
    await s.js('tg.set(' + JSON.stringify(rows) + '); tg.select("c"); tg.say("Asking…")');
    assert.equal(await s.js('return document.querySelector("#t-grid td.empty").textContent'), 'Asking…');
    assert.equal(await s.js('return tg.selected()'), null);
    await s.js('tg.select("c"); tg.only((r) => r.id !== "c")');
    assert.equal(await s.js('return tg.selected()'), null);
  });

  test('arrows, Home, End, Enter and Delete from the keyboard', async () => {
    await s.open(quietHost());
    await grid(rows, ', onDelete: (r) => __del.push(r.id)');
    await s.js('document.querySelector("#t-grid tbody tr").focus()');
    const steps = [
      [Key.ARROW_DOWN, 'b'], [Key.ARROW_DOWN, 'a'], [Key.END, 'd'], [Key.ARROW_DOWN, 'd'],
      [Key.HOME, 'b'], [Key.ARROW_UP, 'b'],
    ];
    for (const [key, selected] of steps) {
      await s.keys(key);
      assert.equal(await s.js('return tg.selected() && tg.selected().id'), selected);
      assert.equal(await s.js('return document.activeElement.dataset.key'), selected);
    }
    await s.keys(Key.ENTER);
    assert.deepEqual(await s.js('return __act'), ['b']);
    await s.keys(Key.DELETE);
    assert.deepEqual(await s.js('return __del'), ['b']);
    // Enter on a button inside a cell is the button's own.
    await s.js('document.querySelector("#t-grid tr[data-key=b] button.cell").focus()');
    await s.keys(Key.ENTER);
    assert.deepEqual(await s.js('return __act'), ['b']);
  });

  test('a redraw keeps the keyboard focus on the selected row; Delete without an owner does nothing', async () => {
    await s.open(quietHost());
    await grid(rows);
    await s.js('document.querySelector("#t-grid tbody tr").focus()');
    await s.keys(Key.ARROW_DOWN, Key.ARROW_DOWN);
    await s.js('tg.set(tg.rows.slice())');
    assert.equal(await s.js('return document.activeElement.dataset.key'), 'a');
    await s.keys(Key.DELETE);
    assert.deepEqual(await order(), ['b', 'a', 'c', 'd']);
    assert.deepEqual(await s.js(`return [...document.querySelectorAll("#t-grid tbody tr")]
      .map((tr) => [tr.tabIndex, tr.getAttribute("aria-selected")])`),
    [[-1, 'false'], [0, 'true'], [-1, 'false'], [-1, 'false']]);
  });
});
