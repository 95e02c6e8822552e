// Setups several browser test files share.
import path from 'node:path';
import { after, before } from 'node:test';
import { pinAddress, startDevice } from './devsim.mjs';
import { makeInstall, startLauncher } from './launcher.mjs';
import { startKeyring } from './keyring.mjs';
import { Launchers, writeJson } from './person.mjs';

// The simulated device on 127.0.0.1 and a launcher (started with these options) whose data folder already
// trusts the device's key for its address, so that open_router goes straight to signing in. Gives both.
export async function startPinnedLauncher(options = {}) {
  const device = await startDevice();
  try {
    const folder = makeInstall();
    pinAddress(path.join(folder, 'data'), device);
    const launcher = await startLauncher({ ...options, folder });
    return { device, launcher };
  } catch (error) {
    await device.stop();
    throw error;
  }
}

// A data folder whose address book holds the entries and whose pin store already trusts each device's key at
// its host (port 443), for the address and for every entry at that address: Connect goes straight to signing in.
//   devices: [{ host, device }]
export function trustingInstall(entries, devices) {
  const folder = makeInstall();
  const data = path.join(folder, 'data');
  const pins = { v: 2, entries: {}, addresses: {} };
  for (const { host, device } of devices) {
    const pin = { spki: device.spki, cert: device.cert, since: 1700000000 };
    pins.addresses[`${host}:443`] = [pin];
    for (const entry of entries) if (entry.address === host) pins.entries[entry.id] = { 443: pin };
  }
  writeJson(data, 'addressbook.json', { entries, workspaces: [] });
  writeJson(data, 'pins-by-device.json', pins);
  return folder;
}

// For the describe block that calls it: a throwaway keyring that the launchers keep their passwords in, the
// simulated device answering at host:443 with that password, and launchers started one after another on
// data folders the tests prepare. Everything starts before the block's tests and ends after them.
//   lab.device, lab.launchers, lab.start(folder, lang), lab.install(entries): a data folder trusting the device
export function connectLab(host, password) {
  const lab = { device: null, keyring: null, launchers: new Launchers() };
  lab.start = (folder, lang) => lab.launchers.start(folder, lang);
  lab.install = (entries = []) => trustingInstall(entries, [{ host, device: lab.device }]);
  before(async () => {
    lab.keyring = await startKeyring();
    lab.keyring.use();
    lab.device = await startDevice(['--listen', `${host}:443`, '--password', password]);
  });
  after(async () => {
    await lab.launchers.stop();
    await lab.device?.stop();
    await lab.keyring?.stop();
  });
  return lab;
}
