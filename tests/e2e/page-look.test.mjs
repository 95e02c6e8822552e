// Page look: the layout at the launcher's size and at its minimum, the one width breakpoint, what takes no
// room, and screenshots of the launcher in both languages at both sizes for review.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { appInfo, entry, Key, pageFile, pixels, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

const book = {
  answer: {
    entries: [
      entry('e1', '192.168.88.10', 'admin', { name: 'core router', store: 'credman', group: 'HQ' }),
      entry('e2', '192.168.88.9', 'admin', { name: 'edge', store: 'vault', group: 'HQ' }),
      entry('e3', 'branch.example.net', '', { name: 'branch', store: 'none' }),
    ],
    workspaces: [{ id: 'w1', name: 'Morning round', entries: ['e1', 'e2'] }],
    default_store: 'credman',
    error: null,
  },
};
const box = (selector) => s.js(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
  return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) }`, selector);

describe('sign-in block', () => {
  test('wide at 721 px: two label-field pairs and the buttons column on the right', async () => {
    await s.open(quietHost({ book_list: book }), { size: [721, 600] });
    const [address, name, connect, save] = [await box('#c-address'), await box('#c-label'), await box('#c-go'), await box('#c-addset')];
    assert.ok(name.x > address.x + address.w, 'Name beside Connect To');
    assert.equal(name.y, address.y);
    assert.ok(connect.x > name.x + name.w, 'buttons at the right');
    assert.ok(save.y > connect.y && save.x === connect.x, 'Save under Connect');
    assert.equal(connect.w, 100);
  });

  test('narrow at 720 px: one column in reading order, the two buttons in a row under it', async () => {
    await s.open(quietHost({ book_list: book }), { size: [720, 600] });
    const ids = ['c-address', 'c-user', 'c-pass', 'c-label', 'c-group', 'c-keep'];
    const boxes = [];
    for (const id of ids) boxes.push(await box('#' + id));
    for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i].y > boxes[i - 1].y, `${ids[i]} under ${ids[i - 1]}`);
    const [connect, save] = [await box('#c-go'), await box('#c-addset')];
    assert.equal(connect.y, save.y);
    assert.ok(connect.y > boxes.at(-1).y);
    assert.ok(Math.abs(connect.w - save.w) <= 1);
    assert.equal((await box('#m-find')).w, 130);
  });
});

describe('frame', () => {
  test('only the panels scroll; hidden panels, an empty band, vault bar and count take no room', async () => {
    await s.open(quietHost(), { size: [980, 680] });
    assert.deepEqual(await s.js(`return ["panel-managed", "panel-settings", "panel-about"].map((id) =>
      getComputedStyle(document.getElementById(id)).display)`), ['none', 'none', 'none']);
    assert.equal((await box('#banner')).h, 0);
    assert.equal((await box('#count-neighbours')).w, 0);
    await s.el('tab-managed').click();
    assert.notEqual(await s.js('return getComputedStyle(document.getElementById("vault-bar")).display'), 'none');
    await s.js('document.getElementById("vault-bar").replaceChildren()');
    assert.equal(await s.js('return getComputedStyle(document.getElementById("vault-bar")).display'), 'none');
    const status = await box('footer.status');
    assert.equal(status.y + status.h, 680);
    assert.equal((await box('.start')).h, 680);
  });

  test('a list scrolled down keeps its header on top, opaque', async () => {
    const many = Array.from({ length: 60 }, (_, i) => entry('e' + i, `10.0.0.${i}`, 'u'));
    await s.open(quietHost({ book_list: { answer: { entries: many, workspaces: [], default_store: 'none', error: null } } }));
    await s.js('document.querySelector("#panel-managed .grid-wrap").scrollTop = 400');
    const [head, wrap] = [await box('#m-table thead th'), await box('#panel-managed .grid-wrap')];
    assert.equal(head.y, wrap.y);
    assert.equal(await s.js('return getComputedStyle(document.querySelector("#m-table th")).backgroundColor'), 'rgb(247, 247, 247)');
  });

  test('a list scrolled down keeps the line under its header', async () => {
    const many = Array.from({ length: 60 }, (_, i) => entry('e' + i, `10.0.0.${i}`, 'u'));
    await s.open(quietHost({ book_list: { answer: { entries: many, workspaces: [], default_store: 'none', error: null } } }));
    for (const scrolled of [0, 400]) {
      await s.js(`document.querySelector("#panel-managed .grid-wrap").scrollTop = ${scrolled}`);
      await s.sleep(100);
      const head = await box('#m-table thead th');
      const shot = pixels(await s.driver.takeScreenshot());
      assert.deepEqual(shot.at(head.x + 20, head.y + head.h), [232, 232, 234], `scrolled ${scrolled} px: the line under the header`);
    }
  });

  test('the dialog fits the minimum window', async () => {
    await s.open(quietHost(), { size: [600, 480] });
    await s.js('dialog({ title: "A question", body: el("p", null, "x ".repeat(800)), actions: [{ label: "Cancel", kind: "quiet" }] })');
    await s.idle();
    const d = await box('#dialog');
    assert.equal(d.w, 568);
    assert.ok(d.h <= 480 - 48);
    assert.equal(await s.js('return getComputedStyle(document.getElementById("scrim")).zIndex'), '20');
  });
});

describe('pieces', () => {
  const styles = (selector, names) => s.js(`const st = getComputedStyle(document.querySelector(arguments[0]));
    return arguments[1].map((n) => st[n])`, selector, names);
  // The width a field has, and the width its words need: a copy of it that nothing holds to a width, measured
  // beside it and removed.
  const widths = (id) => s.js(`const c = document.getElementById(arguments[0]);
    const free = c.cloneNode(true);
    free.removeAttribute("id");
    free.style.cssText = "position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none";
    c.after(free);
    const needs = free.getBoundingClientRect().width;
    free.remove();
    return [c.getBoundingClientRect().width, needs]`, id);
  const longName = 'Morning round of the east offices';
  const withKeys = (pins) => quietHost({
    book_list: { answer: { ...book.answer, workspaces: [{ id: 'w1', name: longName, entries: ['e1', 'e2'] }] } },
    vault_state: { answer: { exists: true, unlocked: false, path: '/d/vault.json', min_master: 12 } },
    pins_list: { answer: { pins, units: [] } },
  });
  const fp = Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
  const pins = [
    [{ kind: 'entry', id: 'e1', port: 443 }, { spki: fp, cert: fp, since: 1700000000 }],
    [{ kind: 'address', key: '192.168.88.9:443' }, { spki: fp, cert: fp, since: 1700000000 }],
  ];

  test('a language segment focused from the keyboard shows its ring whole, 2 px outside it', async () => {
    await s.open(quietHost(), { size: [980, 680] });
    await s.js('document.querySelector("[data-lang=en]").focus()');
    await s.keys(Key.TAB);
    assert.deepEqual(await s.js('const a = document.activeElement; return [a.dataset.lang, a.matches(":focus-visible")]'), ['id', true]);
    assert.deepEqual(await styles('[data-lang=id]', ['outlineStyle', 'outlineWidth', 'outlineColor', 'outlineOffset']),
      ['solid', '2px', 'rgb(24, 24, 27)', '2px']);
    // The ring in the picture: its line 3 px above and below the segment and 3 px right of it, across the middle.
    // (A picture taken just after the window changed size or the focus moved may not show the page as it is yet:
    // pictures are taken until one shows the page, the status line's corner, and the ring, for a while.)
    const segment = await box('[data-lang=id]');
    const middle = [segment.x + Math.floor(segment.w / 2), segment.y + Math.floor(segment.h / 2)];
    const ring = [[middle[0], segment.y - 3], [middle[0], segment.y + segment.h + 2], [segment.x + segment.w + 2, middle[1]]];
    let shot;
    await s.until(async () => {
      shot = pixels(await s.driver.takeScreenshot());
      return shot.at(979, 679).join() === '246,246,247' && ring.every(([x, y]) => Math.max(...shot.at(x, y)) < 80);
    }).catch(() => {});
    for (const [x, y] of ring) {
      assert.ok(Math.max(...shot.at(x, y)) < 80, `the ring at ${x}, ${y}: ${shot.at(x, y)}`);
    }
  });

  test('the vault bar: a rule, margin and padding on its left in a wide window, none in a narrow one', async () => {
    const sides = ['marginLeft', 'paddingLeft', 'borderLeftWidth', 'borderLeftStyle', 'borderLeftColor'];
    await s.open(withKeys([]), { size: [980, 680] });
    assert.deepEqual(await styles('#vault-bar', sides), ['6px', '10px', '1px', 'solid', 'rgb(232, 232, 234)']);
    await s.open(withKeys([]), { size: [600, 480] });
    assert.deepEqual((await styles('#vault-bar', sides)).slice(0, 3), ['0px', '0px', '0px']);
  });

  test('a small select takes its natural width', async () => {
    for (const size of [[980, 680], [600, 480]]) {
      await s.open(withKeys([]), { size });
      await s.js('const w = document.getElementById("m-ws"); w.value = "w1"; w.dispatchEvent(new Event("change"))');
      const [has, needs] = await widths('m-ws');
      assert.ok(Math.abs(has - needs) < 0.5, `${size}: the workspace select is ${has} px wide, its words need ${needs}`);
      assert.match(await s.js('return document.getElementById("m-ws").selectedOptions[0].textContent'), new RegExp(`^${longName}`));
    }
  });

  test('a tab\'s count stands 2 px from its label', async () => {
    await s.open(withKeys([]), { size: [980, 680] });
    const [label, count] = await s.js(`const tab = document.getElementById("tab-managed");
      return [tab.querySelector("span:not(.count)").getBoundingClientRect().right,
        document.getElementById("count-managed").getBoundingClientRect().left]`);
    assert.ok(Math.abs(count - label - 2) < 0.5, `the count is ${count - label} px from its label`);
  });

  test('a form grid puts its fields in columns of at least 220 px: Settings\' two fields side by side at 600 px', async () => {
    await s.open(withKeys([]), { size: [600, 480] });
    await s.el('tab-settings').click();
    await s.idle();
    const [store, source] = [await box('#s-store'), await box('#s-update')];
    assert.equal(store.y, source.y, 'the update source beside the store');
    assert.ok(store.w >= 220 && source.w >= 220, `${store.w} and ${source.w} px`);
    const [, needs] = await widths('s-store');
    assert.ok(store.w >= needs - 0.5, `the store select is ${store.w} px, its longest words need ${needs}`);
  });

  test('the Device keys are plain rows: a click selects none, and none shows selected behind the Forget question', async () => {
    await s.open(withKeys(pins), { size: [980, 680] });
    await s.el('tab-settings').click();
    await s.idle();
    // Each row's class, selected state, place in the focus order, and whether its cells take the selected grey.
    const rows = () => s.js(`return [...document.querySelectorAll("#pin-rows tr")].map((tr) => [tr.className,
      tr.getAttribute("aria-selected"), tr.getAttribute("tabindex"),
      [...tr.cells].some((td) => getComputedStyle(td).backgroundColor === "rgb(228, 228, 231)")])`);
    const plain = [['', null, null, false], ['', null, null, false]];
    assert.deepEqual(await rows(), plain);
    await s.driver.findElement({ css: '#pin-rows tr:first-child td:nth-child(2)' }).click();
    await s.js('document.querySelector("#pin-rows tr:first-child td:nth-child(2)").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }))');
    assert.deepEqual(await rows(), plain);
    await s.driver.findElement({ css: '#pin-rows tr:first-child button' }).click();
    await s.until(() => s.poll('return !document.getElementById("scrim").hidden'));
    assert.deepEqual(await rows(), plain);
    await s.shot('settings-forget-980x680');
    await s.js('document.querySelector("#dialog .actions button").click()');
    await s.until(() => s.poll('return document.getElementById("scrim").hidden'));
  });
});

describe('screenshots', () => {
  const units = [
    { hostname: 'core-router', model: 'KV-5009', version: '7.14.2', serial: 'HF20A1B2C3', mac: 'a4:5e:60:11:22:33', iface: 'br-lan',
      addresses: ['192.168.88.1/24'], uptime_secs: 1000000, from: '192.168.88.1', heard_on: '192.168.88.10', adapter6: 'eth0',
      link_local: 'fe80::a65e:60ff:fe11:2233', zone: 2, tls_pin: 'AB:CD', key_state: 'pinned' },
    { hostname: 'edge-ap', model: 'KV-ax2', version: '7.12', serial: 'HF99Z', mac: 'a4:5e:60:44:55:66', iface: 'ether1',
      addresses: ['192.168.88.9/24'], uptime_secs: 3661, from: '192.168.88.9', heard_on: '192.168.88.10', adapter6: '',
      link_local: '', zone: null, tls_pin: '', key_state: 'first' },
    { hostname: 'lab', model: 'KV-1', version: '6.49', serial: 'HF01', mac: 'a4:5e:60:77:88:99', iface: 'ether1',
      addresses: [], uptime_secs: null, from: 'fe80::1', heard_on: '', adapter6: 'eth0',
      link_local: 'fe80::1', zone: 2, tls_pin: 'EF:01', key_state: 'CHANGED' },
  ];
  const sizes = [[980, 680], [600, 480]];
  for (const lang of ['en', 'id']) {
    for (const [width, height] of sizes) {
      test(`launcher, ${lang}, ${width} x ${height}`, async () => {
        await s.open(quietHost({
          app_info: { answer: appInfo({ portable: false, why_not_portable: 'read-only', data_path: '/home/u/.local/share/Kelvra Pellora' }) },
          book_list: book,
          vault_state: { answer: { exists: true, unlocked: false, path: '/d/vault.json', min_master: 12 } },
          neighbors: { answer: { units, locals: [['eth0', '192.168.88.10']], locals6: [['eth0', 'fe80::2%2']], no_v6: [], held: [] } },
        }), { storage: { clear: true, lang }, size: [width, height] });
        assert.ok(await s.js('return document.documentElement.scrollWidth <= window.innerWidth'), 'no sideways page scroll');
        const file = await s.shot(`launcher-${lang}-${width}x${height}`);
        assert.ok(fs.statSync(file).size > 10000);
        await s.el('tab-neighbours').click();
        await s.js('document.querySelector("#n-table tbody tr").click()');
        await s.shot(`neighbours-${lang}-${width}x${height}`);
        await s.js(`dialog({ title: t("first.title", { who: "192.168.88.1" }), guard: true, body: [el("p", null, t("first.p1")),
          el("dl", { class: "pairs" }, el("dt", null, t("first.key")), el("dd", { class: "mono" }, fingerprint(Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).toUpperCase().padStart(2, "0")).join(":"))))],
          actions: [{ label: t("btn.cancel"), kind: "quiet" }, { label: t("first.trust") }] })`);
        await s.idle();
        await s.shot(`dialog-${lang}-${width}x${height}`);
      });
    }
  }
});

test('the markup and the script carry no inline script or style and set no style', () => {
  const markup = fs.readFileSync(pageFile('index.html'), 'utf8');
  const scripts = [...markup.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['i18n.js', 'app.js']);
  const script = scripts.map((name) => fs.readFileSync(pageFile(name), 'utf8')).join('\n');
  assert.doesNotMatch(markup, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(markup, /<style|\sstyle=|\son[a-z]+=/i);
  assert.doesNotMatch(script, /\.style\b|innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/);
});
