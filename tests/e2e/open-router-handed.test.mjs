// A session process started for a saved entry whose password is kept in the (locked) vault, with that password
// handed over on its standard input, as a workspace opening starts one: open_router signs in with it while the
// vault stays locked. The password is in no process's arguments and in no file of the data folder, and once
// the router window has closed, the sign-in's login text is nowhere in the process's memory, nor the password
// anywhere but in the hand-over's own keeping. The password reaches the process only on its standard input, so
// every copy of that text found is one the program made. Passwords of every length are tried: a short one
// would sit inside a string object wherever that object is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDevice } from './lib/devsim.mjs';
import { makeInstall, programsOf, startLauncher, titleOf, until } from './lib/launcher.mjs';
import { filesHolding, writeJson } from './lib/person.mjs';

const ENTRY = '00000000000000e1';
// The lengths tried: one byte, the short ones a string object keeps inside itself, and past them.
const LENGTHS = [1, 12, 15, 16, 40];
// Shorter than this, a password is found by chance all over memory: only its login text is searched for.
const SEARCHABLE = 12;
const POOL = 'hQ7vK2mZ9xW4pL8rN3tB6sD5yC1gF0jE';
const passwordOf = (length) => Array.from({ length }, (_, i) => POOL[(i * 7) % POOL.length]).join('');

const PAGE = 4096;

// The places of a process's memory that hold something and can be read: every mapping with read permission
// and resident pages, but the kernel's own.
function residentRegions(pid) {
  const regions = [];
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'latin1').split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      regions.push({ start: parseInt(head[1], 16), end: parseInt(head[2], 16), perms: head[3], name: head[4], rss: 0 });
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (rss && regions.length) regions.at(-1).rss = Number(rss[1]);
  }
  return regions.filter(({ perms, rss, name }) => perms.startsWith('r') && rss > 0
    && !['[vvar]', '[vsyscall]', '[vdso]'].includes(name));
}

// The runs of pages of a region that are in memory or swapped out, from the process's page map: the web
// engine reserves tens of GiB that hold nothing, and reading those would only give zeros, slowly.
function presentRuns(pagemap, { start, end }) {
  const runs = [];
  const entries = Buffer.alloc(8 * 65536);
  let runStart = -1;
  for (let page = start / PAGE; page < end / PAGE; page += 65536) {
    const count = Math.min(65536, end / PAGE - page);
    const got = fs.readSync(pagemap, entries, 0, 8 * count, page * 8) / 8;
    for (let i = 0; i < got; i++) {
      const present = (entries[8 * i + 7] & 0xc0) !== 0;
      const at = (page + i) * PAGE;
      if (present && runStart < 0) runStart = at;
      if (!present && runStart >= 0) {
        runs.push([runStart, at]);
        runStart = -1;
      }
    }
  }
  if (runStart >= 0) runs.push([runStart, end]);
  return runs;
}

// How many times each text stands in the process's memory, read through /proc/PID/mem in pieces that overlap
// by less than a text, so that a text across two pieces is found once.
function countInMemory(pid, texts) {
  const wanted = texts.map((text) => Buffer.from(text, 'latin1'));
  const overlap = Math.max(...wanted.map((w) => w.length)) - 1;
  const counts = wanted.map(() => 0);
  const piece = Buffer.alloc(1 << 20);
  const mem = fs.openSync(`/proc/${pid}/mem`, 'r');
  const pagemap = fs.openSync(`/proc/${pid}/pagemap`, 'r');
  try {
    for (const region of residentRegions(pid)) {
      for (const [start, end] of presentRuns(pagemap, region)) {
        for (let at = start; at < end;) {
          let got = 0;
          try { got = fs.readSync(mem, piece, 0, Math.min(piece.length, end - at), at); } catch { break; }
          if (got === 0) break;
          const seen = piece.subarray(0, got);
          wanted.forEach((w, i) => {
            for (let hit = seen.indexOf(w); hit !== -1; hit = seen.indexOf(w, hit + 1)) {
              // A hit wholly inside the overlap was counted with the piece before.
              if (at === start || hit + w.length > overlap) counts[i] += 1;
            }
          });
          if (at + got >= end) break;
          at += got - overlap;
        }
      }
    }
  } finally {
    fs.closeSync(mem);
    fs.closeSync(pagemap);
  }
  return counts;
}

for (const length of LENGTHS) {
  const PASSWORD = passwordOf(length);
  describe(`open_router with a password of ${length} bytes handed over on standard input`, () => {
    let device;
    let launcher;
    before(async () => {
      device = await startDevice(['--listen', '127.0.0.1:0', '--password', PASSWORD]);
      const folder = makeInstall();
      const data = path.join(folder, 'data');
      const book = {
        entries: [{ id: ENTRY, name: 'Lab', address: '127.0.0.1', user: 'admin', store: 'vault', group: '' }],
        workspaces: [],
      };
      writeJson(data, 'addressbook.json', book);
      const pins = { v: 2, entries: { [ENTRY]: { [device.port]: { spki: device.spki, cert: device.cert, since: 1 } } },
                     addresses: {} };
      writeJson(data, 'pins-by-device.json', pins);
      // WebDriver starts this script, which starts the executable with the password as its standard input.
      fs.writeFileSync(path.join(folder, 'password.txt'), `${PASSWORD}\r\n`);
      fs.writeFileSync(path.join(folder, 'handed'),
        '#!/bin/sh\nhere=$(dirname "$0")\nexec "$here/pellora" "$@" < "$here/password.txt"\n', { mode: 0o755 });
      launcher = await startLauncher({
        folder, program: 'handed',
        args: ['--new-session', '--lang', 'en', '--entry', ENTRY, '--kept-on-stdin', '--', '127.0.0.1', 'admin'],
      });
    });
    after(async () => {
      await device?.stop();
      await launcher?.stop();
    });

    test('the kept password serves its entry while the vault stays locked', async () => {
      const answer = await launcher.invoke('open_router',
        { req: { address: '127.0.0.1', port: device.port, entry_id: ENTRY } });
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.equal(answer.value.entry_id, ENTRY);
      assert.equal(answer.value.status.signed_in, true);

      // Too short a password stands in every file and command line by chance.
      if (length < SEARCHABLE) return;
      // Every process of this network namespace but the simulated device, which was told its password on its own
      // command line (another test run on the same machine has devices of its own, told the same passwords).
      const here = fs.readlinkSync('/proc/self/ns/net');
      const others = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name) && Number(name) !== device.child.pid);
      for (const pid of others) {
        let words = '';
        try {
          if (fs.readlinkSync(`/proc/${pid}/ns/net`) !== here) continue;
          words = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
        } catch { continue; }
        assert.equal(words.includes(PASSWORD), false, `process ${pid}`);
      }
      assert.deepEqual(filesHolding(path.join(launcher.folder, 'data'), PASSWORD), []);
    });

    test('once its router window has closed, no login text and no other copy of the password is left', async () => {
      const { driver } = launcher;
      const launcherHandle = await driver.getWindowHandle();
      const router = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== launcherHandle),
        30000, 'the router window');
      await driver.switchTo().window(router);
      // Closed once it shows the device's page, as a person would: a window closed while its first page still
      // loads can leave the driver believing no window is left, and it ends its session.
      await until(async () => (await titleOf(driver)) === 'Kelvra OS', 30000, 'the device start page');
      await driver.close();
      await driver.switchTo().window(launcherHandle);
      await until(async () => (await driver.getAllWindowHandles()).length === 1, 30000, 'the router window to go');

      const [{ pid }] = programsOf(launcher.folder);
      const loginText = `{"password":"${PASSWORD}","username":"admin"}`;
      // The version marker stands in the executable's mapping: the scan reads what the process holds.
      const marker = 'QVX-PELLORA-VERSION=';
      const searched = [loginText, marker, ...(length >= SEARCHABLE ? [PASSWORD] : [])];
      // The hand-over keeps its one copy while the vault stays locked, for the entry's next opening.
      const kept = length >= SEARCHABLE ? 1 : 0;
      // The session's proxy and its connections wind down on their own threads once the window is gone.
      let counts = [];
      const ended = await until(async () => {
        counts = countInMemory(pid, searched);
        return counts[0] === 0 && (counts[2] ?? 0) === kept;
      }, 60000, 'no copy of the login text, nor of the password but the hand-over\'s').catch(() => false);
      assert.ok(counts[1] > 0, 'the scan found the version marker');
      assert.ok(ended, `${counts[0]} copies of the login text, ${counts[2] ?? '(not searched)'} of the password`);
    });
  });
}
