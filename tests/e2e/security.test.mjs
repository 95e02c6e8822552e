// What the launcher's page may load and call, and what other windows get.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startLauncher } from './lib/launcher.mjs';

const policy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
  + "connect-src 'self' ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const fetchInPage = `const [name, done] = arguments;
  fetch(name).then(async (r) => done({ status: r.status, csp: r.headers.get('Content-Security-Policy'),
                                        type: r.headers.get('Content-Type'), text: await r.text() }),
                   (e) => done({ error: String(e) }));`;

describe('launcher page', () => {
  let launcher;
  before(async () => { launcher = await startLauncher(); });
  after(async () => { await launcher?.stop(); });

  test('index.html carries exactly the security policy, and it is enforced', async () => {
    const { driver } = launcher;
    const page = await driver.executeAsyncScript(fetchInPage, 'index.html');
    assert.equal(page.status, 200);
    assert.equal(page.csp, policy);
    assert.equal(policy.length, 184);
    assert.match(page.type, /^text\/html/);

    const outcome = await driver.executeAsyncScript(`const done = arguments[0];
      const violated = [];
      document.addEventListener('securitypolicyviolation', (e) => { violated.push(e.violatedDirective); });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      const d = document.createElement('div');
      d.setAttribute('onclick', 'window.__handlerRan = true;');
      document.body.appendChild(d);
      d.click();
      setTimeout(() => done({ inline: !!window.__inlineRan, handler: !!window.__handlerRan, violated }), 200);`);
    assert.deepEqual(outcome, { inline: false, handler: false, violated: ['script-src-elem', 'script-src-attr'] });
  });

  test('a fetch to another origin is refused', async () => {
    const answer = await launcher.driver.executeAsyncScript(fetchInPage, 'http://127.0.0.1:9/');
    assert.ok(answer.error, 'the fetch must fail');
  });

  test('THIRD_PARTY_NOTICES.txt is served, an unknown asset answers 404', async () => {
    const { driver } = launcher;
    const notices = await driver.executeAsyncScript(fetchInPage, 'THIRD_PARTY_NOTICES.txt');
    assert.equal(notices.status, 200);
    assert.match(notices.type, /^text\/plain/);
    assert.match(notices.text, /^Third-party software in this program\n={37}\n/);
    assert.equal(notices.csp, null, 'only pages of markup get the policy');

    // The script's parts are joined into app.js when the program is built; none is served on its own.
    for (const missing of ['missing.js', 'index.htm', 'INDEX.HTML', '../index.html', 'toolkit.js', 'start.js']) {
      const answer = await driver.executeAsyncScript(fetchInPage, missing);
      if (missing === '../index.html') continue;  // resolves to /index.html itself
      assert.equal(answer.status, 404, missing);
    }
  });

  test('the page stays on its own origin and opens no windows', async () => {
    const { driver } = launcher;
    const handles = await driver.getAllWindowHandles();
    const opened = await driver.executeScript('return window.open("pellora://localhost/index.html") === null');
    assert.equal(opened, true);
    await driver.executeScript(`const a = document.createElement('a');
      a.href = 'pellora://localhost/index.html'; a.target = '_blank'; a.id = 'blank-link';
      a.textContent = 'new window'; document.body.appendChild(a);`);
    await driver.findElement({ id: 'blank-link' }).click();
    await driver.executeScript('location.href = "http://127.0.0.1:9/elsewhere"');
    await driver.sleep(300);
    assert.equal(await driver.getCurrentUrl(), 'pellora://localhost/index.html');
    assert.deepEqual(await driver.getAllWindowHandles(), handles);
  });

  test('a command outside the table is refused by name, before any dispatcher', async () => {
    for (const name of ['App_Info', 'app-info', 'no_such_command', '']) {
      const answer = await launcher.invoke(name, {});
      assert.deepEqual(answer, { ok: false, error: `command \`${name}\` is not allowed here`, type: 'string' });
    }
  });

  test('a message that does not come through the bridge is refused', async () => {
    const answer = await launcher.driver.executeAsyncScript(`const done = arguments[0];
      window.webkit.messageHandlers.pellora.postMessage({ key: 'x', cmd: 'app_info', args: {} })
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, error: e.message }));`);
    assert.deepEqual(answer, { ok: false, error: 'the call did not come through the bridge' });
  });

  test('a router-labelled window has no bridge and cannot reach the dispatcher', async () => {
    const { driver } = launcher;
    const launcherHandle = await driver.getWindowHandle();
    await driver.switchTo().newWindow('window');
    try {
      await driver.get('pellora://localhost/index.html');
      const reach = await driver.executeScript(`return {
        pellora: typeof window.pellora,
        handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellora),
      };`);
      assert.deepEqual(reach, { pellora: 'undefined', handlers: 'undefined' });
      // The application's files are for the launcher's view alone.
      assert.equal(await driver.executeScript('return document.body.textContent'), 'not found');
    } finally {
      await driver.close();
      await driver.switchTo().window(launcherHandle);
    }
    // The launcher still answers after the other window went.
    const answer = await launcher.invoke('App_Info', {});
    assert.equal(answer.ok, false);
  });
});
