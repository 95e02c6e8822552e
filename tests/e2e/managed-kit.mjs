// What the browser tests of the Managed tab share: a data folder planted with an address book, the page's
// script run in the launcher, waits on what the page shows, dialog buttons pressed by their words, and the
// session processes a workspace opening starts, seen from /proc.
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const js = (launcher, script, ...args) => launcher.driver.executeScript(script, ...args);

export function entry(id, name, address, group = '', user = 'admin', store = 'none') {
  return { id, name, address, user, store, group };
}

// Writes addressbook.json into the install folder's data folder, before the launcher starts.
export function plantBook(folder, entries, workspaces = []) {
  fs.mkdirSync(path.join(folder, 'data'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'data', 'addressbook.json'), JSON.stringify({ entries, workspaces }, null, 2));
}

export function readBook(launcher) {
  return JSON.parse(fs.readFileSync(path.join(launcher.data, 'addressbook.json'), 'utf8'));
}

// A wait ends as soon as what it waits for holds; its bound is for a machine busy with other work, where the
// program's answer to a click can take seconds.
export async function waitFor(launcher, script, ms = 30000) {
  await launcher.driver.wait(async () => js(launcher, script), ms);
}

// The launcher asks its neighbours at start and says their answer on the status line when it comes. A test that
// reads the status line first waits for that answer, or the scan's sentence could replace the one it waits for.
export async function startScanSaid(launcher, ms = 30000) {
  await waitFor(launcher, 'return asking > 0 && !document.getElementById("n-refresh").disabled', ms);
}

export async function statusIs(launcher, text) {
  await launcher.driver.wait(async () => (await js(launcher, 'return document.getElementById("flash").textContent')) === text, 30000)
    .catch(async (error) => {
      const shown = await js(launcher, 'return document.getElementById("flash").textContent');
      throw new Error(`status line says ${JSON.stringify(shown)}, not ${JSON.stringify(text)} (${error.message})`);
    });
}

export async function dialogOpens(launcher) {
  await waitFor(launcher, 'return !document.getElementById("scrim").hidden');
}

// Clicks the dialog's button with these words, `times` times within one turn of the page's event loop (a
// double click when 2).
export async function pressDialogButton(launcher, label, times = 1) {
  await js(launcher, `const button = [...document.querySelectorAll("#dialog .actions button")]
    .find((b) => b.textContent === arguments[0]);
    for (let i = 0; i < arguments[1]; i++) button.click();`, label, times);
}

// The session processes started from this install: their pid, their words and what their standard input is.
export function sessionsOf(launcher) {
  const exe = path.join(launcher.folder, 'pellora');
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) !== exe) continue;
      const argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').slice(0, -1);
      if (!argv.includes('--new-session')) continue;
      found.push({ pid: Number(name), argv: argv.slice(1), stdin: fs.readlinkSync(`/proc/${name}/fd/0`) });
    } catch {
      // gone meanwhile
    }
  }
  return found.sort((a, b) => a.pid - b.pid);
}

export async function waitForSessions(launcher, count, ms = 60000) {
  const until = Date.now() + ms;
  let found = sessionsOf(launcher);
  while (found.length < count && Date.now() < until) {
    await sleep(50);
    found = sessionsOf(launcher);
  }
  return found;
}

// Ends the sessions this test made the launcher start, and waits until the launcher has collected each
// one: a process that stays behind as a zombie keeps its /proc entry, so the wait would end in failure.
export async function endSessions(sessions, ms = 60000) {
  for (const { pid } of sessions) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  const until = Date.now() + ms;
  const left = () => sessions.filter(({ pid }) => fs.existsSync(`/proc/${pid}`));
  while (left().length && Date.now() < until) await sleep(50);
  return left().map(({ pid }) => {
    try {
      return `${pid}: ${fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0]}`;
    } catch {
      return `${pid}`;
    }
  });
}
