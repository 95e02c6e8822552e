// A link of the test's own to a simulated device: a network namespace for the device, held open by a child of
// the test, joined to the test's namespace by an adapter pair; and a device key whose public half the test
// knows without asking the device.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

// A device key made from a seed of the test's, so that its public half is known without asking the device.
export function deviceKey() {
  const seed = crypto.randomBytes(32);
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const key = crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
  const spki = crypto.createPublicKey(key).export({ format: 'der', type: 'spki' });
  return { seed: seed.toString('base64'), pubkey: spki.subarray(spki.length - 32).toString('base64') };
}

// A network namespace held open by a child of the test; the far end of the pair goes there.
export async function holdNamespace() {
  const holder = spawn('unshare', ['-n', 'sleep', 'infinity'], { stdio: 'ignore' });
  const own = fs.readlinkSync('/proc/self/ns/net');
  for (let i = 0; i < 100; i++) {
    try {
      if (fs.readlinkSync(`/proc/${holder.pid}/ns/net`) !== own) return holder;
    } catch {
      // not started yet
    }
    await sleep(20);
  }
  throw new Error('the device namespace did not come up');
}

// An adapter pair from this namespace to the device's: fe80::1 here and fe80::2 there, and with an IPv4 prefix
// (a /24 such as "169.254.3") its .1 here and its .2 there. Gives the index of the near end.
export function pairWith(holder, near, far, v4) {
  const inDevice = (...args) => execFileSync('nsenter', ['-t', String(holder.pid), '-n', ...args]);
  ip('link', 'add', near, 'type', 'veth', 'peer', 'name', far);
  ip('link', 'set', far, 'netns', String(holder.pid));
  ip('link', 'set', 'dev', near, 'addrgenmode', 'none');
  ip('address', 'add', 'fe80::1/64', 'dev', near, 'nodad');
  if (v4) ip('address', 'add', `${v4}.1/24`, 'dev', near);
  ip('link', 'set', 'dev', near, 'up');
  inDevice('ip', 'link', 'set', 'lo', 'up');
  inDevice('ip', 'link', 'set', 'dev', far, 'addrgenmode', 'none');
  inDevice('ip', 'address', 'add', 'fe80::2/64', 'dev', far, 'nodad');
  if (v4) inDevice('ip', 'address', 'add', `${v4}.2/24`, 'dev', far);
  inDevice('ip', 'link', 'set', 'dev', far, 'up');
  return Number(ip('-o', 'link', 'show', 'dev', near).split(':')[0]);
}

export function unpair(near) {
  try {
    ip('link', 'del', near);
  } catch {
    // gone with the device's namespace
  }
}
