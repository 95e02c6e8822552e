// A throwaway credential store for one test file: a session bus of its own with a gnome-keyring whose login
// keyring is unlocked by a throwaway password, in fresh HOME and XDG folders. Launchers started after `use()`
// keep their passwords there ("Credential Manager" of the page) and nowhere else.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

function firstLine(child, what) {
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${what} ended with ${code}`)));
    lines.once('line', resolve);
  });
}

// Waits until the keyring answers for the Secret Service on the bus.
async function secretsServed(env, daemon) {
  const ask = ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'];
  for (let i = 0; i < 200; i++) {
    if (daemon.exitCode !== null) throw new Error(`gnome-keyring-daemon ended with ${daemon.exitCode}`);
    const { stdout } = await promisify(execFile)('dbus-send', ask, { env });
    if (/boolean true/.test(stdout)) return;
    await sleep(25);
  }
  throw new Error('gnome-keyring-daemon did not come on the bus');
}

// What unlocks the login keyring of every keyring started here.
export const KEYRING_PASSWORD = 'throwaway-keyring-password';

export async function startKeyring() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-e2e-keyring-'));
  const env = { ...process.env, NO_AT_BRIDGE: '1' };
  for (const [name, dir] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    fs.mkdirSync(path.join(work, dir), { mode: 0o700 });
    env[name] = path.join(work, dir);
  }
  // With a display a locked keyring would prompt there and every call would wait for the answer.
  delete env.DISPLAY;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    env, stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = (await firstLine(bus, 'dbus-daemon')).trim();
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env, stdio: ['pipe', 'pipe', 'ignore'],
  });
  daemon.stdin.on('error', () => {});
  daemon.stdin.end(KEYRING_PASSWORD);
  await secretsServed(env, daemon);
  const stopped = (child) => child.exitCode !== null || child.signalCode !== null;
  const onBus = (program, args) => promisify(execFile)(program, args, { env });
  return {
    address,
    // Launchers started from now on in this process talk to this keyring.
    use() {
      process.env.DBUS_SESSION_BUS_ADDRESS = address;
    },
    // The keyring's prompts (the system prompter the bus starts for it) open on this X display from now on.
    async promptOn(display) {
      await onBus('dbus-update-activation-environment', [`DISPLAY=${display}`]);
    },
    // Locks the login keyring, as the system does after a while: the next call that needs a secret waits for
    // the answer to the keyring's unlock prompt (KEYRING_PASSWORD unlocks it).
    async lock() {
      await onBus('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
        '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock',
        'array:objpath:/org/freedesktop/secrets/collection/login']);
    },
    async stop() {
      for (const child of [daemon, bus]) {
        if (stopped(child)) continue;
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}
