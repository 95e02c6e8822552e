// The launcher page with a large address book, in the launcher itself: for each book size, a fresh launcher on a
// data folder holding that many saved devices, and
//   start      the page's own clock from its navigation to a usable Managed list: the frame that shows its rows
//              drawn, then a command called from the page answered (a page whose thread is blocked answers
//              late); and, beside it, to the rows put in the page and a command answered, before any frame
//              shows them (an empty book's page lays itself out for the first time only after that moment, a
//              long list's already before it, when it measures its rows);
//   Find       a key typed into Find to the list redrawn (the next frame after the redraw);
//   sort       a click on a column's header to the list redrawn;
//   select     a click on a row to the row shown selected; ArrowDown the same from the keyboard;
//   memory     the resident memory of the launcher's web process when the list is first usable, and settled:
//              SETTLE_MS after the last act (after the start for the empty book, which has none). The web
//              process grows for some seconds after the list is usable also with an empty book, so the
//              settled figures are the ones to compare between sizes.
// Times are medians over a few presses, read from the page's own clock (event time to the frame after it);
// every figure beside the empty book's, measured in the same run. The start is the median of STARTS fresh
// launchers per size, after one launcher that is not counted: the first web engine of a run reads its files
// from disk, which would weigh on whichever size came first.
import fs from 'node:fs';
import path from 'node:path';
import { makeInstall, startLauncher } from '../../tests/e2e/lib/launcher.mjs';
import { Key, writeJson } from '../../tests/e2e/lib/person.mjs';

const SIZES = process.argv.slice(2).map(Number).filter((n) => Number.isInteger(n) && n >= 0);
const sizes = SIZES.length ? SIZES : [0, 1000, 10000, 100000];
const PRESSES = 5;
const STARTS = 3;
// How long a start may take before the size counts as not usable.
const START_LIMIT_MS = 180000;
// How long the page is left alone before its settled memory is read.
const SETTLE_MS = 8000;

// Saved devices as people keep them: addresses over several subnets, names and groups of some length.
function book(n) {
  const groups = ['north', 'south', 'east', 'west', 'lab', 'depot', 'towers', 'clients'];
  const entries = [];
  for (let i = 0; i < n; i++) {
    const id = (0xb00c000000000000n + BigInt(i)).toString(16);
    const address = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
    entries.push({
      id, name: `site ${String(i).padStart(6, '0')} ${groups[i % groups.length]} tower ${i % 97}`, address,
      user: i % 3 ? 'admin' : `ops${i % 11}`, store: 'none', group: groups[(i * 7) % groups.length],
    });
  }
  return { entries, workspaces: [] };
}

// The page's clock from the event that started an act to the frame after its work: set up before the act,
// read after it. `kind` is the event to time ("keydown", "click"), on `selector`.
const ARM = `
  const [selector, kind] = arguments;
  window.__timed = null;
  const target = document.querySelector(selector);
  const on = (event) => {
    target.removeEventListener(kind, on, true);
    const began = event.timeStamp;
    // The listeners of the act run after this one; the frame after them is the redrawn list.
    setTimeout(() => requestAnimationFrame(() => setTimeout(() => { window.__timed = performance.now() - began; }, 0)), 0);
  };
  target.addEventListener(kind, on, true);`;

async function timed(driver, selector, kind, act) {
  await driver.executeScript(ARM, selector, kind);
  await act();
  let value = null;
  await driver.wait(async () => (value = await driver.executeScript('return window.__timed')) !== null, 60000);
  return value;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// The launcher's web processes (children of the program started from the install folder) and their resident
// memory in MiB.
function webProcessMemory(folder) {
  const exe = path.join(folder, 'pellora');
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
    } catch {
      // gone meanwhile
    }
  }
  const launchers = [...parents.keys()].filter((pid) => {
    try { return fs.readlinkSync(`/proc/${pid}/exe`) === exe; } catch { return false; }
  });
  const under = (pid) => {
    for (let p = parents.get(pid); p; p = parents.get(p)) if (launchers.includes(p)) return true;
    return false;
  };
  let total = 0;
  for (const [pid, name] of names) {
    if (!name.startsWith('WebKitWebProces') || !under(pid)) continue;
    try {
      const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (rss) total += Number(rss[1]) / 1024;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// A fresh launcher on a book of n entries, and the page's clock when its list is usable: the frame that shows its
// rows (or its empty sentence) was drawn and a command called from the page then answered (`start`); and when the
// rows were put in the page and a command then answered, before a frame showed them (`inPage`).
async function started(n) {
  const folder = makeInstall();
  writeJson(path.join(folder, 'data'), 'addressbook.json', book(n));
  const launcher = await startLauncher({ folder });
  try {
    const { driver } = launcher;
    const shown = n ? '#m-table tbody tr[data-key]' : '#m-table tbody td.empty';
    // Watched from inside the page as the list changes: a watch from outside would see the rows only at its
    // next poll (WebDriver's waits poll every 200 ms, most of an empty book's whole start).
    await driver.manage().setTimeouts({ script: START_LIMIT_MS });
    const [inPage, start] = await driver.executeAsyncScript(`const [selector, done] = arguments;
      const answered = () => window.pellora.invoke("app_info", {})
        .then(() => performance.now(), () => performance.now());
      const usable = () => Promise.all([answered(),
        new Promise((framed) => requestAnimationFrame(() => setTimeout(() => framed(answered()))))]).then(done);
      if (document.querySelector(selector)) return void usable();
      const watch = new MutationObserver(() => {
        if (!document.querySelector(selector)) return;
        watch.disconnect();
        usable();
      });
      watch.observe(document, { childList: true, subtree: true });`, shown);
    return { folder, launcher, start, inPage };
  } catch (error) {
    await launcher.stop();
    throw error;
  }
}

async function measure(n) {
  // Every start but the last is stopped at once; the last one is measured further.
  const runs = [];
  for (let i = 0; i < STARTS; i++) {
    if (runs.length) await runs[runs.length - 1].launcher.stop();
    runs.push(await started(n));
  }
  const { folder, launcher } = runs[runs.length - 1];
  const { driver } = launcher;
  try {
    const result = { n, start: median(runs.map((run) => run.start)), inPage: median(runs.map((run) => run.inPage)),
      usableMemory: webProcessMemory(folder) };
    if (n) {
      // The Managed tab is the first one with a saved device; the scan at start has said its outcome.
      const find = await driver.findElement({ id: 'm-find' });
      result.find = [];
      result.clear = [];
      for (let i = 0; i < PRESSES; i++) {
        await find.click();
        result.find.push(await timed(driver, '#m-find', 'keydown', () => find.sendKeys(String((i % 9) + 1))));
        result.clear.push(await timed(driver, '#m-find', 'keydown', () => find.sendKeys(Key.BACK_SPACE)));
      }
      result.sort = [];
      for (let i = 0; i < PRESSES; i++) {
        const header = await driver.findElement({ css: '#m-table th[data-col="name"] button' });
        result.sort.push(await timed(driver, '#m-table thead', 'click', () => header.click()));
      }
      result.select = [];
      result.arrow = [];
      for (let i = 0; i < PRESSES; i++) {
        const row = await driver.findElement({ css: `#m-table tbody tr[data-key]:nth-child(${i + 2}) td` });
        result.select.push(await timed(driver, '#m-table tbody', 'click', () => row.click()));
        result.arrow.push(await timed(driver, '#m-table tbody', 'keydown',
          () => driver.actions().sendKeys(Key.ARROW_DOWN).perform()));
      }
    }
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    result.memory = webProcessMemory(folder);
    return result;
  } finally {
    await launcher.stop();
  }
}

const results = [];
try {
  await (await started(0)).launcher.stop();
} catch (error) {
  if (process.env.PELLORA_BENCH_DEBUG) console.log(error);
}
for (const n of sizes) {
  try {
    results.push(await measure(n));
  } catch (error) {
    if (process.env.PELLORA_BENCH_DEBUG) console.log(error);
    results.push({ n, failed: (error.message || error.name || String(error)).split('\n')[0] || 'failed' });
  }
}

const base = results.find((r) => r.n === 0 && !r.failed);
const ms = (v) => (v === undefined ? '-' : `${v.toFixed(0)} ms`);
const cells = (r) => {
  if (r.failed) return [String(r.n), `not usable: ${r.failed}`];
  const ratio = (key) => (base && r.n ? ` (${(r[key] / base[key]).toFixed(2)}x)` : '');
  const mib = (key) => `${r[key].toFixed(0)} MiB` + (base && r.n ? ` (+${(r[key] - base[key]).toFixed(0)})` : '');
  return [r.n.toLocaleString('en'), ms(r.start) + ratio('start'), ms(r.inPage) + ratio('inPage'),
    r.find ? ms(median(r.find)) : '-',
    r.clear ? ms(median(r.clear)) : '-', r.sort ? ms(median(r.sort)) : '-', r.select ? ms(median(r.select)) : '-',
    r.arrow ? ms(median(r.arrow)) : '-', mib('usableMemory'), mib('memory')];
};
const head = ['entries', 'start to usable list', 'to rows in the page', 'Find key', 'Find erase', 'sort click',
  'row click', 'ArrowDown', 'web process when usable', 'settled'];
const table = [head, ...results.map(cells)];
const widths = head.map((_, i) => Math.max(...table.map((row) => (row[i] ?? '').length)));
console.log('The launcher page with a large address book (web view under Xvfb with the accessibility bus; medians of ' +
  `${STARTS} starts and ${PRESSES} presses; start and memory beside the empty book's)`);
for (const row of table) console.log('  ' + row.map((cell, i) => (cell ?? '').padEnd(widths[i])).join('  '));
if (results.some((r) => r.failed)) process.exitCode = 1;
