// The top-level X windows of a launcher's display, as a person would see them. With no window manager every
// top-level window is a child of the root window. They are listed with xwininfo, not xdotool's search: when
// another window goes while xdotool looks (a web process ending, a menu closing), it reports nothing found for
// windows that are there, and a test would take a shown window for a hidden or missing one.
import { execFileSync } from 'node:child_process';

function ask(display, ...args) {
  return execFileSync('xwininfo', args, { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
}

// The root's children: { id (decimal, as xdotool takes it), name (null when it has none) }.
function topWindows(display) {
  return ask(display, '-root', '-children').split('\n').flatMap((line) => {
    const found = /^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \(/.exec(line);
    return found ? [{ id: String(Number(found[1])), name: found[2] ?? null }] : [];
  });
}

// Whether the window is shown; null once it has gone.
function shown(display, id) {
  try {
    return /Map State: IsViewable/.test(ask(display, '-id', id));
  } catch {
    return null;
  }
}

// The windows with exactly this title, in the order they were made, each with whether it is shown. A window
// that goes while they are looked at is left out.
export function windowsTitled(display, title) {
  return topWindows(display)
    .filter((w) => w.name === title)
    .sort((a, b) => Number(a.id) - Number(b.id))
    .map((w) => ({ id: w.id, mapped: shown(display, w.id) }))
    .filter((w) => w.mapped !== null);
}

// How many top-level windows are shown, popup menus included.
export function shownWindowCount(display) {
  return topWindows(display).filter((w) => shown(display, w.id)).length;
}
