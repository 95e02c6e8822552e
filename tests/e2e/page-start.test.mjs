// Page start and session end: what app_info and take_launch make of the page, the first work of a start,
// the "session-ended" event, and a page that stays usable when a command never answers.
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

const bookOf = (...entries) => ({ answer: { entries, workspaces: [], default_store: 'credman', error: null } });
const commands = async () => (await s.calls()).map((c) => c.cmd);
const shownTab = () => s.js('return TABS.find((n) => !document.getElementById("panel-" + n).hidden)');

describe('facts of the start', () => {
  const cases = [
    ['portable, no load errors', appInfo(), 'Version 0.9.7 \u00b7 data beside the app', ''],
    ['not portable, two load errors',
      appInfo({ portable: false, why_not_portable: 'read-only folder', data_path: '/home/u/.local/share/Kelvra Pellora',
        load_errors: ['cannot read /d/addressbook.json: bad', '<b>pins</b> unreadable'] }),
      'Version 0.9.7 \u00b7 data in /home/u/.local/share/Kelvra Pellora',
      'The data folder beside the app cannot be written (read-only folder), so the address book, keys and settings are kept in /home/u/.local/share/Kelvra Pellora on THIS PC and will not travel with the app.\ncannot read /d/addressbook.json: bad\n<b>pins</b> unreadable'],
  ];
  for (const [name, info, right, band] of cases) {
    test(name, async () => {
      await s.open(quietHost({ app_info: { answer: info } }));
      assert.equal(await s.js('return document.title'), 'Kelvra Pellora');
      assert.equal(await s.text('status-right'), right);
      assert.equal(await s.text('banner'), band);
      assert.equal(await s.js('return document.getElementById("banner").children.length'), 0);
      const height = await s.js('return document.getElementById("banner").getBoundingClientRect().height');
      if (band) assert.ok(height > 40, String(height));
      else assert.equal(height, 0);
    });
  }

  test('a refused app_info ends the start on the status line; the controls wired before it work', async () => {
    await s.open(quietHost({ app_info: { refuse: 'not from this window' } }));
    assert.equal(await s.text('flash'), 'not from this window');
    assert.equal(await s.js('return document.getElementById("flash").className'), 'status-text bad');
    assert.equal(await s.js('return document.title'), 'Pellora');
    assert.deepEqual(await commands(), ['app_info']);
    assert.equal(await s.js('return __host.listening("session-ended")'), 0);
    await s.el('tab-about').click();
    assert.equal(await shownTab(), 'about');
  });
});

describe('first work of a start', () => {
  const cases = [
    // [name, launch answer, book, first tab, status text, neighbours asked, update asked, focus, fields]
    ['nothing to start from, empty book', { answer: { prefill: null, cmdline_refused: false } }, bookOf(),
      'neighbours', '0 devices answered, asked from 127.0.0.1 (lo).', true, true, 'c-address', ['', '']],
    ['nothing to start from, one entry', { answer: { prefill: null, cmdline_refused: false } },
      bookOf(entry('e1', '10.0.0.1', 'admin')), 'managed', '0 devices answered, asked from 127.0.0.1 (lo).',
      true, true, 'c-address', ['', '']],
    ['a refused command line', { answer: { prefill: null, cmdline_refused: true } }, bookOf(), 'neighbours',
      'A password is never taken from the command line - the shell would keep it in its history. Type it here, or keep it in Credential Manager or the vault.',
      false, true, 'c-address', ['', '']],
    ['take_launch refused', { refuse: 'busy' }, bookOf(), 'neighbours',
      '0 devices answered, asked from 127.0.0.1 (lo).', true, true, 'c-address', ['', '']],
    ['a prefill with an address and user', { answer: { prefill: { address: '192.168.88.1', user: 'admin', entry: null, handed: false }, cmdline_refused: false } },
      bookOf(), 'neighbours', '\u00a0', false, false, 'c-pass', ['192.168.88.1', 'admin']],
    ['a prefill with an address alone', { answer: { prefill: { address: '192.168.88.1', user: '', entry: null, handed: false }, cmdline_refused: false } },
      bookOf(), 'neighbours', '\u00a0', false, false, 'c-user', ['192.168.88.1', '']],
    ['a prefill naming a vault entry with no password handed over',
      { answer: { prefill: { address: '10.0.0.9', user: 'ops', entry: 'e9', handed: false }, cmdline_refused: false } },
      bookOf(entry('e9', '10.0.0.9', 'ops', { store: 'vault', name: 'core' })), 'managed', '\u00a0', false, false, 'c-pass',
      ['10.0.0.9', 'ops']],
  ];
  for (const [name, launch, book, tab, status, neighbours, update, focus, fields] of cases) {
    test(name, async () => {
      await s.open(quietHost({ take_launch: launch, book_list: book }));
      await s.idle();
      const asked = await commands();
      assert.equal(await shownTab(), tab);
      assert.equal(await s.text('flash'), status);
      assert.equal(asked.includes('neighbors'), neighbours);
      assert.equal(asked.includes('update_due'), update);
      assert.equal(await s.focused(), focus);
      assert.deepEqual(await s.js('return [document.getElementById("c-address").value, document.getElementById("c-user").value]'), fields);
      assert.equal(asked.filter((c) => c === 'take_launch').length, 1);
      assert.equal(await s.js('return __host.listening("session-ended")'), 1);
    });
  }

  test('an update found at start becomes the status line\'s note, never a dialog', async () => {
    await s.open(quietHost({
      update_due: { answer: true },
      check_update: { answer: { current: '0.9.7', offer: { version: '0.9.8', size: 10485760, sha256: 'ab'.repeat(32) }, said: null } },
    }));
    await s.idle();
    assert.equal(await s.js('return document.getElementById("upd-note").hidden'), false);
    assert.equal(await s.text('upd-note'), 'Version 0.9.8 available…');
    assert.equal(await s.js('return document.getElementById("scrim").hidden'), true);
    await s.el('upd-note').click();
    await s.idle();
    assert.equal(await s.js('return document.getElementById("dialog-title").textContent'), 'Version 0.9.8 is available');
    assert.match(await s.text('dialog'), /\(10\.0 MB\)/);
  });
});

describe('session end', () => {
  const saved = entry('e1', '10.0.0.1', 'admin', { name: 'core router', store: 'credman', group: 'HQ' });
  const plain = entry('e2', '10.0.0.2', 'ops', { name: 'edge' });
  const cases = [
    // [name, payload, fields [address, user, name, group], status, kind, focus]
    ['signed out of an entry that keeps its password', { why: 'signed_out', address: '10.0.0.1', user: 'admin', label: 'core router', entry_id: 'e1' },
      ['10.0.0.1', 'admin', 'core router', 'HQ'], 'Session ended: you signed out.', 'info', 'c-go'],
    ['ended by the router for an entry that keeps none', { why: 'router', address: '10.0.0.2', user: 'ops', label: 'edge', entry_id: 'e2' },
      ['10.0.0.2', 'ops', 'edge', ''], 'Session ended by the router - usually its idle time-out, or its sessions were reset.', 'warn', 'c-pass'],
    ['an unknown reason, an entry removed meanwhile', { why: 'gone fishing', address: '10.9.9.9', user: 'x', label: 'old name', entry_id: 'e7' },
      ['10.9.9.9', 'x', 'old name', 'kept'], 'Session ended by the router - usually its idle time-out, or its sessions were reset.', 'warn', 'c-pass'],
    ['a label equal to its address', { why: 'signed_out', address: '10.9.9.8', user: 'y', label: '10.9.9.8', entry_id: null },
      ['10.9.9.8', 'y', '', 'kept'], 'Session ended: you signed out.', 'info', 'c-pass'],
    ['a label of its address and port', { why: 'signed_out', address: '10.9.9.8', user: 'y', label: '10.9.9.8:17845', entry_id: null },
      ['10.9.9.8', 'y', '', 'kept'], 'Session ended: you signed out.', 'info', 'c-pass'],
    ['a label of its IPv6 address and port', { why: 'signed_out', address: 'fd00::8', user: 'y', label: '[fd00::8]:443', entry_id: null },
      ['fd00::8', 'y', '', 'kept'], 'Session ended: you signed out.', 'info', 'c-pass'],
    ['a label that is another address with a port', { why: 'signed_out', address: '10.9.9.8', user: 'y', label: '10.9.9.80:443', entry_id: null },
      ['10.9.9.8', 'y', '10.9.9.80:443', 'kept'], 'Session ended: you signed out.', 'info', 'c-pass'],
    ['no payload at all', null, ['', '', '', 'kept'], 'Session ended by the router - usually its idle time-out, or its sessions were reset.', 'warn', 'c-pass'],
    // A changed key starts the key review instead (page-connect.test.mjs).
  ];
  for (const [name, payload, fields, status, kind, focus] of cases) {
    test(name, async () => {
      await s.open(quietHost({ book_list: bookOf(saved, plain) }));
      await s.js('document.getElementById("c-group").value = "kept"; document.getElementById("c-label").value = "typed"; document.getElementById("c-pass").value = "secret"');
      await s.js('__host.emit("session-ended", arguments[0])', payload);
      await s.idle();
      assert.deepEqual(await s.js('return ["c-address", "c-user", "c-label", "c-group", "c-pass"].map((id) => document.getElementById(id).value)'),
        [...fields, '']);
      assert.equal(await s.text('flash'), status);
      assert.equal(await s.js('return document.getElementById("flash").className'), 'status-text ' + kind);
      assert.equal(await s.focused(), focus);
      const linkedId = payload && ['e1', 'e2'].includes(payload.entry_id) ? payload.entry_id : null;
      assert.equal(await s.js('return linked && linked.id'), linkedId);
      assert.equal(await s.js('return document.querySelector("#m-table tr.sel")?.dataset.key ?? null'), linkedId);
    });
  }

  // A session opened with Name empty is labelled with its address as the native side writes it: host names in
  // lower case, IPv6 in its canonical form in brackets, the port it opened when not 443. Whatever form the person
  // typed, its end leaves Name empty; a name the person gave stays.
  const typedForms = [
    // [typed address, the label the session carried]
    ['127.0.0.1', '127.0.0.1:17845'],
    ['LocalHost', 'localhost:17845'],
    ['localhost', 'localhost:17845'],
    ['::1', '[::1]:17845'],
    ['0:0::1', '[::1]:17845'],
    ['127.0.0.1:17845', '127.0.0.1:17845'],
    ['[0:0::1]:17845', '[::1]:17845'],
    ['https://Router.LAN./', 'router.lan'],
    ['FD00:0:0::8', '[fd00::8]'],
    // An IPv4-mapped address is written in its dotted form, and both scheme prefixes go.
    ['::ffff:7f00:1', '[::ffff:127.0.0.1]:17845'],
    ['::FFFF:127.0.0.1', '[::ffff:127.0.0.1]:17845'],
    ['https://http://LocalHost', 'localhost:17845'],
  ];
  for (const [address, label] of typedForms) {
    test(`typed ${address}: the session's end leaves Name empty`, async () => {
      await s.open(quietHost());
      await s.js('document.getElementById("c-label").value = "typed"');
      await s.js('__host.emit("session-ended", arguments[0])', { why: 'router', address, user: 'admin', label, entry_id: null });
      await s.idle();
      assert.deepEqual(await s.js('return ["c-address", "c-label"].map((id) => document.getElementById(id).value)'), [address, '']);
    });
  }
  const otherNames = [
    // [typed address, a label that is not the address as written]
    ['127.0.0.1:17845', '127.0.0.1:443'],
    ['::1', '[::2]:17845'],
    ['0:0::1', '::1:17845'],
    ['localhost', 'localhost.lab'],
  ];
  for (const [address, label] of otherNames) {
    test(`typed ${address}: a label ${label} stays as Name`, async () => {
      await s.open(quietHost());
      await s.js('__host.emit("session-ended", arguments[0])', { why: 'router', address, user: 'admin', label, entry_id: null });
      await s.idle();
      assert.equal(await s.js('return document.getElementById("c-label").value'), label);
    });
  }

  test('device-supplied text in the event only ever becomes text', async () => {
    await s.open(quietHost());
    await s.js('__host.emit("session-ended", { why: "router", address: "<img src=x onerror=\\"window.__pwned=1\\">", user: "<b>u</b>", label: "<script>window.__pwned=2</script>" })');
    await s.idle();
    assert.equal(await s.js('return document.getElementById("c-address").value'), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await s.js('return window.__pwned ?? null'), null);
    assert.equal(await s.js('return document.querySelectorAll("img, script:not([src])").length'), 0);
  });
});

describe('bad input', () => {
  test('a scan that never answers leaves the page usable; its answer ends the busy state', async () => {
    await s.open(quietHost({ neighbors: { never: true } }));
    assert.equal(await s.js('return document.getElementById("n-refresh").disabled'), true);
    assert.equal(await s.text('flash'), 'Asking every network this PC is on…');
    assert.equal(await s.js('return document.querySelector("#n-table td.empty").textContent'), 'Asking…');
    await s.el('tab-about').click();
    assert.equal(await shownTab(), 'about');
    await s.js('dialog({ title: "Q", body: null, actions: [{ label: "Cancel", kind: "quiet", value: 1 }] }).then((v) => { window.__q = v; })');
    await s.idle();
    await s.js('document.querySelector("#dialog .actions button").click()');
    assert.equal(await s.js('return window.__q'), 1);
    await s.js(`__host.release("neighbors", { answer: { units: [{ hostname: "<b>r1</b>", model: "x", version: "7.1", serial: "S1",
      mac: "aa:bb:cc:dd:ee:01", iface: "br-lan", addresses: ["10.0.0.2/24", "192.168.88.1/24"], uptime_secs: 90061, from: "192.168.88.1",
      heard_on: "192.168.88.10", adapter6: "", link_local: "", zone: null, tls_pin: "", key_state: "CHANGED" }],
      locals: [["eth0", "192.168.88.10"]], locals6: [], no_v6: [], held: [] } })`);
    await s.idle();
    assert.equal(await s.js('return document.getElementById("n-refresh").disabled'), false);
    assert.equal(await s.text('flash'), '1 device answered, asked from 192.168.88.10 (eth0).');
    assert.equal(await s.text('count-neighbours'), '1');
    assert.deepEqual(await s.js('return [...document.querySelectorAll("#n-table tbody td")].map((td) => td.textContent)'),
      ['aa:bb:cc:dd:ee:01', '192.168.88.1', '\u2014', '<b>r1</b>', '7.1', 'x', '1d 1h', 'S1', 'CHANGED', 'br-lan', '192.168.88.10']);
    assert.equal(await s.js('return document.querySelectorAll("#n-table tbody b").length'), 0);
  });

  test('a button whose call is running stays off until the call answers', async () => {
    await s.open(quietHost({
      book_list: bookOf(entry('e1', '10.0.0.1', 'admin')),
      vault_state: { answer: { exists: true, unlocked: true, path: '/d/vault.json', min_master: 12 } },
      vault_lock: { never: true },
      settings_set: { never: true },
    }));
    const lock = () => s.js('return document.querySelector("#vault-bar button")');
    await s.js('document.querySelector("#vault-bar button").click()');
    await s.js('document.querySelector("#vault-bar button").click()');
    assert.equal(await s.js('return document.querySelector("#vault-bar button").disabled'), true);
    assert.equal((await s.calls('vault_lock')).length, 1);
    await s.js('__host.set("vault_state", { answer: { exists: true, unlocked: false, path: "/d/vault.json", min_master: 12 } })');
    await s.js('__host.release("vault_lock", { answer: null })');
    await s.idle();
    assert.equal(await s.text('vault-bar'), 'Vault: lockedUnlock…');
    assert.equal(await s.js('return document.querySelector("#vault-bar button").disabled'), false);
    assert.ok(await lock());

    await s.el('tab-settings').click();
    await s.idle();
    await s.el('s-save').click();
    assert.equal(await s.js('return document.getElementById("s-save").disabled'), true);
    await s.js('__host.release("settings_set", { refuse: "The update source must be an https:// URL." })');
    await s.idle();
    assert.equal(await s.js('return document.getElementById("s-save").disabled'), false);
    assert.equal(await s.text('s-note'), 'The update source must be an https:// URL.');
  });

  test('a text\'s length counts code points, as the native side counts it', async () => {
    await s.open(quietHost({ vault_create: { answer: null } }));
    await s.el('tab-managed').click();
    await s.idle();
    await s.js('document.querySelector("#vault-bar button").click()');
    await s.idle();
    const cases = [
      // [master password, what the dialog's notice says, whether vault_create was asked]
      ['\u{1F600}'.repeat(6), 'A master password needs at least 12 characters.', false],
      ['\u{1F600}'.repeat(11) + 'é', '', true],
    ];
    for (const [master, notice, asked] of cases) {
      await s.js(`const inputs = document.querySelectorAll("#dialog input[type=password]");
        inputs[0].value = arguments[0]; inputs[1].value = arguments[0];
        document.querySelector("#dialog .actions button:last-child").click()`, master);
      await s.idle();
      if (!asked) assert.equal(await s.js('return document.querySelector("#dialog .notice").textContent'), notice);
      assert.equal((await s.calls('vault_create')).length, asked ? 1 : 0);
    }
    assert.equal(await s.js('return document.getElementById("scrim").hidden'), true);
    assert.equal((await s.calls('vault_create'))[0].args.master, '\u{1F600}'.repeat(11) + 'é');
  });

  test('an empty list and a very long name', async () => {
    const long = 'r'.repeat(400);
    await s.open(quietHost({ book_list: bookOf(entry('e1', '10.0.0.1', 'admin', { name: long })) }));
    assert.equal(await s.js('return document.querySelector("#m-table tbody td.strong").textContent'), long);
    assert.ok(await s.js('return document.documentElement.scrollWidth <= window.innerWidth'));
    const wrap = await s.js('const w = document.querySelector("#panel-managed .grid-wrap"); return [w.scrollWidth > w.clientWidth, w.getBoundingClientRect().right <= window.innerWidth]');
    assert.deepEqual(wrap, [true, true]);
    await s.open(quietHost());
    await s.el('tab-managed').click();
    await s.idle();
    assert.equal(await s.js('return document.querySelector("#m-table td.empty").textContent'),
      'No saved devices yet. Fill in Connect To and User above and press Save.');
    assert.equal(await s.text('count-managed'), '');
  });

  test('a list whose read is refused shows the refusal in place of rows, in the page\'s language', async () => {
    await s.open(quietHost({ book_list: { refuse: 'Unlock the vault first.' } }), { storage: { clear: true, lang: 'id' } });
    await s.el('tab-managed').click();
    await s.idle();
    assert.equal(await s.js('return document.querySelector("#m-table td.empty").textContent'), 'Buka brankas terlebih dahulu.');
  });
});
