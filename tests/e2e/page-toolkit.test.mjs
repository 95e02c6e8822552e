// Page toolkit: the status line in each kind, failure texts, fingerprints, lengths of time, dates, element
// building and the tabs by click and by arrow keys (trusted keys).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Key, entry, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

describe('status line', () => {
  before(async () => {
    await s.open(quietHost());
  });
  const cases = [
    // [text, kind, shown text, message class, dot class]
    ['Saved.', 'ok', 'Saved.', 'status-text ok', 'dot up'],
    ['Refused.', 'bad', 'Refused.', 'status-text bad', 'dot bad'],
    ['Look.', 'warn', 'Look.', 'status-text warn', 'dot warn'],
    ['Fact.', 'info', 'Fact.', 'status-text info', 'dot info'],
    ['Not connected.', 'none', 'Not connected.', 'status-text none', 'dot none'],
    ['Plain.', '', 'Plain.', 'status-text ', 'dot none'],
    ['', 'ok', '\u00a0', 'status-text ok', 'dot up'],
    [null, undefined, '\u00a0', 'status-text ', 'dot none'],
    ['<b>bold</b><img src=x onerror="window.__pwned=1">', 'bad', '<b>bold</b><img src=x onerror="window.__pwned=1">',
      'status-text bad', 'dot bad'],
  ];
  for (const [text, kind, shown, messageClass, dotClass] of cases) {
    test(`flash ${JSON.stringify(text)} as ${kind}`, async () => {
      await s.js(`const f = document.getElementById("flash"); f.title = "addresses"; f.dataset.throttle = "1";
        document.getElementById("flash-count").textContent = "(3 s left)";
        flash(arguments[0], arguments[1] === null ? undefined : arguments[1]);`, text, kind ?? null);
      assert.deepEqual(await s.js(`const f = document.getElementById("flash");
        return [f.textContent, f.className, f.children.length, f.title, "throttle" in f.dataset,
          document.getElementById("flash-count").textContent, document.getElementById("status-dot").className]`),
      [shown, messageClass, 0, '', false, '', dotClass]);
      assert.equal(await s.js('return window.__pwned ?? null'), null);
    });
  }

  test('a message of many lines scrolls inside the line, which stops growing', async () => {
    await s.open(quietHost());
    await s.js('flash(Array.from({ length: 3 }, (_, i) => "line " + i).join("\\n"), "info")');
    const three = await s.js('return document.querySelector("footer.status").getBoundingClientRect().height');
    await s.js('flash(Array.from({ length: 12 }, (_, i) => "line " + i).join("\\n"), "info")');
    const [height, scroll, client] = await s.js(`const f = document.getElementById("flash");
      return [document.querySelector("footer.status").getBoundingClientRect().height, f.scrollHeight, f.clientHeight]`);
    assert.ok(height > three && height < three + 30, `${three} then ${height}`);
    assert.ok(scroll > client);
  });
});

describe('display forms', () => {
  test('errText', async () => {
    await s.open(quietHost(), { storage: { clear: true, lang: 'id' } });
    const cases = [
      ['return errText("The password was refused (wrong user).")', 'Kata sandi ditolak (wrong user).'],
      ['return errText(new Error("Unlock the vault first."))', 'Buka brankas terlebih dahulu.'],
      ['return errText(new Error(""))', 'Error'],
      ['return errText({ toString: () => "odd" })', 'odd'],
      ['return errText(undefined)', 'undefined'],
    ];
    for (const [script, text] of cases) assert.equal(await s.js(script), text);
  });

  test('fingerprint wraps only after a colon and copies as it came', async () => {
    const pairs = Array.from({ length: 32 }, (_, i) => i.toString(16).toUpperCase().padStart(2, '0')).join(':');
    const cases = [[pairs, 31], ['AB', 0], ['', 0], [null, 0]];
    for (const [text, breaks] of cases) {
      const [wbr, copied, cls] = await s.js(`const f = fingerprint(arguments[0]);
        return [f.querySelectorAll("wbr").length, f.textContent, f.className]`, text);
      assert.deepEqual([wbr, copied, cls], [breaks, text ?? '', 'fp']);
    }
  });

  test('addresses sort by value, a port or prefix length as the address alone; anything else as its text', async () => {
    const value = (a, b, c, d) => ((a * 256 + b) * 256 + c) * 256 + d;
    const cases = [
      ['10.0.0.1', value(10, 0, 0, 1)], ['192.168.88.1:8443', value(192, 168, 88, 1)],
      ['10.1.2.0/24', value(10, 1, 2, 0)], ['0.0.0.0', 0], ['255.255.255.255', value(255, 255, 255, 255)],
      ['999.1.1.1', value(999, 1, 1, 1)], ['1234.5.6.7', value(1234, 5, 6, 7)], ['1.2.3.4567:80', value(1, 2, 3, 4567)],
      ['1.2.3', '1.2.3'], ['1.2.3.4.5', '1.2.3.4.5'], ['1.2.3.4:', '1.2.3.4:'], ['1.2.3.4:x', '1.2.3.4:x'],
      ['1.2.3.4:5:6', '1.2.3.4:5:6'], ['1..2.3', '1..2.3'], ['.1.2.3', '.1.2.3'], ['1.2.3.4 ', '1.2.3.4 '],
      ['fe80::1', 'fe80::1'], ['router.lan', 'router.lan'], ['', ''], [null, ''],
    ];
    for (const [address, key] of cases) assert.equal(await s.js('return ipKey(arguments[0])', address), key, address);
  });

  test('duration', async () => {
    const cases = [
      [0, '0m 0s'], [59, '0m 59s'], [60, '1m 0s'], [3599, '59m 59s'], [3600, '1h 0m'], [3661, '1h 1m'],
      [86399, '23h 59m'], [86400, '1d 0h'], [90000, '1d 1h'], [90061, '1d 1h'], [1000000, '11d 13h'],
    ];
    for (const [seconds, text] of cases) assert.equal(await s.js('return duration(arguments[0])', seconds), text);
  });

  test('when, in both languages, on the PC\'s clock', async () => {
    const moment = await s.js('return new Date(2024, 4, 6, 19, 53).getTime() / 1000');
    const zero = await s.js('const d = new Date(0); return [d.getDate(), d.getHours(), d.getMinutes()]');
    for (const [lang, text] of [['en', '6 May 2024, 19:53'], ['id', '6 Mei 2024, 19:53']]) {
      await s.open(quietHost(), { storage: { clear: true, lang } });
      assert.equal(await s.js('return when(arguments[0])', moment), text);
      const two = (n) => String(n).padStart(2, '0');
      assert.equal(await s.js('return when(0)'), `${zero[0]} ${zero[0] === 1 ? 'Jan' : 'Des'} 19${zero[0] === 1 ? 70 : 69}, ${two(zero[1])}:${two(zero[2])}`.replace('Des 1969', lang === 'en' ? 'Dec 1969' : 'Des 1969'));
    }
  });

  test('el, badge and field', async () => {
    const built = await s.js(`const clicks = [];
      const b = el("button", { class: "quiet", type: "button", disabled: false, hidden: null, "data-x": 0, selected: true,
        onclick: () => clicks.push(1) }, ["a", 0, null, false, el("i", null, "<b>")], undefined);
      b.click();
      return [b.outerHTML, clicks.length, badge("CHANGED", "bad").className, badge("x").className]`);
    assert.deepEqual(built, ['<button class="quiet" type="button" data-x="0" selected="">a0<i>&lt;b&gt;</i></button>', 1,
      'badge bad', 'badge ']);
    const field = await s.js(`const a = field("Name", el("input")); const b = field("Other", el("input", { id: "mine" }), "a hint");
      return [a.className, a.querySelector("label").htmlFor === a.querySelector("input").id, /^f-[0-9a-z]{7}$/.test(a.querySelector("input").id),
        b.querySelector("label").htmlFor, b.querySelector("p.hint").textContent, a.querySelector("p") === null]`);
    assert.deepEqual(field, ['field', true, true, 'mine', 'a hint', true]);
  });
});

describe('tabs', () => {
  const state = () => s.js(`return TABS.map((n) => [n, document.getElementById("tab-" + n).getAttribute("aria-selected"),
    document.getElementById("tab-" + n).tabIndex, document.getElementById("panel-" + n).hidden])`);
  const shown = (name) => ['managed', 'neighbours', 'settings', 'about'].map((n) => [n, String(n === name), n === name ? 0 : -1, n !== name]);

  test('a click shows a tab; arrow keys go round the strip and move the focus', async () => {
    await s.open(quietHost({ book_list: { answer: { entries: [entry('e1', '10.0.0.1', 'u')], workspaces: [], default_store: 'credman', error: null } } }));
    assert.deepEqual(await state(), shown('managed'));
    await s.el('tab-settings').click();
    assert.deepEqual(await state(), shown('settings'));
    const steps = [[Key.ARROW_RIGHT, 'about'], [Key.ARROW_RIGHT, 'managed'], [Key.ARROW_LEFT, 'about'],
      [Key.ARROW_LEFT, 'settings'], [Key.ARROW_LEFT, 'neighbours'], [Key.ARROW_DOWN, 'neighbours']];
    for (const [key, tab] of steps) {
      await s.keys(key);
      assert.deepEqual(await state(), shown(tab));
      assert.equal(await s.focused(), 'tab-' + tab);
    }
  });

  test('showing a tab loads what it shows, also when it is shown already', async () => {
    await s.open(quietHost({ book_list: { answer: { entries: [entry('e1', '10.0.0.1', 'u')], workspaces: [], default_store: 'credman', error: null } } }));
    const start = (await s.calls()).length;
    await s.el('tab-managed').click();
    await s.idle();
    await s.el('tab-settings').click();
    await s.idle();
    assert.deepEqual((await s.calls()).slice(start).map((c) => c.cmd),
      ['vault_state', 'book_list', 'settings_get', 'pins_list', 'book_list']);
    await s.el('tab-about').click();
    await s.el('about-licences').click();
    await s.idle();
    assert.equal(await s.js('return document.getElementById("about-main").hidden'), true);
    await s.el('tab-about').click();
    assert.deepEqual(await s.js('return [document.getElementById("about-main").hidden, document.getElementById("about-licences-page").hidden]'), [false, true]);
  });
});
