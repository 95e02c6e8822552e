// Setups several browser test files share.
import path from 'node:path';
import { after, before } from 'node:test';
import { pinAddress, startDevice } from './devsim.mjs';
import { makeInstall, startLauncher } from './launcher.mjs';
import { startKeyring } from './keyring.mjs';
import { Launchers } from './person.mjs';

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

// For the describe block that calls it: a throwaway keyring that the launchers keep their passwords in, the
// simulated device answering at host:443 with that password, and launchers started one after another on
// data folders the tests prepare. Everything starts before the block's tests and ends after them.
//   lab.device, lab.launchers, lab.start(folder, lang)
export function connectLab(host, password) {
  const lab = { device: null, keyring: null, launchers: new Launchers() };
  lab.start = (folder, lang) => lab.launchers.start(folder, lang);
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
