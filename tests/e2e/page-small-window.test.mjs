// The launcher at its smallest window (600 x 480) and at its opening size, in both languages: every control
// stays inside the window's width, a list keeps room for its rows, a long device name does not push Forget out,
// a long message leaves the version in view, and a sentence badge stays inside its dialog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { appInfo, entry, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

const entries = Array.from({ length: 12 }, (_, i) => entry('e' + i, `10.0.0.${i}`, 'admin', { name: `device ${i}`, group: 'HQ' }));
const key = Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
const host = () => quietHost({
  app_info: { answer: appInfo({ portable: false, why_not_portable: 'read-only', data_path: '/home/u/.local/share/Kelvra Pellora' }) },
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

        // Scrolled to its end, the page shows the list's header and at least four rows, none under the status line.
        await s.js('document.querySelector(".start").scrollTop = 1e6');
        const rows = await s.js(`const status = document.querySelector("footer.status").getBoundingClientRect();
          const wrap = document.querySelector("#panel-managed .grid-wrap").getBoundingClientRect();
          return [...document.querySelectorAll("#m-table tbody tr")].filter((tr) => {
            const r = tr.getBoundingClientRect();
            return r.top >= wrap.top && r.bottom <= Math.min(wrap.bottom, status.top) + 0.5;
          }).length`);
        assert.ok(rows >= 4, `${rows} rows in view`);
        const status = await s.js('const r = document.querySelector("footer.status").getBoundingClientRect(); return [r.bottom, innerHeight]');
        assert.equal(Math.round(status[0]), status[1], 'the status line stays at the window\'s bottom');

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
