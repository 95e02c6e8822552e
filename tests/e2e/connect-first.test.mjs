// Connect by address in the launcher itself, against the simulated device on loopback: a person types the
// device's address, user and password and presses Connect; on first contact the device's key is shown and,
// once trusted, pinned; the router window opens signed in on the device's start page and the launcher goes.
// A second Connect to the same device asks nothing. Cancelling the question sends the device nothing, and an
// address where no port answers as HTTPS is said with every port tried and why.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startLauncher } from './lib/launcher.mjs';
import { startDevice } from './lib/devsim.mjs';
import { Key, Person, devicePage, filesHolding, readJson } from './lib/person.mjs';

// The device answers on the WebUI's HTTPS port alone, so the app service's port is tried first and refused.
const HOST = '127.0.0.61';
const PASSWORD = 'Pw-first-61';
const PLAIN_HOST = '127.0.0.64';

describe('first contact with a device typed by address', () => {
  let device;
  let launcher;
  let person;
  before(async () => {
    device = await startDevice(['--listen', `${HOST}:443`, '--password', PASSWORD]);
  });
  after(async () => {
    await launcher?.stop();
    await device?.stop();
  });

  test('the key is shown and trusted, the router window opens signed in and the launcher goes', async () => {
    launcher = await startLauncher();
    person = await new Person(launcher).ready();
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('c-go');

    const question = await person.dialog();
    assert.equal(question.title, `First connection to ${HOST}`);
    assert.deepEqual(question.pairs, {
      'Certificate SHA-256': [device.cert],
      'Key SHA-256': [device.spki],
      Port: ['Port 443, the WebUI\'s HTTPS. Tried first: port 17845 (the app service): nothing answered (Connection refused).'],
    });
    assert.deepEqual(question.buttons, ['Cancel', 'Trust and connect']);
    // Password is emptied as the attempt starts, and neither Connect nor Save can start another meanwhile.
    assert.equal(await person.value('c-pass'), '');
    assert.equal(await person.disabled('c-go'), true);
    assert.equal(await person.disabled('c-addset'), true);
    // Nothing has been sent to the device yet: no sign-in.
    assert.equal((await device.stats()).sessions, 0);

    // The keyboard stays inside the question while it is open.
    for (let i = 0; i < 4; i++) {
      await person.keys(Key.TAB);
      assert.equal(await person.js('return document.getElementById("dialog").contains(document.activeElement)'), true);
    }

    await person.answer('Trust and connect');
    const router = await person.routerWindow();
    const page = await person.inRouterWindow(router, devicePage);
    assert.match(page.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.deepEqual(page.whoami, { status: 200, body: { ok: true, user: 'admin' } });

    await person.until('return document.visibilityState === "hidden"');
    assert.deepEqual(await person.status(), {
      text: `Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`, kind: 'ok', count: '',
    });
    assert.equal(await person.disabled('c-go'), false);
    assert.equal(await person.disabled('c-addset'), false);

    const pins = readJson(launcher.data, 'pins-by-device.json');
    assert.deepEqual(pins.entries, {});
    assert.deepEqual(Object.keys(pins.addresses), [`${HOST}:443`]);
    const [pin] = pins.addresses[`${HOST}:443`];
    assert.equal(pin.spki, device.spki);
    assert.equal(pin.cert, device.cert);
    assert.ok(Math.abs(pin.since - Date.now() / 1000) < 120, String(pin.since));
    assert.deepEqual(readJson(launcher.data, 'settings.json').last_ports, { [HOST]: 443 });
    // The typed password went to the device and nowhere else.
    assert.deepEqual(filesHolding(launcher.data, PASSWORD), []);
  });

  test('a second Connect to the same device asks nothing', async () => {
    await launcher.stop({ keep: true });
    const pinsBefore = readJson(launcher.data, 'pins-by-device.json');
    const sessionsBefore = (await device.stats()).sessions;
    launcher = await startLauncher({ folder: launcher.folder });
    person = await new Person(launcher).ready();
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
    // Enter in Password connects, as the Connect button does.
    await person.keys(Key.ENTER);
    const router = await person.routerWindow();
    assert.equal(await person.dialogOpen(), false);
    const page = await person.inRouterWindow(router, devicePage);
    assert.deepEqual(page.whoami.body, { ok: true, user: 'admin' });
    // The port that answered last time is tried first now.
    await person.statusBecomes(`Opened ${HOST} on port 443, the WebUI's HTTPS. Signed in.`);
    assert.deepEqual(readJson(launcher.data, 'pins-by-device.json'), pinsBefore);
    assert.equal((await device.stats()).sessions, sessionsBefore + 1);
  });

  test('in Indonesian: cancelling the first-contact question pins nothing and sends nothing', async () => {
    await launcher.stop();
    launcher = await startLauncher({ args: ['--lang', 'id'] });
    person = await new Person(launcher).ready('id');
    const sessionsBefore = (await device.stats()).sessions;
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.click('c-go');
    const question = await person.dialog();
    assert.equal(question.title, `Koneksi pertama ke ${HOST}`);
    assert.deepEqual(question.pairs['SHA-256 kunci'], [device.spki]);
    assert.deepEqual(question.pairs.Port,
      ['Port 443, HTTPS WebUI. Dicoba lebih dulu: port 17845 (layanan aplikasi): tidak ada yang menjawab (Connection refused).']);
    assert.deepEqual(question.buttons, ['Batal', 'Percayai dan hubungkan']);
    // Escape answers the question as Cancel does.
    await person.keys(Key.ESCAPE);
    assert.deepEqual(await person.status(), { text: 'Tidak terhubung.', kind: '', count: '' });
    assert.equal(await person.dialogOpen(), false);
    assert.equal(await person.windowCount(), 1);
    assert.equal(await person.launcherVisible(), true);
    assert.equal(await person.disabled('c-go'), false);
    const pins = readJson(launcher.data, 'pins-by-device.json');
    assert.ok(pins === null || (Object.keys(pins.entries).length === 0 && Object.keys(pins.addresses).length === 0));
    assert.equal((await device.stats()).sessions, sessionsBefore);
  });

  test('in Indonesian: no port answering as HTTPS is said with every port tried and why', async () => {
    // Something that speaks plain HTTP on the WebUI's port, and nothing on the app service's.
    const plain = await startDevice(['--listen', `${PLAIN_HOST}:443`, '--mode', 'plain-http']);
    try {
      await person.fill({ 'c-address': PLAIN_HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
      await person.click('c-go');
      await person.until('return document.getElementById("flash").className.includes("bad")');
      assert.deepEqual(await person.status(), {
        text: `${PLAIN_HOST} tidak menjawab. Periksa alamatnya dan pastikan perangkat menyala. Di perangkat, Remote ` +
          'Services harus mengizinkan PC ini menjangkau layanan aplikasi (17845) atau HTTPS (443). ' +
          'port 17845 (layanan aplikasi): tidak ada yang menjawab (Connection refused); ' +
          'port 443 (HTTPS WebUI): ada yang menjawab, tetapi bukan sebagai HTTPS (wrong version number (SSL routines)).',
        kind: 'bad',
        count: '',
      });
      assert.equal(await person.dialogOpen(), false);
      assert.equal(await person.disabled('c-go'), false);
      assert.equal(readJson(launcher.data, 'pins-by-device.json')?.addresses[`${PLAIN_HOST}:443`], undefined);
    } finally {
      await plain.stop();
    }
  });
});
