// The launcher closed (its window closed, or SIGTERM) while a save waits for the address book's lock file, which
// another process holds and never lets go during the test: the save's wait has a bound, so the process ends by
// itself with 0 and the book is as it was. A launcher whose wait had no bound would never end. The test's bound
// on the end is wide (120 s, against the wait's 15 s), so no verdict hangs on the machine's speed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { closes, launcherPid } from './lib/closing.mjs';
import { makeInstall, startLauncher, stopAll, until } from './lib/launcher.mjs';
import { holdLock, writeJson } from './lib/person.mjs';

const entry = { id: '', name: 'Waiting', address: '10.0.0.1', user: 'admin', group: '', store: 'none' };

// True while the process has the lock file open: another process holds it all along, so the process is waiting
// for it (its wait tries the lock again and again until its bound).
function waitsForALock(pid, lockFile) {
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === lockFile;
    } catch {
      return false;
    }
  });
}

describe('closing the launcher while a save waits for a lock file another process keeps', () => {
  const launchers = [];
  const holders = [];
  after(async () => {
    for (const holder of holders) holder.release();
    await stopAll(launchers);
  });

  for (const [how, close] of Object.entries(closes)) {
    test(`${how}: the process ends by itself with 0, the book as it was`, async () => {
      const folder = makeInstall();
      writeJson(path.join(folder, 'data'), 'addressbook.json', { entries: [], workspaces: [] });
      const launcher = await startLauncher({ folder, recordExit: true });
      launchers.push(launcher);
      const pid = launcherPid(folder);
      const book = path.join(launcher.data, 'addressbook.json');
      const before = fs.readFileSync(book);
      const lockFile = path.join(launcher.data, 'addressbook.json.lock');
      holders.push(await holdLock(lockFile));

      // Started, not awaited: the page's call stays open while the save waits.
      await launcher.driver.executeScript(
        'window.pellora.invoke("book_save", arguments[0]).catch(() => {})', { req: { entry } });
      await until(() => waitsForALock(pid, fs.realpathSync(lockFile)), 60000, 'the save waiting for the lock file');
      await close(launcher, pid);

      await until(() => launcher.exitCode() !== null, 120000, 'the end of the process');
      assert.equal(launcher.exitCode(), 0);
      assert.deepEqual(fs.readFileSync(book), before);
    });
  }
});
