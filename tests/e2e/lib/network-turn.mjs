// Browser tests that add a device on an adapter pair of their own take turns: every launcher of the run scans
// every adapter, so a test that counts the devices it hears would also hear another test's device. The turn is
// a folder made atomically for the run's network namespace; a turn left by a test process that died is taken
// over.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Waits for the turn and gives the function that hands it back.
export async function takeNetworkTurn(ms = 150000) {
  const namespace = fs.readlinkSync('/proc/self/ns/net').replace(/\D/g, '');
  const turn = path.join(os.tmpdir(), `pellora-e2e-network-${namespace}`);
  const owner = path.join(turn, 'pid');
  const until = Date.now() + ms;
  for (;;) {
    try {
      fs.mkdirSync(turn);
      fs.writeFileSync(owner, String(process.pid));
      return () => fs.rmSync(turn, { recursive: true, force: true });
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    let holder = 0;
    try {
      holder = Number(fs.readFileSync(owner, 'utf8'));
    } catch {
      // being made or handed back this moment
    }
    if (holder && !alive(holder)) fs.rmSync(turn, { recursive: true, force: true });
    if (Date.now() > until) throw new Error('another browser test kept its adapters too long');
    await sleep(200);
  }
}
