// Connect to a device whose key is already pinned, in the launcher itself: from the press of Connect to the
// router window showing the device's start page, median over runs, with its two parts: the native open_router
// (call to signed-in answer, as the page sees it) and the window load (that answer to the start page's load
// event). The probe before them is shown beside. Every run is a fresh launcher on the same data folder, as a
// person starting the program and connecting once; times are read from the pages' own clocks.
//
// The yardstick, run in turn with the launcher: connect_floor, a minimal GTK + WebKitGTK program whose one
// window loads the same device's start page through the local proxy (a fresh program each run, on a display
// of its own), from the window's making to the page's load.
//
//   node connect.mjs <connect_floor program>
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeInstall, startLauncher } from '../../tests/e2e/lib/launcher.mjs';
import { startDevice } from '../../tests/e2e/lib/devsim.mjs';
import { Person, writeJson } from '../../tests/e2e/lib/person.mjs';

const HOST = '127.0.0.71';
const PASSWORD = 'Pw-bench-71';
const RUNS = Number(process.env.PELLORA_BENCH_RUNS || 7);
const FLOOR = process.argv[2];
const WITH_XVFB = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'tests', 'e2e', 'lib', 'with-xvfb');

// Wraps the page's command call and notes when Connect was pressed, all in milliseconds since 1970.
const INSTRUMENT = `
  const now = () => performance.timeOrigin + performance.now();
  const marks = (window.__bench = { calls: {} });
  window.addEventListener('submit', () => { marks.submit = now(); }, true);
  const call = window.invoke;
  window.invoke = async (name, args) => {
    const started = now();
    try {
      return await call(name, args);
    } finally {
      marks.calls[name] = { started, answered: now() };
    }
  };`;

const ROUTER_PAGE = `
  const done = arguments[0];
  const look = () => {
    const nav = performance.getEntriesByType('navigation')[0];
    if (document.title === 'Kelvra OS' && nav && nav.loadEventEnd > 0) {
      done({ loaded: performance.timeOrigin + nav.loadEventEnd, navigation: nav.loadEventEnd });
    } else {
      setTimeout(look, 5);
    }
  };
  look();`;

async function once(folder) {
  const launcher = await startLauncher({ folder });
  try {
    const person = await new Person(launcher).ready();
    await person.fill({ 'c-address': HOST, 'c-user': 'admin', 'c-pass': PASSWORD });
    await person.js(INSTRUMENT);
    await person.click('c-go');
    const router = await person.routerWindow(30000);
    const page = await person.inRouterWindow(router, async (driver) => {
      // The window opens on about:blank before the device's page; wait for the device's page itself.
      await driver.wait(async () => (await driver.getTitle()) === 'Kelvra OS', 30000);
      return driver.executeAsyncScript(ROUTER_PAGE);
    });
    const marks = await person.js('return window.__bench');
    const open = marks.calls.open_router;
    const probe = marks.calls.probe;
    if (!open || !probe) throw new Error(`the page did not call probe and open_router: ${JSON.stringify(marks)}`);
    return {
      total: page.loaded - marks.submit,
      open: open.answered - open.started,
      window: page.loaded - open.answered,
      probe: probe.answered - probe.started,
      navigation: page.navigation,
    };
  } finally {
    await launcher.stop({ keep: true });
  }
}

// One run of the yardstick: its window's making to the start page's load, in milliseconds.
function floorOnce(device) {
  return new Promise((resolve, reject) => {
    execFile(WITH_XVFB, [FLOOR, HOST, '17845', device.spki, 'admin', PASSWORD], { timeout: 120000 }, (error, stdout, stderr) => {
      const line = stdout.split('\n').find((l) => l.startsWith('{'));
      if (!line) {
        reject(new Error(`connect_floor gave no figure: ${error?.message ?? ''} ${stderr.slice(-400)}`));
        return;
      }
      resolve(JSON.parse(line).window);
    });
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

function print(title, rows) {
  const nameWidth = Math.max(...rows.map((r) => r[0].length));
  const valueWidth = Math.max(...rows.map((r) => r[1].length));
  console.log(title);
  for (const [name, value, detail] of rows) console.log(`  ${name.padEnd(nameWidth)}  ${value.padStart(valueWidth)}  ${detail}`);
}

const device = await startDevice(['--listen', `${HOST}:17845`, '--password', PASSWORD]);
const folder = makeInstall();
try {
  const pin = { spki: device.spki, cert: device.cert, since: 1700000000 };
  writeJson(path.join(folder, 'data'), 'pins-by-device.json', { v: 2, entries: {}, addresses: { [`${HOST}:17845`]: [pin] } });
  const runs = [];
  // In turn, so that a change of the machine's load weighs on both alike.
  for (let i = 0; i < RUNS; i++) {
    const run = await once(folder);
    run.floor = await floorOnce(device);
    runs.push(run);
  }
  const row = (name, key) => {
    const values = runs.map((r) => r[key]);
    return [name, `${median(values).toFixed(1)} ms`, `median of ${runs.length} runs, min ${Math.min(...values).toFixed(1)} ms`];
  };
  const ratio = (name, key, goal) => {
    const value = median(runs.map((r) => r[key])) / median(runs.map((r) => r.floor));
    return [name, `${value.toFixed(2)}x`, goal ? `goal <= ${goal}: ${value <= goal ? 'met' : 'MISSED'}` : ''];
  };
  print('Connect to a pinned device in the launcher (simulated device on loopback, web view under Xvfb)', [
    row('press of Connect to the device\'s start page in the router window', 'total'),
    row('  native open_router: call to signed-in answer', 'open'),
    row('  window load: that answer to the start page\'s load event', 'window'),
    row('  before them, probe: call to answer', 'probe'),
    row('  the router page\'s own navigation: entry request to load event', 'navigation'),
    row('floor: a minimal WebKitGTK window loading the same page through the proxy', 'floor'),
    ratio('press of Connect to start page / floor', 'total', 1.2),
    ratio('window load / floor', 'window'),
  ]);
} finally {
  await device.stop();
  fs.rmSync(folder, { recursive: true, force: true });
}
