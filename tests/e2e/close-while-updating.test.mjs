// Update now with a new version that never announces itself, the launcher closed (its window closed, or
// SIGTERM) while the installer waits for it: the process hides its windows, puts the running version back, the
// same bytes and mode, and only then ends by itself. Closed while the release is still downloading, it ends
// within seconds and installs nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { closes, launcherPid } from './lib/closing.mjs';
import { binary, removeFolder, startLauncher, stopAll, until } from './lib/launcher.mjs';
import { Person } from './lib/person.mjs';
import { offerVersion, startUpdateSource } from './lib/update-source.mjs';

describe('closing the launcher during Update now', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-close-'));
  const launchers = [];
  let source;
  after(async () => {
    await stopAll(launchers);
    await source?.stop();
    removeFolder(work);
  });

  for (const [how, close] of Object.entries(closes)) {
    test(`Update now, ${how} while the release downloads: the process ends at once, nothing installed`, async (t) => {
      const newVersion = Buffer.from('#!/bin/sh\n# pellora 1.0.0 whose download never ends\nexit 0\n');
      source ??= await startUpdateSource();
      const folder = await offerVersion(source, work, newVersion);
      // The source sends half the release, then nothing: the download would wait for the rest for 30 s.
      await source.answer('/files/pellora-1.0.0', { file: path.join(work, 'pellora-1.0.0'), stall_body: true });
      const launcher = await startLauncher({ folder, recordExit: true, env: source.env });
      launchers.push(launcher);
      const person = await new Person(launcher).ready();
      const pid = launcherPid(folder);
      const exe = path.join(folder, 'pellora');
      const asked = await source.count('/files/pellora-1.0.0');
      const stalledBefore = (await source.stalledFor('/files/pellora-1.0.0')).length;

      await person.click('tab-settings');
      await person.click('s-check');
      await person.dialog();
      await person.answer('Update now');
      await until(async () => (await source.count('/files/pellora-1.0.0')) > asked, 60000, 'the download under way');
      await close(launcher, pid);

      await until(() => launcher.exitCode() !== null, 60000, 'the end of the process');
      // A process that waited for the stalled download ends only once the download has heard nothing for 30 s,
      // counted from when the source stopped sending; one that ends at the close ends well before. The time is
      // the source's own from that stop, so a slow start of the download or of the test counts for nothing.
      const sinceStall = (await source.stalledFor('/files/pellora-1.0.0'))[stalledBefore];
      t.diagnostic(`ended at most ${sinceStall} ms after the download stalled`);
      assert.ok(sinceStall < 27000, `the process ended at most ${sinceStall} ms after the download stalled`);
      assert.equal(launcher.exitCode(), 0);
      assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(binary)), 'this version is still in place');
      assert.equal(fs.existsSync(`${exe}.old`), false);
      assert.deepEqual(fs.readdirSync(path.join(folder, 'data', 'updates')), []);
    });
  }

  for (const [how, close] of Object.entries(closes)) {
    test(`Update now, ${how} while the new version does not announce itself: this version is put back`, async () => {
      // A new version that starts, says nothing, and ends a few seconds later: the installer puts this one back.
      const newVersion = Buffer.from('#!/bin/sh\n# pellora 1.0.0 that never starts its launcher\nsleep 6\n');
      source ??= await startUpdateSource();
      const folder = await offerVersion(source, work, newVersion);
      const launcher = await startLauncher({ folder, recordExit: true, env: source.env });
      launchers.push(launcher);
      const person = await new Person(launcher).ready();
      const pid = launcherPid(folder);
      const exe = path.join(folder, 'pellora');
      const mode = fs.statSync(exe).mode;

      await person.click('tab-settings');
      await person.click('s-check');
      await person.dialog();
      await person.answer('Update now');
      // The new version is in place and started; this one waits for its start marker.
      await until(() => fs.existsSync(`${exe}.old`) && fs.readFileSync(exe).equals(newVersion), 60000,
        'the new version in place');
      await close(launcher, pid);

      await until(() => launcher.exitCode() !== null, 120000, 'the end of the process');
      assert.equal(launcher.exitCode(), 0);
      assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(binary)), 'this version is back in place');
      assert.equal(fs.statSync(exe).mode, mode);
      assert.equal(fs.existsSync(`${exe}.old`), false);
    });
  }
});
