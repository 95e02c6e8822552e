// Updates in the real program, in both languages, against a real update source on loopback (HTTPS, its CA
// trusted by the launcher alone through SSL_CERT_FILE) serving manifests signed with the test build's key:
// Settings' Check for updates shows each kind of answer in its kind; the quiet check at start turns an offer
// into the status-line note and never a dialog; the note opens the offer dialog.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeInstall, startLauncher } from './lib/launcher.mjs';
import { manifest, release, settingsFile, startUpdateSource } from './lib/update-source.mjs';

const js = (launcher, script, ...args) => launcher.driver.executeScript(script, ...args);
const words = (launcher, key, values = {}) => js(launcher, 'return t(arguments[0], arguments[1])', key, values);
const dialogTitle = (launcher) => js(launcher, 'return document.getElementById("scrim").hidden ? null : document.getElementById("dialog-title")?.textContent ?? null');

async function waitFor(what, check, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`waited in vain for ${what}`);
    await sleep(50);
  }
}

for (const lang of ['en', 'id']) {
  describe(`updates, ${lang}`, () => {
    let source;
    before(async () => {
      source = await startUpdateSource();
    });
    after(async () => {
      await source?.stop();
    });

    describe('Check for updates in Settings', () => {
      let launcher;
      before(async () => {
        launcher = await startLauncher({ args: ['--lang', lang], env: source.env });
        const set = await launcher.invoke('settings_set', { settings: { default_store: 'credman',
          update_url: ` ${source.url('/manifest')} `, last_ports: {}, windows: {}, update_checked: 0,
          check_at_start: true } });
        assert.deepEqual(set, { ok: true, value: null });
        await launcher.driver.findElement({ id: 'tab-settings' }).click();
      });
      after(async () => {
        await launcher?.stop();
      });

      const stranger = crypto.generateKeyPairSync('ed25519').privateKey;
      const tampered = { ...release({ version: '2.0.0' }), size: 999 };
      const cases = [
        ['the same version', { body: manifest(release({ version: '0.9.7' })) }, 'code.update_same', 'ok'],
        ['an older version', { body: manifest(release({ version: 'v0.9.6' })) }, 'code.update_older', 'warn'],
        ['an unsigned release', { body: manifest(release({ version: '2.0.0', sign: false })) }, 'code.update_no_sig',
          'warn'],
        ['a release signed with a key not trusted', { body: manifest(release({ version: '2.0.0', key: stranger })) },
          'code.update_unknown_key', 'warn'],
        ['a release changed after signing', { body: manifest(tampered) }, 'code.update_bad_sig', 'warn'],
        ['a newer release without its file', { body: manifest(release({ version: '2.0.0', file: '' })) },
          'code.update_no_file', 'warn'],
        ['no release for this platform', { body: manifest(release({ version: '2.0.0', id: 'desktop-other' })) },
          'code.update_no_entry', 'warn'],
        ['an answer that is no manifest', { body: '<html>' }, 'code.update_no_entry', 'warn'],
      ];
      for (const [name, answer, key, kind] of cases) {
        test(`${name}: the sentence, as ${kind}`, async () => {
          await source.answer('/manifest', answer);
          await launcher.driver.findElement({ id: 's-check' }).click();
          const expected = await words(launcher, key);
          await waitFor(`"${expected}"`, async () => (await launcher.driver.findElement({ id: 's-note' }).getText()) === expected);
          assert.equal(await js(launcher, 'return document.getElementById("s-note").className'), `note-line ${kind}`);
          assert.equal(await dialogTitle(launcher), null);
        });
      }

      test('a failed fetch: the source\'s sentence, as bad', async () => {
        await source.answer('/manifest', { status: 302, headers: { Location: '/elsewhere' } });
        const before302 = await source.count('/manifest');
        await launcher.driver.findElement({ id: 's-check' }).click();
        const expected = 'the update source answered 302 Found';
        await waitFor(expected, async () => (await launcher.driver.findElement({ id: 's-note' }).getText()) === expected);
        assert.equal(await js(launcher, 'return document.getElementById("s-note").className'), 'note-line bad');
        assert.equal(await source.count('/manifest'), before302 + 1);
        assert.equal(await source.count('/elsewhere'), 0);
      });

      test('an offer: the note as info and the offer dialog', async () => {
        await source.answer('/manifest', { body: manifest(release({ version: 'V2.0.0-beta', content: 'x'.repeat(3 * 1048576) })) });
        await launcher.driver.findElement({ id: 's-check' }).click();
        const title = await words(launcher, 'upd.title', { v: 'V2.0.0-beta' });
        await waitFor('the offer dialog', async () => (await dialogTitle(launcher)) === title);
        assert.equal(await launcher.driver.findElement({ id: 's-note' }).getText(),
          await words(launcher, 'upd.available', { v: 'V2.0.0-beta', cur: '0.9.7' }));
        assert.equal(await js(launcher, 'return document.getElementById("s-note").className'), 'note-line info');
        const body = await js(launcher, 'return document.querySelector("#dialog p").textContent');
        assert.equal(body, await words(launcher, 'upd.body', { cur: '0.9.7', mb: '3.0' }));
        await launcher.screenshot(`update-offer-${lang}`);
        await launcher.driver.findElement({ css: '#dialog .actions button.quiet' }).click();
        await waitFor('the dialog to close', async () => (await dialogTitle(launcher)) === null);
      });
    });

    describe('the quiet check at start', () => {
      test('an offer becomes the status-line note, never a dialog; the note opens the offer', async () => {
        await source.answer('/start', { body: manifest(release({ version: '1.2.3' })) });
        const folder = makeInstall();
        fs.writeFileSync(path.join(folder, 'data', 'settings.json'), settingsFile(source.url('/start')));
        const launcher = await startLauncher({ folder, args: ['--lang', lang], env: source.env });
        try {
          const note = await waitFor('the note', async () => {
            const shown = await js(launcher, 'const n = document.getElementById("upd-note"); return n.hidden ? null : n.textContent');
            return shown;
          });
          assert.equal(note, await words(launcher, 'upd.note', { v: '1.2.3' }));
          assert.equal(await dialogTitle(launcher), null);
          assert.equal(await source.count('/start'), 1);
          // The check was stamped in the file, so the next start does not ask again today.
          const stamped = JSON.parse(fs.readFileSync(path.join(folder, 'data', 'settings.json'), 'utf8'));
          assert.ok(Math.abs(stamped.update_checked - Date.now() / 1000) < 600, String(stamped.update_checked));
          assert.deepEqual(await launcher.invoke('update_due', {}), { ok: true, value: false });

          await launcher.screenshot(`update-note-${lang}`);
          await launcher.driver.findElement({ id: 'upd-note' }).click();
          const title = await words(launcher, 'upd.title', { v: '1.2.3' });
          await waitFor('the offer dialog', async () => (await dialogTitle(launcher)) === title);
        } finally {
          await launcher.stop();
        }
      });

      test('no check when checking at start is off, nor when the last check is less than a day old', async () => {
        await source.answer('/quiet', { body: manifest(release({ version: '1.2.3' })) });
        for (const options of [{ atStart: false }, { checked: Math.floor(Date.now() / 1000) - 3600 }]) {
          const folder = makeInstall();
          fs.writeFileSync(path.join(folder, 'data', 'settings.json'), settingsFile(source.url('/quiet'), options));
          const launcher = await startLauncher({ folder, args: ['--lang', lang], env: source.env });
          try {
            assert.deepEqual(await launcher.invoke('update_due', {}), { ok: true, value: false });
            await sleep(500);
            assert.equal(await js(launcher, 'return document.getElementById("upd-note").hidden'), true);
          } finally {
            await launcher.stop();
          }
        }
        assert.equal(await source.count('/quiet'), 0);
      });
    });
  });
}
