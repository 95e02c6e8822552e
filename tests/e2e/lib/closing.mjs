// Ending a launcher while it writes, as the closing tests do it: its window closed, or SIGTERM to its process.
// Either way no window of the launcher stays shown, and the process ends by itself once the write is over.
import assert from 'node:assert/strict';
import { programsOf, until } from './launcher.mjs';
import { windowsTitled } from './xwindows.mjs';

const hidden = (launcher) => until(() => windowsTitled(launcher.display, 'Kelvra Pellora').every((w) => !w.mapped),
  30000, 'the launcher hidden');

export const closes = {
  'the window closed': async (launcher) => {
    await launcher.driver.close();
    await hidden(launcher);
  },
  SIGTERM: async (launcher, pid) => {
    process.kill(pid, 'SIGTERM');
    await hidden(launcher);
  },
};

// The one process started from the install folder: the launcher itself, not the shell that records its end.
export function launcherPid(folder) {
  const [only] = programsOf(folder);
  assert.ok(only, 'the launcher runs');
  return only.pid;
}
