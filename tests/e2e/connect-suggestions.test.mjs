// Connect To's suggestions in the launcher itself, over a real address book. The list opens only on the person's
// typing or an arrow key in Connect To, never by itself while the field has the focus (the book read again, a
// click in the focused field), never for an emptied field, closes on a click outside it without taking anything,
// and it shows each address with the saved name and user it is found by. The web
// view's own suggestion list for a field is a window of its own on the display: none may appear. Keys and clicks
// are trusted input, as a person gives them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startLauncher } from './lib/launcher.mjs';
import { Person } from './lib/person.mjs';
import { shownWindowCount } from './lib/xwindows.mjs';
import { entry, plantBook } from './managed-kit.mjs';

// entry(id, name, address, group, user)
const BOOK = [
  entry('e1', 'core router', '10.0.0.1', 'lab', 'admin'),
  entry('e2', 'branch', '10.0.0.2', '', 'ops'),
  entry('e3', '10.0.0.3', '10.0.0.3', '', 'admin'),
  entry('e4', 'spare', '10.0.0.4', '', ''),
  entry('e5', '10.0.0.5', '10.0.0.5', '', ''),
  entry('e6', 'second at one', '10.0.0.1', '', 'ops'),
  entry('e7', 'edge', 'edge.lan', '', 'root'),
];

describe("Connect To's suggestions", () => {
  let launcher;
  let person;
  let folder;
  let windows;

  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-'));
    plantBook(folder, BOOK);
    launcher = await startLauncher({ folder });
    person = new Person(launcher);
    await person.ready();
    await person.until('return book.length === 7');
    windows = shownWindowCount(launcher.display);
  });
  after(async () => {
    await launcher?.stop();
  });

  // The list as a person reads it: each suggestion's address and the text beside it (null when none), or null
  // while no list is shown in the page.
  const shownList = () => person.js(`const list = document.getElementById("c-history");
    if (list.hidden || list.getBoundingClientRect().height === 0) return null;
    return [...list.querySelectorAll("[role=option]")].map((o) =>
      [o.children[0].textContent, o.children[1] ? o.children[1].textContent : null]);`);
  const expanded = () => person.js('return document.getElementById("c-address").getAttribute("aria-expanded")');
  // Connect To, User and Name, the linked entry and the Managed row selected.
  const block = () => person.js(`return ["c-address", "c-user", "c-label"]
    .map((id) => document.getElementById(id).value).concat([linked && linked.id, mGrid.selected() && mGrid.selected().id])`);
  const readBookAgain = () => launcher.driver.executeAsyncScript('loadBook().then(arguments[0])');
  const activeSuggestion = () => person.js(`const id = document.getElementById("c-address")
    .getAttribute("aria-activedescendant"); return id ? document.getElementById(id).children[0].textContent : null;`);

  // Nothing opens during a while: no list in the page, no window of the web view's own list on the display.
  async function staysClosed(what) {
    const until = Date.now() + 1500;
    while (Date.now() < until) {
      assert.equal(shownWindowCount(launcher.display), windows, `${what}: a suggestion window opened on the display`);
      assert.equal(await shownList(), null, `${what}: the page's list opened`);
      await sleep(100);
    }
  }

  async function opens(what) {
    await person.until('const l = document.getElementById("c-history"); return !l.hidden')
      .catch(() => { throw new Error(`${what}: the list did not open`); });
    return shownList();
  }

  // Empties Connect To without typing (the list stays as it is) and gives it the focus.
  async function emptyAddress() {
    await person.js('const f = document.getElementById("c-address"); f.blur(); f.value = ""; f.focus();');
  }

  test('at start Connect To has the focus, and nothing opens the list by itself', async () => {
    assert.equal(await person.focused(), 'c-address');
    await staysClosed('at start');

    // Another launcher saves a device; this page reads the book again (as after a Save, an import or a session's
    // end) while the field has the focus: new options under a focused field.
    plantBook(folder, [...BOOK, entry('e8', 'new one', '10.0.0.8', '', 'admin')]);
    await readBookAgain();
    assert.equal(await person.js('return book.length'), 8);
    await staysClosed('the book read again');

    // The person clicks into the field that has the focus already (as into a window just shown).
    await person.click('c-address');
    await staysClosed('a click in the focused field');
    assert.equal(await person.focused(), 'c-address');

    plantBook(folder, BOOK);
    await readBookAgain();
    await staysClosed('the book read again, an entry gone');
  });

  const typing = [
    // [typed, the list shown]
    ['10.0.0', [['10.0.0.1', 'core router - admin'], ['10.0.0.2', 'branch - ops'], ['10.0.0.3', 'admin'],
      ['10.0.0.4', 'spare'], ['10.0.0.5', null]]],
    ['OPS', [['10.0.0.2', 'branch - ops']]],
    ['edge', [['edge.lan', 'edge - root']]],
    ['.lan', [['edge.lan', 'edge - root']]],
  ];
  for (const [typed, list] of typing) {
    test(`typing "${typed}" shows the addresses that hold it, each with its saved name and user`, async () => {
      await person.type('c-address', typed);
      assert.deepEqual(await opens(`typing ${typed}`), list);
      assert.equal(await activeSuggestion(), null);
      assert.equal(shownWindowCount(launcher.display), windows, 'a suggestion window of the web view opened');
      assert.equal(await expanded(), 'true');
      // Leaving the field closes the list.
      await person.click('c-label');
      await staysClosed(`after typing ${typed}, the field left`);
      assert.equal(await expanded(), 'false');
    });
  }

  test('typing what no suggestion holds closes the list; Enter with none chosen connects as ever', async () => {
    await person.type('c-user', '');
    await person.type('c-address', '10.0.0');
    await opens('typing 10.0.0');
    await person.keys('x');
    await staysClosed('typing 10.0.0x');
    await person.keys(Key.BACK_SPACE);
    await opens('a key taken back');
    await person.keys(Key.ENTER);
    assert.deepEqual(await person.statusBecomes('Type the user first.'),
      { text: 'Type the user first.', kind: 'warn', count: '' });
    assert.equal(await person.focused(), 'c-user');
    await staysClosed('after Enter');
  });

  test('a Connect started with Enter keeps the list closed, and the address is offered from then on', async () => {
    await person.fill({ 'c-user': 'admin', 'c-pass': 'pw', 'c-address': '127.0.0.9' });
    await staysClosed('typing an address no suggestion holds');
    await person.keys(Key.ENTER);
    // Nothing answers there; the attempt ends with the address among this page's own.
    await person.until('return recent.includes("127.0.0.9") && !document.getElementById("c-go").disabled');
    await staysClosed('the Connect attempt');
    await person.type('c-address', '127');
    assert.deepEqual(await opens('typing 127'), [['127.0.0.9', 'used this session']]);
    await person.type('c-pass', '');
  });

  test('an arrow key opens the list with all of them; Enter takes the one chosen and links its entry', async () => {
    await emptyAddress();
    await staysClosed('the field emptied');
    await person.keys(Key.ARROW_DOWN);
    assert.deepEqual((await opens('Arrow Down')).map(([address]) => address),
      ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4', '10.0.0.5', 'edge.lan', '127.0.0.9']);
    assert.equal(await activeSuggestion(), '10.0.0.1');
    await person.keys(Key.ARROW_DOWN);
    assert.equal(await activeSuggestion(), '10.0.0.2');
    await person.keys(Key.ARROW_UP, Key.ARROW_UP);
    assert.equal(await activeSuggestion(), '127.0.0.9');
    await person.keys(Key.ARROW_DOWN, Key.ARROW_DOWN);
    assert.equal(await activeSuggestion(), '10.0.0.2');
    // The book read again while the list is open: it shows the new book, the arrow keys still on their address.
    plantBook(folder, [entry('e8', 'new one', '10.0.0.0', '', 'admin'), ...BOOK]);
    await readBookAgain();
    assert.deepEqual((await shownList()).slice(0, 3), [['10.0.0.0', 'new one - admin'],
      ['10.0.0.1', 'core router - admin'], ['10.0.0.2', 'branch - ops']]);
    assert.equal(await activeSuggestion(), '10.0.0.2');
    const said = await person.status();
    await person.keys(Key.ENTER);
    await staysClosed('a suggestion taken with Enter');
    // Taken, not connected: the entry saved there is linked and its row selected, and the status line keeps
    // what it said.
    assert.deepEqual(await block(), ['10.0.0.2', 'ops', 'branch', 'e2', 'e2']);
    assert.deepEqual(await person.status(), said);
    assert.equal(await person.focused(), 'c-address');

    // Arrow Up from a closed list opens it on the last; Escape closes it and keeps what the field holds.
    await emptyAddress();
    await person.keys(Key.ARROW_UP);
    await opens('Arrow Up');
    assert.equal(await activeSuggestion(), '127.0.0.9');
    await person.keys(Key.ESCAPE);
    await staysClosed('Escape');
    assert.equal(await person.value('c-address'), '');
  });

  test('a click on a suggestion takes it and links the one entry saved there', async () => {
    await person.type('c-address', 'spa');
    assert.deepEqual(await opens('typing spa'), [['10.0.0.4', 'spare']]);
    await launcher.driver.findElement(By.css('#c-history [role=option]')).click();
    await staysClosed('a suggestion clicked');
    assert.deepEqual(await block(), ['10.0.0.4', '', 'spare', 'e4', 'e4']);
    assert.equal(await person.focused(), 'c-address');
  });

  test('erasing what Connect To holds closes the list, all at once or key by key', async () => {
    await person.type('c-address', '10.0');
    await opens('typing 10.0');
    await launcher.driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE).perform();
    await staysClosed('Connect To erased');
    assert.equal(await person.value('c-address'), '');
    await person.keys('1');
    await opens('typing 1');
    await person.keys(Key.BACK_SPACE);
    await staysClosed('the last character taken back');
    assert.equal(await person.focused(), 'c-address');
  });

  test('a click outside the list closes it and takes nothing', async () => {
    await person.type('c-address', '10.0.0');
    await opens('typing 10.0.0');
    const before = await block();
    // The status line, below the list and the sign-in fields: a place that takes no focus.
    await launcher.driver.findElement(By.css('footer.status')).click();
    await staysClosed('a click outside the list');
    assert.deepEqual(await block(), before);
    assert.equal(await person.value('c-address'), '10.0.0');
  });
});
