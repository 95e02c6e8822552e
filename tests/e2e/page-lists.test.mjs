// A long list: the Managed list with 5,000 saved devices draws only the rows in view and a few around them, says
// how long it is and where each drawn row stands (aria-rowcount, aria-rowindex), and keeps what a short list does:
// the keyboard reaches every row (End draws and focuses the last one), scrolling draws the rows that come into
// view where the whole list would have them, Find and sort work on every row, and a selection stays across them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Key, quietHost, startBrowser } from './page-kit.mjs';

let s;
before(async () => {
  s = await startBrowser();
});
after(async () => {
  await s?.close();
});

const N = 5000;
const entries = Array.from({ length: N }, (_, i) => ({
  id: `e${i}`, name: `site ${String(i).padStart(5, '0')}`, address: `10.0.${i >> 8}.${i & 255}`, user: 'admin',
  store: 'none', group: i % 2 ? 'odd' : 'even',
}));

const drawn = () => s.js(`return [...document.querySelectorAll("#m-table tbody tr[data-key]")]
  .map((tr) => [tr.dataset.key, Number(tr.getAttribute("aria-rowindex"))])`);
const rowCount = () => s.js('return document.getElementById("m-table").getAttribute("aria-rowcount")');
const frame = () => s.js('return new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))');

describe('a long list', () => {
  test('draws only the rows in view, in the whole list\'s places, and scrolling draws the others', async () => {
    await s.open(quietHost({ book_list: { answer: { entries, workspaces: [], default_store: 'credman', error: null } } }));
    assert.equal(await rowCount(), String(N + 1));
    const rows = await drawn();
    assert.ok(rows.length > 0 && rows.length < 200, `${rows.length} rows drawn`);
    assert.deepEqual(rows.slice(0, 3), [['e0', 2], ['e1', 3], ['e2', 4]]);
    // Each drawn row sits where the whole list would put it: row i at the header's height plus i rows.
    const placed = await s.js(`const wrap = document.querySelector("#panel-managed .grid-wrap");
      wrap.scrollTop = wrap.scrollHeight / 2;
      return new Promise((done) => requestAnimationFrame(() => setTimeout(() => {
        const trs = [...document.querySelectorAll("#m-table tbody tr[data-key]")];
        const head = document.querySelector("#m-table thead").getBoundingClientRect().height;
        const top = wrap.getBoundingClientRect().top - wrap.scrollTop;
        done(trs.map((tr) => [Number(tr.getAttribute("aria-rowindex")) - 2,
          (tr.getBoundingClientRect().top - top - head) / tr.getBoundingClientRect().height]));
      }, 0)));`);
    assert.ok(placed.length > 0 && placed.length < 200);
    assert.ok(placed[0][0] > N / 3, `the middle of the list is drawn: ${placed[0][0]}`);
    for (const [index, at] of placed) assert.ok(Math.abs(index - at) < 0.05, `row ${index} at ${at}`);
  });

  test('the keyboard reaches the last row; Find and sort work on every row and keep the selection', async () => {
    await s.open(quietHost({ book_list: { answer: { entries, workspaces: [], default_store: 'credman', error: null } } }));
    await s.js('document.querySelector("#m-table tbody tr").focus()');
    await s.keys(Key.ARROW_DOWN, Key.END);
    await frame();
    assert.equal(await s.js('return mGrid.selected().id'), `e${N - 1}`);
    assert.equal(await s.js('return document.activeElement.dataset.key'), `e${N - 1}`);
    assert.equal(await s.js('return document.activeElement.getAttribute("aria-rowindex")'), String(N + 1));
    await s.keys(Key.ARROW_UP);
    assert.equal(await s.js('return document.activeElement.dataset.key'), `e${N - 2}`);
    // Sorted by name descending, the selected row stays selected, and the list still scrolled to its end ends
    // with the first device.
    await s.js('document.querySelector(\'#m-table th[data-col="name"] button\').click()');
    await s.js('document.querySelector(\'#m-table th[data-col="name"] button\').click()');
    assert.equal(await s.js('return mGrid.selected().id'), `e${N - 2}`);
    assert.deepEqual((await drawn()).at(-1), ['e0', N + 1]);
    // Find on a name far down the list finds it alone.
    await s.js('const f = document.getElementById("m-find"); f.value = "site 04321"; f.dispatchEvent(new Event("input"))');
    assert.deepEqual(await drawn(), [['e4321', 2]]);
    assert.equal(await rowCount(), '2');
    assert.equal(await s.js('return mGrid.selected()'), null);
    await s.js('const f = document.getElementById("m-find"); f.value = ""; f.dispatchEvent(new Event("input"))');
    assert.equal(await rowCount(), String(N + 1));
  });
});
