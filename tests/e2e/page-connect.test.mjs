// The sign-in block's Connect and Save and the connect flow by address, against a scripted native side:
// the field checks, the key questions and what each answer does, the open and its sentences, the
// device's sign-in throttle, a refused password, Save with its questions, and the key review that a
// changed key at the end of a session starts.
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

const SPKI = 'AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99';
const CERT = '11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF';
const OLD = '99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA';

const bookOf = (...entries) => ({ answer: { entries, workspaces: [], default_store: 'credman', error: null } });
const probe = (verdict, extra = {}) => ({
  answer: {
    host: '127.0.0.1', port: 443, authority: '127.0.0.1', failed: [{ port: 17845, error: 'connection refused' }],
    verdict, seen: { spki: SPKI, cert: CERT }, pinned: null, entry: null, known_here: false, known: [], is_name: false,
    ...extra,
  },
});
const opened = { answer: { id: 'router-1', signin: 'saved' } };

async function typeIn(fields) {
  await s.js(`for (const [id, value] of Object.entries(arguments[0])) document.getElementById(id).value = value;`, fields);
}
const connect = () => s.el('c-go').click();
const dialogTitle = () => s.js('return document.getElementById("scrim").hidden ? null : document.getElementById("dialog-title").textContent');
async function waitDialog() {
  await s.until(async () => (await dialogTitle()) !== null);
  return dialogTitle();
}
async function press(label) {
  // The guard keeps acting answers off for 800 ms after a key question appears.
  await s.until(() => s.js('const b = [...document.querySelectorAll("#dialog .actions button")].find((x) => x.textContent === arguments[0]); return !!b && !b.disabled', label));
  await s.js('[...document.querySelectorAll("#dialog .actions button")].find((x) => x.textContent === arguments[0]).click()', label);
  await s.idle();
}
const argsOf = async (cmd) => (await s.calls(cmd)).map((c) => c.args);

describe('the checks before anything is sent', () => {
  const cases = [
    ['no address', { 'c-address': '  ', 'c-user': 'admin', 'c-pass': 'pw' }, 'Type the device\'s address in Connect To, or pick one from Managed or Neighbours.', null],
    ['no user', { 'c-address': '127.0.0.1', 'c-user': '', 'c-pass': 'pw' }, 'Type the user first.', 'c-user'],
    ['no password', { 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': '' }, 'Type the password first.', 'c-pass'],
  ];
  for (const [name, fields, sentence, focus] of cases) {
    test(name, async () => {
      await s.open(quietHost());
      await typeIn(fields);
      await connect();
      await s.idle();
      assert.equal(await s.text('flash'), sentence);
      if (focus) assert.equal(await s.focused(), focus);
      assert.deepEqual(await argsOf('probe'), []);
    });
  }
});

describe('first contact and a known device', () => {
  test('first contact shows both fingerprints; trusting pins the key and opens the device', async () => {
    await s.open(quietHost({ probe: probe('first'), trust: { answer: null }, open_router: opened, launcher_hide: { answer: null } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    assert.equal(await waitDialog(), 'First connection to 127.0.0.1');
    const body = await s.text('dialog');
    assert.ok(body.includes(SPKI) && body.includes(CERT), body);
    assert.ok(body.includes('Port 443, the WebUI\'s HTTPS. Tried first: port 17845 (the app service): connection refused.'), body);
    assert.equal(await s.js('return document.getElementById("c-pass").value'), '');
    assert.equal(await s.js('return document.getElementById("c-go").disabled && document.getElementById("c-addset").disabled'), true);
    await press('Trust and connect');
    assert.deepEqual(await argsOf('trust'), [{ address: '127.0.0.1', port: 443, spki: SPKI, entryId: null }]);
    const [{ req }] = await argsOf('open_router');
    assert.deepEqual(req, {
      address: '127.0.0.1', port: 443, label: '', user: 'admin', password: 'secret', entry_id: null,
      port_note: 'Port 443, the WebUI\'s HTTPS. Tried first: port 17845 (the app service): connection refused.', lang: 'en',
    });
    assert.equal(await s.text('flash'), 'Opened 127.0.0.1 on port 443, the WebUI\'s HTTPS. Signed in.');
    assert.equal((await argsOf('launcher_hide')).length, 1);
    assert.equal(await s.js('return document.getElementById("c-go").disabled || document.getElementById("c-addset").disabled'), false);
    assert.deepEqual(await s.js('return connecting.lastAccepted'), { address: '127.0.0.1', port: 443, spki: SPKI });
  });

  test('cancelling the first-contact question pins nothing and opens nothing', async () => {
    await s.open(quietHost({ probe: probe('first') }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    await waitDialog();
    await press('Cancel');
    assert.equal(await s.text('flash'), 'Not connected.');
    assert.deepEqual(await argsOf('trust'), []);
    assert.deepEqual(await argsOf('open_router'), []);
  });

  test('a device whose key matches asks nothing', async () => {
    await s.open(quietHost({ probe: probe('match', { failed: [] }), open_router: opened, launcher_hide: { answer: null } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    await s.until(async () => (await argsOf('open_router')).length === 1);
    await s.idle();
    assert.equal(await dialogTitle(), null);
    assert.deepEqual(await argsOf('trust'), []);
    assert.equal(await s.text('flash'), 'Opened 127.0.0.1 on port 443, the WebUI\'s HTTPS. Signed in.');
  });
});

describe('the key questions', () => {
  const saved = entry('e1', '127.0.0.1', 'admin', { name: 'core', store: 'credman' });
  const other = entry('e2', '127.0.0.1', 'ops', { name: 'edge', store: 'credman' });

  // With { holdGuard }, the question's guard timer is held until the test lets it go, so that a look at the held
  // answers does not depend on how fast a loaded machine gets to it.
  async function linkedConnect(table, { holdGuard = false } = {}) {
    await s.open(quietHost({ book_list: bookOf(saved, other), open_router: opened, launcher_hide: { answer: null }, trust: { answer: null }, forget_pin: { answer: null }, ...table }));
    if (holdGuard) {
      await s.js(`window.__guard = []; const plain = window.setTimeout;
        window.setTimeout = (fn, ms, ...rest) => (ms === 800 ? (__guard.push(fn), 0) : plain(fn, ms, ...rest));`);
    }
    await s.js('link(book[0])');
    await connect();
  }

  test('a changed key, forgotten: the old pin goes and the first-contact question follows for the entry', async () => {
    await linkedConnect({ probe: probe('changed', { pinned: OLD }) });
    assert.equal(await waitDialog(), 'The device\'s certificate key CHANGED');
    assert.ok((await s.text('dialog')).includes(OLD));
    await press('Forget the old key');
    assert.deepEqual(await argsOf('forget_pin'), [{ owner: { kind: 'entry', id: 'e1', port: 443 }, spki: OLD }]);
    assert.equal(await waitDialog(), 'First connection to core');
    await press('Trust and connect');
    assert.deepEqual(await argsOf('trust'), [{ address: '127.0.0.1', port: 443, spki: SPKI, entryId: 'e1' }]);
    assert.equal((await argsOf('open_router'))[0].req.entry_id, 'e1');
  });

  test('a changed key, "It is another device": held by the guard too, pinned for the address, the block unlinked', async () => {
    await linkedConnect({ probe: probe('changed', { pinned: OLD }) }, { holdGuard: true });
    await waitDialog();
    assert.equal(await s.js('return [...document.querySelectorAll("#dialog .actions button")].find((x) => x.textContent === "It is another device").disabled'), true);
    assert.equal(await s.js('const held = __guard.splice(0); held.forEach((fn) => fn()); return held.length'), 1);
    await press('It is another device');
    assert.deepEqual(await argsOf('trust'), [{ address: '127.0.0.1', port: 443, spki: SPKI, entryId: null }]);
    assert.equal(await s.js('return linked'), null);
    assert.equal(await s.text('flash'), 'Type the password first.');
    assert.deepEqual(await argsOf('open_router'), []);
  });

  test('a changed key, cancelled: nothing forgotten', async () => {
    await linkedConnect({ probe: probe('changed', { pinned: OLD }) });
    await waitDialog();
    await press('Cancel');
    assert.equal(await s.text('flash'), 'Not connected: the key changed and was not forgotten.');
    assert.deepEqual(await argsOf('forget_pin'), []);
  });

  test('the key of another saved entry: connecting goes on as that entry, with its kept password', async () => {
    await linkedConnect({ probe: probe('other_entry', { entry: 'e2' }) });
    assert.equal(await waitDialog(), 'This is edge, not core');
    await press('Connect to edge');
    const [{ req }] = await argsOf('open_router');
    assert.equal(req.entry_id, 'e2');
    assert.equal(req.user, 'ops');
    assert.equal(req.password, null);
    assert.equal(await s.js('return linked.id'), 'e2');
  });

  test('a different device at a known address: keep both pins the key for the address', async () => {
    await s.open(quietHost({ probe: probe('different', { known: [OLD] }), trust: { answer: null }, open_router: opened, launcher_hide: { answer: null } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    assert.equal(await waitDialog(), 'A different device from last time at 127.0.0.1');
    assert.ok((await s.text('dialog')).includes(OLD));
    await press('Keep both and connect');
    assert.deepEqual(await argsOf('trust'), [{ address: '127.0.0.1', port: 443, spki: SPKI, entryId: null }]);
    assert.equal((await argsOf('open_router')).length, 1);
  });
});

describe('what the open answers', () => {
  test('the device\'s sign-in throttle holds Connect and counts down', async () => {
    await s.open(quietHost({ probe: probe('match'), open_router: { refuse: 'Too many tries: wait 30 s and try again.' } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    await s.until(async () => (await s.text('flash-count')) !== '');
    assert.equal(await s.text('flash'), 'Too many tries: wait 30 s and try again.');
    assert.match(await s.text('flash-count'), /^\((30|29) s left\)$/);
    assert.equal(await s.js('return document.getElementById("c-go").disabled'), true);
    assert.equal(await s.js('return document.getElementById("c-addset").disabled'), false);
    // Enter meanwhile does nothing.
    await typeIn({ 'c-pass': 'again' });
    await s.js('document.getElementById("login-form").requestSubmit()');
    await s.idle();
    assert.equal((await argsOf('probe')).length, 1);
  });

  test('a refused password empties Password and asks for it again', async () => {
    await s.open(quietHost({ probe: probe('match'), open_router: { refuse: 'The password was refused by 127.0.0.1' } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret', 'c-label': 'lab' });
    await connect();
    await s.until(async () => /Type it again\.$/.test(await s.text('flash')));
    assert.equal(await s.js('return document.getElementById("c-pass").value'), '');
    assert.equal(await s.focused(), 'c-pass');
    assert.equal(await s.js('return document.getElementById("c-label").value'), 'lab');
  });

  test('any other refusal is only said', async () => {
    await s.open(quietHost({ probe: probe('match'), open_router: { refuse: 'busy' } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    await s.until(async () => (await argsOf('open_router')).length === 1);
    await s.idle();
    assert.equal(await s.js('return document.getElementById("flash").className'), 'status-text bad');
    assert.equal(await s.js('return document.getElementById("c-go").disabled'), false);
  });
});

describe('Save', () => {
  test('a new device: saved with its password and the key of the last open', async () => {
    const added = entry('n1', '127.0.0.1', 'admin', { name: 'lab', store: 'credman' });
    await s.open(quietHost({ probe: probe('first'), trust: { answer: null }, open_router: opened, launcher_hide: { answer: null }, book_save: { answer: added } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'admin', 'c-pass': 'secret' });
    await connect();
    await waitDialog();
    await press('Trust and connect');
    await s.js('__host.set("book_list", arguments[0])', bookOf(added));
    await typeIn({ 'c-label': 'lab', 'c-pass': 'secret' });
    await s.el('c-addset').click();
    await s.idle();
    assert.deepEqual(await argsOf('book_save'), [{
      req: {
        entry: { id: '', name: 'lab', address: '127.0.0.1', user: 'admin', group: '', store: 'credman' },
        password: 'secret',
        bind: { port: 443, spki: SPKI },
      },
    }]);
    assert.equal(await s.text('flash'), 'Added lab in Managed (password kept in Credential Manager).');
    assert.equal(await s.js('return linked.id'), 'n1');
  });

  test('entries at the address: the which-device question, preselecting the typed user\'s entry', async () => {
    const a = entry('a', '127.0.0.1', 'a', { name: 'A' });
    const b = entry('b', '127.0.0.1', 'b', { name: 'B' });
    await s.open(quietHost({ book_list: bookOf(a, b), book_save: { answer: b } }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'b' });
    await s.el('c-addset').click();
    assert.equal(await waitDialog(), 'Save 127.0.0.1');
    assert.equal(await s.js('return document.querySelector("#dialog select").value'), 'b');
    await press('Save');
    const [{ req }] = await argsOf('book_save');
    assert.equal(req.entry.id, 'b');
    assert.equal(req.entry.store, 'none');
    assert.equal(await s.text('flash'), 'Updated B in Managed (no password kept). No password was typed, so none is kept.');
  });

  test('the which-device question cancelled saves nothing', async () => {
    await s.open(quietHost({ book_list: bookOf(entry('a', '127.0.0.1', 'a')) }));
    await typeIn({ 'c-address': '127.0.0.1', 'c-user': 'z' });
    await s.el('c-addset').click();
    await waitDialog();
    assert.equal(await s.js('return document.querySelector("#dialog select").value'), '');
    await press('Cancel');
    assert.equal(await s.text('flash'), 'Not saved.');
    assert.deepEqual(await argsOf('book_save'), []);
  });
});

describe('a vault that cannot be asked about', () => {
  const vaultEntry = entry('v1', '127.0.0.1', 'admin', { name: 'core', store: 'vault' });
  const refused = { vault_state: { refuse: 'busy' }, book_list: bookOf(vaultEntry) };

  test('Connect for an entry kept in the vault says the refusal and sends nothing', async () => {
    await s.open(quietHost(refused));
    await s.js('link(book[0])');
    await connect();
    await s.until(async () => (await s.text('flash')) === 'busy');
    assert.equal(await s.js('return document.getElementById("flash").className'), 'status-text bad');
    assert.deepEqual(await argsOf('probe'), []);
  });

  test('Save into the vault says the refusal and saves nothing', async () => {
    await s.open(quietHost(refused));
    await typeIn({ 'c-address': '127.0.0.9', 'c-user': 'admin', 'c-pass': 'secret', 'c-store': 'vault' });
    await s.el('c-addset').click();
    await s.until(async () => (await s.text('flash')) === 'busy');
    assert.deepEqual(await argsOf('book_save'), []);
    assert.equal(await s.js('return document.getElementById("c-addset").disabled'), false);
  });
});

describe('a session ended by a changed key', () => {
  test('the key review asks the changed-key question and opens nothing', async () => {
    const saved = entry('e2', '127.0.0.1', 'ops', { name: 'edge', store: 'credman' });
    await s.open(quietHost({ book_list: bookOf(saved), probe: probe('changed', { pinned: OLD }), forget_pin: { answer: null }, trust: { answer: null } }));
    await s.js('__host.emit("session-ended", arguments[0])', { why: 'pin_changed', address: '127.0.0.1', user: 'ops', label: 'edge', entry_id: 'e2' });
    assert.equal(await waitDialog(), 'The device\'s certificate key CHANGED');
    assert.deepEqual(await argsOf('probe'), [{ address: '127.0.0.1', entryId: 'e2' }]);
    await press('Forget the old key');
    assert.equal(await waitDialog(), 'First connection to edge');
    await press('Trust');
    assert.equal(await s.text('flash'), 'The key is settled: press Connect to sign in again.');
    assert.deepEqual(await argsOf('open_router'), []);
  });
});
