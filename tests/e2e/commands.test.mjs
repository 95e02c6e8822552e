// Commands through the real dispatcher, called from the launcher's page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startLauncher } from './lib/launcher.mjs';

describe('commands from the launcher page', () => {
  let launcher;
  before(async () => { launcher = await startLauncher(); });
  after(async () => { await launcher?.stop(); });

  test('app_info answers from the dispatcher with the identity and the data folder', async () => {
    const answer = await launcher.invoke('app_info', {});
    assert.equal(answer.ok, true, answer.error);
    assert.equal(answer.value.name, 'Kelvra Pellora');
    assert.equal(answer.value.version, '0.9.7');
    assert.equal(answer.value.build, '2c3892d7');
    assert.equal(fs.realpathSync(answer.value.data_path), fs.realpathSync(launcher.data));
    assert.equal(answer.value.portable, true);
  });

  test('a wrong-case name is refused by the framework, naming it', async () => {
    assert.deepEqual(await launcher.invoke('APP_INFO', {}),
      { ok: false, error: 'command `APP_INFO` is not allowed here', type: 'string' });
  });

  test('a master password holding a lone surrogate is refused with the JSON reader\'s reason', async () => {
    // The lone surrogate is made in the page, as a person's paste would bring it; WebDriver's own transport of
    // script arguments would not keep it.
    const answer = await launcher.driver.executeAsyncScript(
      `const done = arguments[0];
       window.pellora.invoke('vault_unlock', { master: String.fromCharCode(0xd800) + ' and twelve more' }).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`);
    assert.deepEqual(answer, { ok: false, error: 'invalid args `master` for command `vault_unlock`: '
      + 'lone leading surrogate in hex escape at line 1 column 18' });
  });

  test('open_external opens web links only', async () => {
    for (const url of ['file:///etc/passwd', 'mailto:someone@example.com', 'http:/one-slash', 'javascript:alert(1)']) {
      assert.deepEqual(await launcher.invoke('open_external', { url }),
        { ok: false, error: `only web links are opened, not ${url}`, type: 'string' }, url);
    }
  });
});
