// Page language and fixed native sentences: which language the page takes, the reload that applies a choice
// (at most once), the words put into the markup, and `t` and `said`.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { appInfo, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});


describe('language at load', () => {
  const cases = [
    // [stored, system language, hint, page language]
    [null, 'en-US', null, 'en'],
    [null, 'id', null, 'id'],
    [null, 'ID-id', null, 'id'],
    [null, 'IDx', null, 'id'],
    [null, 'de-DE', null, 'en'],
    [null, '', null, 'en'],
    [null, undefined, null, 'en'],
    ['id', 'en-US', null, 'id'],
    ['en', 'id-ID', null, 'en'],
    ['fr', 'id-ID', null, 'id'],
    ['en', 'en-US', 'id', 'en'],
    [null, 'en-US', 'id', 'id'],
    [null, 'id-ID', 'en', 'en'],
    [null, 'id-ID', 'id', 'id'],
  ];
  for (const [stored, system, hint, lang] of cases) {
    test(`stored ${stored}, system ${system}, hint ${hint}: ${lang}`, async () => {
      await s.open(quietHost({ app_info: { answer: appInfo({ lang_hint: hint }) } }),
        { storage: { clear: true, ...(stored ? { lang: stored } : {}), systemLang: system } });
      await s.until(async () => (await s.poll('return document.title')) === 'Kelvra Pellora');
      await s.settled();
      assert.equal(await s.js('return LANG'), lang);
      assert.equal(await s.js('return document.documentElement.lang'), lang);
      assert.deepEqual(await s.js(`return [...document.querySelectorAll("[data-lang]")]
        .map((b) => [b.dataset.lang, b.classList.contains("on"), b.getAttribute("aria-pressed")])`),
      [['en', lang === 'en', String(lang === 'en')], ['id', lang === 'id', String(lang === 'id')]]);
      // A hint that was applied is stored as the choice; a stored choice is never replaced by it.
      const picked = stored === 'en' || stored === 'id' ? stored : system?.toLowerCase().startsWith('id') ? 'id' : 'en';
      const applied = !(stored === 'en' || stored === 'id') && hint && hint !== picked;
      const expectStored = applied ? hint : stored;
      assert.equal(await s.js('return localStorage.getItem("lang")'), expectStored);
      // Only the hint's reload asks app_info twice; every page load asks it once.
      assert.equal((await s.calls('app_info')).length, 1);
      assert.equal(await s.js('return location.hash'), applied ? '#lang=' + hint : '');
      await s.sleep(300);
      assert.equal(await s.js('return __host.loads'), applied ? 2 : 1);
    });
  }

  test('with storage that cannot be written, a hint reloads the page once, into the hint', async () => {
    await s.open(quietHost({ app_info: { answer: appInfo({ lang_hint: 'id' }) } }),
      { storage: { clear: true, unwritable: true, systemLang: 'en-US' } });
    await s.until(async () => (await s.poll('return document.title')) === 'Kelvra Pellora');
    await s.settled();
    await s.sleep(500);
    assert.equal(await s.js('return LANG'), 'id');
    assert.equal(await s.js('return localStorage.getItem("lang")'), null);
    assert.equal(await s.js('return location.hash'), '#lang=id');
    assert.equal(await s.js('return __host.loads'), 2);
    // The page that starts after the reload finds the carried language and goes on: one start, no reload.
    assert.equal((await s.calls('take_launch')).length, 1);
    assert.equal(await s.text('tab-about'), 'Tentang');
  });
});

describe('changing the language', () => {
  test('the language already shown reloads nothing; the other one is stored and reloads once', async () => {
    await s.open(quietHost(), { storage: { clear: true, systemLang: 'en-US' } });
    await s.js('window.__same = 1; document.querySelector("[data-lang=en]").click()');
    await s.sleep(200);
    assert.equal(await s.js('return window.__same ?? null'), 1);
    await s.js('document.querySelector("[data-lang=id]").click()');
    await s.until(async () => (await s.poll('return window.__same === undefined && document.readyState === "complete"')) === true);
    await s.until(async () => (await s.poll('return document.title')) === 'Kelvra Pellora');
    await s.settled();
    assert.equal(await s.js('return [LANG, localStorage.getItem("lang"), document.documentElement.lang]') + '', 'id,id,id');
    assert.equal(await s.text('c-go'), 'Hubungkan');
    assert.equal(await s.js('return __host.loads'), 2);
    assert.equal(await s.js('return document.querySelector("[data-lang=id]").getAttribute("aria-pressed")'), 'true');
  });
});

describe('words in the markup', () => {
  const cases = [
    ['en', { 'c-go': 'Connect', 'c-addset': 'Save', 'tab-settings': 'Settings' },
      { 'c-address': 'placeholder:192.168.88.1, office-gw.lan or a MAC address', 'm-find': 'aria-label:Find in the address book' }],
    ['id', { 'c-go': 'Hubungkan', 'c-addset': 'Simpan', 'tab-settings': 'Pengaturan' },
      { 'c-address': 'placeholder:192.168.88.1, office-gw.lan atau alamat MAC', 'm-find': 'aria-label:Cari di buku alamat' }],
  ];
  for (const [lang, texts, attributes] of cases) {
    test(`${lang}: texts, placeholders and labels; counts and check boxes stay in place`, async () => {
      await s.open(quietHost({ book_list: { answer: { entries: [{ id: 'e1', name: 'a', address: '10.0.0.1', user: 'u', store: 'none', group: '' }], workspaces: [], default_store: 'credman', error: null } } }),
        { storage: { clear: true, lang } });
      for (const [id, text] of Object.entries(texts)) assert.equal(await s.text(id), text, id);
      for (const [id, pair] of Object.entries(attributes)) {
        const [name, value] = [pair.slice(0, pair.indexOf(':')), pair.slice(pair.indexOf(':') + 1)];
        assert.equal(await s.js('return document.getElementById(arguments[0]).getAttribute(arguments[1])', id, name), value);
      }
      assert.equal(await s.text('count-managed'), '1');
      assert.equal(await s.js('return document.querySelector("#tab-managed .count") === document.getElementById("count-managed")'), true);
      assert.equal(await s.js('return !!document.querySelector("label.check > #c-keep")'), true);
      assert.equal(await s.js('return !!document.querySelector("label.check > #s-check-start")'), true);
    });
  }
});

describe('t and said', () => {
  test('t fills placeholders in order, as plain text; a missing key shows as itself', async () => {
    await s.open(quietHost(), { storage: { clear: true, lang: 'en' } });
    const cases = [
      [['connect.opened', { who: 'R1', port: 443, svc: 'https' }], 'Opened R1 on port 443, https.'],
      [['connect.opened', { who: '{port}', port: 8443 }], 'Opened 8443 on port 8443, {svc}.'],
      [['connect.opened', { who: '$& $1', port: 0, svc: 'x', unused: 'y' }], 'Opened $& $1 on port 0, x.'],
      [['no.such_key'], 'no.such_key'],
      [['grid.sort_by', { col: '<b>x</b>' }], 'Sort by <b>x</b>'],
    ];
    for (const [args, text] of cases) assert.equal(await s.js('return t(...arguments[0])', args), text);
  });

  test('said: English unchanged; Indonesian replaces each fixed sentence and keeps the rest', async () => {
    await s.open(quietHost(), { storage: { clear: true, lang: 'en' } });
    assert.equal(await s.js('return said("nothing answered (no answer in 2500 ms)")'), 'nothing answered (no answer in 2500 ms)');
    await s.open(quietHost(), { storage: { clear: true, lang: 'id' } });
    const cases = [
      ['nothing answered (no answer in 2500 ms)', 'tidak ada yang menjawab (tidak ada jawaban dalam 2500 ms)'],
      ['The passphrase is too short; the least is 12', 'Frasa sandi terlalu pendek; minimal 12'],
      ['The password was refused (bad login).', 'Kata sandi ditolak (bad login).'],
      ['Unlock the vault first. Unlock the vault first.', 'Buka brankas terlebih dahulu. Buka brankas terlebih dahulu.'],
      ['cannot read /x/y: No such file', 'cannot read /x/y: No such file'],
      ['busy', 'busy'],
      [42, '42'],
    ];
    for (const [text, translated] of cases) assert.equal(await s.js('return said(arguments[0])', text), translated);
  });
});
