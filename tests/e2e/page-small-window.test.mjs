// The launcher at its smallest window (600 x 480) and at its opening size, in both languages: every view and
// every dialog keeps each control inside the window, a list keeps room for its rows, a long device name does not
// push Forget out, a long message leaves the version in view, and a sentence badge stays inside its dialog.
// Screenshots of every view and dialog go to the review folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { appInfo, entry, pixels, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

const entries = Array.from({ length: 12 }, (_, i) => entry('e' + i, `10.0.0.${i}`, 'admin', { name: `device ${i}`, group: 'HQ' }));
const key = Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
const host = ({ band = true } = {}) => quietHost({
  app_info: { answer: band ? appInfo({ portable: false, why_not_portable: 'read-only', data_path: '/home/u/.local/share/Kelvra Pellora' }) : appInfo() },
  book_list: { answer: { entries: [...entries, entry('long', '10.1.1.4', 'admin', { name: 'the long-named device in the far warehouse, second floor' })],
    workspaces: [{ id: 'w1', name: 'Morning round', entries: ['e1'] }], default_store: 'credman', error: null } },
  vault_state: { answer: { exists: true, unlocked: false, path: '/d/vault.json', min_master: 12 } },
  pins_list: { answer: { pins: [[{ kind: 'entry', id: 'long', port: 443 }, { spki: key, cert: key, since: 1700000000 }]],
    units: [['HF20A1B2C3', 'MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=']] } },
});

// The visible controls of the page (the shown panel, the sign-in block, the tabs, the status line) that end
// past the window's right edge, by id or words. A list's own headers scroll sideways with its rows; the Device
// keys table does not count as such a list: its Forget buttons must be in view.
const outside = () => s.js(`return [...document.querySelectorAll("button, input, select")].filter((c) => {
    if (c.closest("[hidden]") || c.closest(".grid-wrap:not(.static)") || c.type === "file") return false;
    const r = c.getBoundingClientRect();
    return r.width > 0 && (r.right > window.innerWidth + 0.5 || r.left < -0.5);
  }).map((c) => c.id || c.textContent.trim())`);

describe('the smallest window and the opening size', () => {
  for (const lang of ['en', 'id']) {
    for (const [width, height] of [[600, 480], [980, 680]]) {
      test(`${lang}, ${width} x ${height}: controls inside, rows in view, Forget in view, version in view`, async () => {
        await s.open(host(), { storage: { clear: true, lang }, size: [width, height] });
        assert.deepEqual(await outside(), [], 'Managed: every control inside the window');

        // The panel scrolled to its end shows the list's header and rows, none under the status line: at least
        // five, with the warning band as without it (the stacked sign-in block, the band and the tab strip are
        // drawn dense enough at 600 x 480 for that), and with the band rows over the panel's whole height. The
        // sign-in block and the tabs stay where they are; only the panel scrolls.
        for (const band of [false, true]) {
          await s.open(host({ band }), { storage: { clear: true, lang }, size: [width, height] });
          await s.js('document.getElementById("panel-managed").scrollTop = 1e6; document.querySelector(".start").scrollTop = 1e6');
          const [rows, fill, frame] = await s.js(`const status = document.querySelector("footer.status").getBoundingClientRect();
            const panel = document.getElementById("panel-managed").getBoundingClientRect();
            const wrap = document.querySelector("#panel-managed .grid-wrap").getBoundingClientRect();
            const rows = [...document.querySelectorAll("#m-table tbody tr")].filter((tr) => {
              const r = tr.getBoundingClientRect();
              return r.top >= wrap.top && r.bottom <= Math.min(wrap.bottom, status.top) + 0.5;
            }).length;
            return [rows, wrap.top <= panel.top + 0.5 && wrap.bottom >= panel.bottom - 0.5,
              [document.querySelector(".start").scrollTop, document.getElementById("login-form").getBoundingClientRect().top]]`);
          assert.deepEqual(frame, [0, 0], 'the page frame does not scroll');
          assert.ok(rows >= 5, `${rows} rows in view, the list ${fill ? '' : 'not '}over the whole panel`);
          const status = await s.js('const r = document.querySelector("footer.status").getBoundingClientRect(); return [r.bottom, innerHeight]');
          assert.equal(Math.round(status[0]), status[1], 'the status line stays at the window\'s bottom');
        }

        await s.el('tab-settings').click();
        await s.idle();
        assert.deepEqual(await outside(), [], 'Settings: every control inside the window, Forget included');

        await s.el('tab-managed').click();
        await s.js(`flash("${'A long message on the status line. '.repeat(6)}", "info")`);
        const version = await s.js(`const v = document.getElementById("status-right");
          const probe = document.createElement("span"); probe.textContent = v.textContent.split(" · ")[0];
          v.parentNode.appendChild(probe); const need = probe.getBoundingClientRect().width; probe.remove();
          return [v.getBoundingClientRect().width, need]`);
        assert.ok(version[0] >= version[1], `the version text has ${version[0]} px of the ${version[1]} it needs`);
      });
    }

    for (const [width, height] of [[600, 480], [980, 680]]) {
      test(`${lang}, ${width} x ${height}: a select's right padding is the field's padding and its arrow's room, no more`, async () => {
        await s.open(host(), { storage: { clear: true, lang }, size: [width, height] });
        const seen = [];
        for (const [tab, ids] of [['managed', ['c-store', 'm-ws', 'm-group']], ['settings', ['s-store']]]) {
          await s.el('tab-' + tab).click();
          await s.idle();
          // Each select as drawn, and the room right of its words: a copy sized to its longest option, less the
          // words, the left padding and the edges.
          const boxes = await s.js(`return arguments[0].map((id) => {
              const c = document.getElementById(id);
              const st = getComputedStyle(c);
              const free = c.cloneNode(true);
              free.removeAttribute("id");
              free.style.cssText = "position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none";
              c.after(free);
              const words = document.createElement("span");
              words.style.cssText = "position: absolute; visibility: hidden; white-space: pre; font: " + st.font;
              document.body.append(words);
              let longest = 0;
              for (const o of c.options) { words.textContent = o.textContent; longest = Math.max(longest, words.getBoundingClientRect().width); }
              const needs = free.getBoundingClientRect().width;
              free.remove(); words.remove();
              const r = c.getBoundingClientRect();
              const edge = parseFloat(st.borderRightWidth);
              return { id, left: parseFloat(st.paddingLeft), edge,
                room: needs - longest - parseFloat(st.paddingLeft) - parseFloat(st.borderLeftWidth) - edge,
                x: [r.left, r.right], y: [r.top, r.bottom] };
            })`, ids);
          // The page as drawn, and drawn again without the selects' arrows: the arrow's ink is what differs between
          // the two. (Dark pixels alone will not do: a font may set its last letter's ink at the very end of its
          // advance, where the arrow's room starts.)
          // A busy machine may take the screenshot before a change of the arrows is painted: the pair is taken
          // again, each after the next frames, until every arrow shows (a minute at most).
          const painted = () => s.driver.executeAsyncScript(
            'requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(arguments[0], 50)))');
          const span = (xs) => (xs.length ? [Math.min(...xs), Math.max(...xs) + 1] : null);
          let measured = [];
          for (const end = Date.now() + 60000; ;) {
            await painted();
            const drawn = pixels(await s.driver.takeScreenshot());
            await s.js('for (const id of arguments[0]) document.getElementById(id).style.backgroundImage = "none"', ids);
            await painted();
            const bare = pixels(await s.driver.takeScreenshot());
            await s.js('for (const id of arguments[0]) document.getElementById(id).style.backgroundImage = ""', ids);
            measured = boxes.map((b) => {
              // Between the select's edges, above and below its rounded corners.
              const inner = b.x[1] - b.edge;
              const arrow = [];
              for (let y = Math.ceil(b.y[0] + 2); y < Math.floor(b.y[1] - 2); y++) {
                for (let x = Math.ceil(b.x[0] + b.edge); x < Math.floor(inner); x++) {
                  const [is, was] = [drawn.at(x, y), bare.at(x, y)];
                  if (Math.max(...is.map((v, i) => Math.abs(v - was[i]))) > 75) arrow.push(x);
                }
              }
              return { ...b, arrow: span(arrow), inner };
            });
            if (measured.every((b) => b.arrow) || Date.now() > end) break;
          }
          seen.push(...measured);
        }
        for (const b of seen) {
          // (A select is sized to its words' width rounded up to the whole pixel.)
          assert.ok(b.room <= b.left + 8 + 1, `${b.id}: ${b.room.toFixed(1)} px right of its words, ${b.left} px on the left`);
          assert.ok(b.arrow, `${b.id}: its arrow is drawn`);
          assert.ok(b.arrow[0] >= b.inner - b.room - 0.5, `${b.id}: the arrow starts at ${b.arrow[0]}, inside the room from ${b.inner - b.room}`);
          assert.ok(b.arrow[1] <= b.inner - b.left + 0.5, `${b.id}: the arrow ends at ${b.arrow[1]}, ${b.left} px from the edge at ${b.inner}`);
        }
      });
    }

    test(`${lang}, 600 x 480: the empty Neighbours list's advice lies inside the list's view, scrolled or not`, async () => {
      await s.open(quietHost(), { storage: { clear: true, lang }, size: [600, 480] });
      await s.el('tab-neighbours').click();
      await s.idle();
      for (const scroll of [0, 1e6]) {
        const [text, view, wide] = await s.js(`const wrap = document.querySelector("#panel-neighbours .grid-wrap");
          wrap.scrollLeft = arguments[0];
          const words = document.createRange();
          words.selectNodeContents(document.querySelector("#n-table td.empty"));
          const t = words.getBoundingClientRect(), v = wrap.getBoundingClientRect();
          return [[t.left, t.right], [v.left, v.left + wrap.clientWidth], wrap.scrollWidth > wrap.clientWidth]`, scroll);
        assert.ok(wide, 'the list is wider than its view');
        assert.ok(text[0] >= view[0] - 0.5 && text[1] <= view[1] + 0.5, `the words run from ${text} in a view of ${view}`);
      }
      await s.shot(`neighbours-empty-${lang}-600x480`);
    });

    test(`${lang}, 600 x 480: a first contact by MAC keeps its signature badge inside the dialog`, async () => {
      await s.open(host(), { storage: { clear: true, lang }, size: [600, 480] });
      await s.js(`askFirstByMac({ serial: "HF20A1B2C3", mac: "a4:5e:60:11:22:33", iface: "br-lan",
        pubkey: "MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=", tls_pin: "${key}", adapter: "eth0",
        url: "https://[fe80::a65e:60ff:fe11:2233%2]:17845/" }, "a4:5e:60:11:22:33", false)`);
      await s.idle();
      const [badges, dialog] = await s.js(`const d = document.getElementById("dialog").getBoundingClientRect();
        return [[...document.querySelectorAll("#dialog .badge")].map((b) => b.getBoundingClientRect().right), d.right]`);
      assert.ok(badges.length >= 2);
      for (const right of badges) assert.ok(right <= dialog, `a badge ends at ${right}, the dialog at ${dialog}`);
    });
  }
});

// ---- Every view and every dialog, at both sizes, in both languages ----

const FP = (seed) => Array.from({ length: 32 }, (_, i) => ((i * seed + 17) % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
const LONG = 'the long-named device in the far warehouse, second floor, rack 14';
const walkEntries = [
  ...Array.from({ length: 40 }, (_, i) => entry('w' + i, `10.0.${i >> 4}.${i}`, i % 3 ? 'admin' : '',
    { name: i % 5 ? `device ${i}` : `${LONG} ${i}`, group: ['HQ', 'Branch offices in the east', ''][i % 3], store: ['credman', 'vault', 'none'][i % 3] })),
  entry('twin1', '192.168.88.1', 'admin', { name: 'core router' }),
  entry('twin2', '192.168.88.1', 'readonly', { name: 'core router (read-only user)' }),
];
const walkUnits = Array.from({ length: 12 }, (_, i) => ({
  hostname: i % 4 ? `ap-${i}` : `${LONG.replaceAll(' ', '-').replaceAll(',', '')}-${i}`, model: 'KV-5009', version: '7.14.2',
  serial: `HF20A1B2C${i}`, mac: `a4:5e:60:11:22:${(16 + i).toString(16)}`, iface: 'br-lan', addresses: [`192.168.88.${i + 1}/24`],
  uptime_secs: 1000000 + i, from: `192.168.88.${i + 1}`, heard_on: '192.168.88.200', adapter6: 'eth0',
  link_local: `fe80::a65e:60ff:fe11:22${i}`, zone: 2, tls_pin: FP(i + 3), key_state: ['pinned', 'first', 'CHANGED'][i % 3],
}));
const walkPins = {
  pins: walkEntries.slice(0, 30).map((e, i) => [{ kind: 'entry', id: e.id, port: 443 }, { spki: FP(i + 5), cert: FP(i + 6), since: 1700000000 + i * 86400 }])
    .concat([[{ kind: 'address', key: 'fe80::a65e:60ff:fe11:2233%br-lan-upstream-interface:17845' }, { spki: FP(2), cert: FP(3), since: 1700000000 }]]),
  units: [['HF20A1B2C3', 'MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=']],
};
const walkHost = (overrides = {}) => quietHost({
  app_info: { answer: appInfo({ portable: false, why_not_portable: 'read-only', data_path: '/home/u/.local/share/Kelvra Pellora' }) },
  book_list: { answer: { entries: walkEntries, workspaces: [{ id: 'ws1', name: 'Morning round of the east offices', entries: ['w1', 'w2'] }],
    default_store: 'credman', error: null } },
  vault_state: { answer: { exists: true, unlocked: false, path: '/home/u/.local/share/Kelvra Pellora/vault.json', min_master: 12 } },
  neighbors: { answer: { units: walkUnits, locals: [['eth0', '192.168.88.200']], locals6: [['eth0', 'fe80::2%2']], no_v6: [], held: [] } },
  pins_list: { answer: walkPins },
  ...overrides,
});

// What lies outside the window or its box: every shown control (button, field, select, link) must lie inside the
// window and inside each box that clips it, and be on top where it is drawn once scrolled into view in its own
// scrolling box (a list's rows, a padded page, a dialog); in a dialog nothing may run past the dialog's edges;
// the page frame itself never scrolls. A list scrolls both ways inside it: its cells are not counted, and its header's
// buttons only need to be in view once the list is scrolled to them.
const ROOM = `
const W = innerWidth, H = innerHeight, bad = [];
const frame = document.querySelector(".start");
const scrim = document.getElementById("scrim");
const inDialog = !scrim.hidden;
const scope = inDialog ? document.getElementById("dialog") : frame;
const name = (c) => c.id || (c.getAttribute("aria-label") || c.textContent.trim()).slice(0, 40) || c.tagName;
const clips = (c, stop) => {
  const out = [];
  for (let p = c.parentElement; p && p !== stop; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX !== "visible" || s.overflowY !== "visible") out.push([p, s]);
  }
  return out;
};
if (frame.scrollHeight > frame.clientHeight + 1 || document.scrollingElement.scrollHeight > H + 1) bad.push("the page scrolls as a whole");
if (document.scrollingElement.scrollWidth > W + 1) bad.push("the page scrolls sideways");
for (const c of scope.querySelectorAll("button, input, select, textarea, a[href]")) {
  if (c.type === "file" || c.type === "hidden" || !c.getClientRects().length) continue;
  if (c.closest("tbody") && c.closest(".grid-wrap:not(.static)")) continue;
  let r = c.getBoundingClientRect();
  const sideways = !!c.closest(".grid-wrap:not(.static)");
  if (!sideways && (r.left < -0.5 || r.right > W + 0.5)) { bad.push(name(c) + ": x " + Math.round(r.left) + " to " + Math.round(r.right)); continue; }
  if (!sideways) for (const [p, s] of clips(c, document.body)) {
    const q = p.getBoundingClientRect();
    if (s.overflowX !== "visible" && (r.left < q.left - 0.5 || r.right > q.right + 0.5)) bad.push(name(c) + ": cut at the side by " + (p.id || p.className));
  }
  c.scrollIntoView({ block: "nearest", inline: "nearest" });
  r = c.getBoundingClientRect();
  if (r.top < -0.5 || r.bottom > H + 0.5) { bad.push(name(c) + ": y " + Math.round(r.top) + " to " + Math.round(r.bottom)); continue; }
  const hit = document.elementFromPoint(Math.min(W - 1, (r.left + r.right) / 2), Math.min(H - 1, (r.top + r.bottom) / 2));
  if (!hit || !(hit === c || c.contains(hit) || (hit.tagName === "LABEL" && hit.control === c))) bad.push(name(c) + ": under " + (hit ? hit.id || hit.className || hit.tagName : "nothing"));
}
// A select of fixed words shows the longest of them whole (the workspace and group selects show names, which
// may be cut).
for (const c of scope.querySelectorAll("select:not(#m-ws):not(#m-group)")) {
  if (!c.getClientRects().length) continue;
  const has = c.getBoundingClientRect().width;
  const free = c.cloneNode(true);
  free.style.cssText = "position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none";
  c.after(free);
  const needs = free.getBoundingClientRect().width;
  free.remove();
  if (has < needs - 0.5) bad.push(name(c) + ": " + Math.round(has) + " px for words that need " + Math.round(needs));
}
if (inDialog) {
  const d = scope.getBoundingClientRect();
  for (const e of scope.querySelectorAll("*")) {
    if (!e.getClientRects().length || clips(e, scope).some(([, s]) => s.overflowX !== "visible")) continue;
    const r = e.getBoundingClientRect();
    if (r.right > d.right + 0.5 || r.left < d.left - 0.5) bad.push("past the dialog: " + name(e));
  }
  if (scope.scrollWidth > scope.clientWidth + 1) bad.push("the dialog scrolls sideways");
}
for (const e of frame.querySelectorAll("*")) {
  if (inDialog || !e.getClientRects().length || clips(e, frame).length) continue;
  const r = e.getBoundingClientRect();
  if (r.right > W + 0.5) bad.push("past the window: " + name(e));
}
return [...new Set(bad)];`;

// The page's scrolling boxes back at their start, so that a screenshot shows a view as it opens.
const UNSCROLL = `for (const e of document.querySelectorAll("*")) { if (e.scrollTop) e.scrollTop = 0; if (e.scrollLeft) e.scrollLeft = 0; }`;

const conflict = (i) => ({ kind: 'conflict',
  mine: entry('c' + i, `10.9.0.${i}`, 'admin', { name: `${LONG} ${i}` }),
  theirs: entry('c' + i, `10.9.0.${i}`, 'operator-with-a-long-name', { name: `${LONG} ${i} (from the exported file)` }) });
const PLAN = { items: [...Array.from({ length: 6 }, (_, i) => conflict(i)), { kind: 'new', theirs: entry('n1', '10.9.1.1', 'admin') },
  { kind: 'same', id: 'w1' }, { kind: 'twice', theirs: entry('t1', '10.9.1.2', 'admin') }], passwords: 4 };
const PROBE = { host: 'warehouse-gateway.branch.example.net', port: 17845, authority: 'warehouse-gateway.branch.example.net:17845',
  failed: [], verdict: 'first', seen: { spki: FP(9), cert: FP(11) }, pinned: FP(13), entry: null, known_here: true,
  known: [FP(15), FP(17)], is_name: true };
const MAC_REPLY = { serial: 'HF20A1B2C3', mac: 'a4:5e:60:11:22:33', iface: 'br-lan', adapter: 'enx00e04c680001',
  pubkey: 'MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=', tls_pin: FP(19),
  url: 'https://[fe80::a65e:60ff:fe11:2233%enx00e04c680001]:17845/' };

// Each dialog of the page, as the page asks it.
const DIALOGS = [
  ['vault-create', 'createVault()'],
  ['vault-unlock', 'unlockVault()'],
  ['export', 'exportBook()'],
  ['import-passphrase', 'previewImport({ name: "addressbook-20261214-052500.pelbook" }, "x")'],
  ['import-preview', `decideImport({ name: "addressbook-20261214-052500.pelbook" }, ${JSON.stringify(PLAN)})`],
  ['edit-entry', 'editEntry(book[0])'],
  ['remove-entry', 'removeEntry(book[0])'],
  ['workspace-new', 'editWorkspace(null)'],
  ['workspace-edit', 'editWorkspace(workspaces[0])'],
  ['workspace-delete', 'deleteWorkspace(workspaces[0])'],
  ['save-which-entry', 'whichEntry("192.168.88.1", "admin")'],
  ['connect-other-entry', `askOtherEntry("core router (read-only user)", "${LONG}", "192.168.88.1")`],
  ['connect-first-address', `askFirst(${JSON.stringify(PROBE)}, null, null, "port 17845, the app port", false)`],
  ['connect-first-entry', `askFirst(${JSON.stringify(PROBE)}, "w0", "${LONG}", "port 17845, the app port", true)`],
  ['connect-changed-key', `askChangedKey("${LONG}", ${JSON.stringify(PROBE)})`],
  ['connect-different-key', `askDifferent(${JSON.stringify(PROBE)})`],
  ['connect-first-mac', `askFirstByMac(${JSON.stringify(MAC_REPLY)}, "a4:5e:60:11:22:33", false)`],
  ['connect-changed-mac', `askChangedUnitKey(${JSON.stringify(MAC_REPLY)})`],
  ['update-offer', 'offerUpdate({ current: "0.9.7", offer: { version: "0.10.0", size: 10485760, sha256: "ab".repeat(32) }, said: null })'],
];

describe('every view and every dialog keeps its controls inside the window', () => {
  for (const lang of ['en', 'id']) {
    for (const [width, height] of [[600, 480], [980, 680]]) {
      const at = `${lang}-${width}x${height}`;
      const look = async (what) => {
        await s.idle();
        await s.js(UNSCROLL);
        await s.shot(`${what}-${at}`);
        const bad = await s.js(ROOM);
        await s.js(UNSCROLL);
        return bad;
      };

      test(`${lang}, ${width} x ${height}: the views`, async () => {
        await s.open(walkHost({ book_list: { answer: { entries: [], workspaces: [], default_store: 'credman', error: null } } }),
          { storage: { clear: true, lang }, size: [width, height] });
        const seen = { 'managed-empty': await look('managed-empty') };
        await s.open(walkHost(), { storage: { clear: true, lang }, size: [width, height] });
        await s.js('document.querySelector("#m-table tbody tr").click()');
        seen.managed = await look('managed');
        await s.js('document.getElementById("panel-managed").scrollTop = 1e6');
        // The list draws the rows that come into view on the scroll: the shot waits for that drawing.
        await s.idle();
        await s.shot(`managed-scrolled-${at}`);
        for (const tab of ['neighbours', 'settings', 'about']) {
          await s.el('tab-' + tab).click();
          if (tab === 'neighbours') await s.js('document.querySelector("#n-table tbody tr").click()');
          seen[tab] = await look(tab);
          if (tab === 'settings') {
            await s.js('document.querySelector("#pin-rows tr").scrollIntoView()');
            await s.shot(`settings-keys-${at}`);
          }
        }
        await s.el('about-licences').click();
        seen.licences = await look('about-licences');
        for (const [view, bad] of Object.entries(seen)) assert.deepEqual(bad, [], `${view}: ${bad.join('; ')}`);
      });

      test(`${lang}, ${width} x ${height}: the Managed toolbar keeps its labels on one line and no rule at a row's start`, async () => {
        await s.open(walkHost(), { storage: { clear: true, lang }, size: [width, height] });
        const [tall, stray] = await s.js(`const bar = document.querySelector("#panel-managed .toolbar");
          const shown = [...bar.querySelectorAll("button, select, input:not([type=file])")].filter((e) => e.getClientRects().length);
          const tall = shown.filter((e) => e.getBoundingClientRect().height > 30).map((e) => e.id || e.textContent);
          const vault = document.getElementById("vault-bar");
          const r = vault.getBoundingClientRect();
          const ruled = parseFloat(getComputedStyle(vault).borderLeftWidth) > 0;
          const beside = shown.some((e) => { const q = e.getBoundingClientRect();
            return !vault.contains(e) && q.right <= r.left && q.bottom > r.top && q.top < r.bottom; });
          return [tall, ruled && !beside]`);
        assert.deepEqual(tall, [], 'labels on one line');
        assert.equal(stray, false, 'the vault bar\'s rule stands at the start of a row');
      });

      // A save refused after its write (the former copy's removal owed): the longest of the save's sentences, in the
      // edit dialog's notice line and on the status line after the sign-in block's Save.
      test(`${lang}, ${width} x ${height}: a save's refusal after its write, in the edit dialog and on the status line`, async () => {
        const refusal = 'The entry was saved with its password, but the former copy could not be removed from its old store yet: '
          + 'the app removes it the next time it opens that store. (Credential Manager: the keyring that holds it stayed locked)';
        await s.open(walkHost({ book_save: { refuse: refusal } }), { storage: { clear: true, lang }, size: [width, height] });
        const sentence = await s.js('return t("code.saved_former_copy_owed")');
        await s.js('editEntry(book[0]); return null');
        await s.until(() => s.poll('return !document.getElementById("scrim").hidden'));
        await s.js('[...document.querySelectorAll("#dialog .actions button")].at(-1).click()');
        await s.until(() => s.poll('return document.querySelector("#dialog .notice.bad") !== null'));
        assert.ok((await s.js('return document.querySelector("#dialog .notice").textContent')).startsWith(sentence));
        const inDialog = await look('dialog-edit-entry-refused');
        await s.js('document.querySelector("#dialog .actions button").click()');
        await s.until(() => s.poll('return document.getElementById("scrim").hidden'));

        await s.js(`for (const [id, value] of [["c-address", "10.77.0.1"], ["c-user", "admin"], ["c-pass", "secret"]]) {
          const field = document.getElementById(id); field.value = value; field.dispatchEvent(new Event("input")); }`);
        await s.el('c-addset').click();
        await s.until(() => s.poll('return document.getElementById("flash").classList.contains("bad")'));
        assert.ok((await s.text('flash')).startsWith(sentence));
        const onStatus = await look('status-save-refused');
        assert.deepEqual(inDialog, [], `the edit dialog: ${inDialog.join('; ')}`);
        assert.deepEqual(onStatus, [], `the status line: ${onStatus.join('; ')}`);
      });

      test(`${lang}, ${width} x ${height}: the dialogs`, async () => {
        await s.open(walkHost({ check_update: { answer: { current: '0.9.7', offer: null, said: 'This is the latest version.' } } }),
          { storage: { clear: true, lang }, size: [width, height] });
        const seen = {};
        const ask = async (what, script) => {
          await s.js(`${script}; return null`);
          await s.until(() => s.poll('return !document.getElementById("scrim").hidden'));
          seen[what] = await look('dialog-' + what);
          await s.js('document.querySelector("#dialog .actions button").disabled = false; document.querySelector("#dialog .actions button").click()');
          await s.until(() => s.poll('return document.getElementById("scrim").hidden'));
        };
        for (const [what, script] of DIALOGS) await ask(what, script);
        await s.el('tab-settings').click();
        await s.idle();
        await ask('forget-key', 'document.querySelector("#pin-rows button").click()');
        for (const [what, bad] of Object.entries(seen)) assert.deepEqual(bad, [], `${what}: ${bad.join('; ')}`);
      });
    }
  }
});

// ---- Device keys: a list drawn as the page scrolls ----

describe('Device keys of ten thousand devices', () => {
  const many = {
    pins: Array.from({ length: 9999 }, (_, i) => [{ kind: 'address', key: `10.${i >> 16}.${(i >> 8) & 255}.${i & 255}:443` },
      { spki: FP(i % 251), cert: FP(i % 241), since: 1700000000 + i }]),
    units: [['HF-LAST-ONE', 'MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=']],
  };

  test('draw the rows in view, say the length, and forget the last one', async () => {
    await s.open(quietHost({ pins_list: { answer: many }, forget_unit_key: { answer: null } }), { size: [980, 680] });
    await s.el('tab-settings').click();
    await s.idle();
    const state = () => s.js(`const table = document.getElementById("pin-rows").closest("table");
      const rows = [...document.querySelectorAll("#pin-rows tr")];
      const panel = document.getElementById("panel-settings").getBoundingClientRect();
      const seen = rows.filter((tr) => { const r = tr.getBoundingClientRect(); return r.bottom > panel.top && r.top < panel.bottom; });
      return { count: table.getAttribute("aria-rowcount"), drawn: rows.length,
        seen: seen.map((tr) => tr.cells[0].textContent), index: seen.map((tr) => Number(tr.getAttribute("aria-rowindex"))) }`);
    let now = await state();
    assert.equal(now.count, '10001');
    assert.ok(now.drawn <= 100, `${now.drawn} rows drawn`);
    assert.equal(now.seen[0], '10.0.0.0:443, no saved device');

    // The page scrolled to its end shows the last key, in its place, and its Forget forgets it.
    await s.js('document.getElementById("panel-settings").scrollTop = 1e7');
    await s.until(async () => (await state()).seen.includes('Connect by MAC: serial HF-LAST-ONE'));
    now = await state();
    assert.ok(now.drawn <= 100, `${now.drawn} rows drawn`);
    assert.equal(now.index.at(-1), 10001);
    await s.js('[...document.querySelectorAll("#pin-rows tr")].at(-1).querySelector("button").click()');
    await s.until(() => s.poll('return !document.getElementById("scrim").hidden'));
    await s.js('[...document.querySelectorAll("#dialog .actions button")].at(-1).click()');
    await s.until(async () => (await s.calls('forget_unit_key')).length === 1);
    assert.deepEqual((await s.calls('forget_unit_key'))[0].args, { serial: 'HF-LAST-ONE' });

    // Scrolled back to the middle, the rows there are drawn in order.
    await s.js('const p = document.getElementById("panel-settings"); p.scrollTop = p.scrollHeight / 2');
    await s.until(async () => { const { index } = await state(); return index.length > 3 && index[0] > 4000; });
    now = await state();
    assert.deepEqual(now.index, now.index.map((_, i) => now.index[0] + i));
  });

  test('no key at all says so in the table', async () => {
    await s.open(quietHost(), { size: [600, 480] });
    await s.el('tab-settings').click();
    await s.idle();
    assert.deepEqual(await s.js('return [...document.querySelectorAll("#pin-rows td")].map((td) => [td.className, td.colSpan, td.textContent])'),
      [['empty', 4, 'No device key trusted yet.']]);
  });
});
