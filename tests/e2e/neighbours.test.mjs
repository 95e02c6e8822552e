// The Neighbours tab against a simulated device heard for real: the device lives in a network namespace of
// its own behind a veth pair, and the launcher's scan at start and its Refresh reach it by broadcast and by
// link-local multicast; then a hostile host that floods every scan. The pairs and the devices exist only while
// this file runs.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { devsimBinary } from './lib/devsim.mjs';
import { programsOf, startLauncher } from './lib/launcher.mjs';

function sh(...args) {
  execFileSync(args[0], args.slice(1), { stdio: ['ignore', 'ignore', 'inherit'] });
}

// A namespace held open by a sleeping child, joined to this one by a veth pair (`here` on this side, `there`
// inside; `net` the first three numbers of their IPv4 addresses, .1 here and .2 there), with a device inside
// started with the discovery switches given.
async function startHost({ here, there, net, discovery }) {
  const holder = spawn('unshare', ['-n', 'sleep', 'infinity'], { stdio: 'ignore' });
  try {
    // The child is in a namespace of its own once its namespace link differs from ours.
    const ours = fs.readlinkSync('/proc/self/ns/net');
    for (let i = 0; ; i++) {
      let theirs = ours;
      try { theirs = fs.readlinkSync(`/proc/${holder.pid}/ns/net`); } catch { /* not there yet */ }
      if (theirs !== ours && theirs.startsWith('net:')) break;
      if (i > 250) throw new Error('the device host has no namespace of its own');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return await startDeviceIn(holder, { here, there, net, discovery });
  } catch (error) {
    holder.kill('SIGKILL');
    try { sh('ip', 'link', 'del', here); } catch { /* never made */ }
    throw error;
  }
}

async function startDeviceIn(holder, { here, there, net, discovery }) {
  const inside = (...args) => sh('nsenter', '-t', String(holder.pid), '-n', ...args);
  inside('sh', '-c', 'echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad');
  inside('ip', 'link', 'set', 'lo', 'up');
  sh('ip', 'link', 'add', here, 'type', 'veth', 'peer', 'name', there);
  sh('sh', '-c', `echo 0 > /proc/sys/net/ipv6/conf/${here}/accept_dad`);
  sh('ip', 'link', 'set', there, 'netns', String(holder.pid));
  sh('ip', 'addr', 'add', `${net}.1/24`, 'dev', here);
  sh('ip', 'link', 'set', here, 'up');
  inside('ip', 'addr', 'add', `${net}.2/24`, 'dev', there);
  inside('ip', 'link', 'set', there, 'up');

  const device = spawn('nsenter', ['-t', String(holder.pid), '-n', devsimBinary, '--fresh-keys', '--listen',
    `${net}.2:17845`, '--discovery', ...discovery], { stdio: ['pipe', 'pipe', 'inherit'] });
  device.stdin.on('error', () => {});
  const waiting = [];
  const facts = {};
  readline.createInterface({ input: device.stdout }).on('line', (line) => {
    const key = line.match(/^device key: (.+)$/);
    if (key) facts.deviceKey = key[1];
    if (line === 'ready' || line === 'ok' || line.startsWith('error:') || line.startsWith('{')) waiting.shift()?.(line);
  });
  const command = (text) => new Promise((resolve, reject) => {
    if (device.exitCode !== null) {
      reject(new Error('devsim has ended'));
      return;
    }
    waiting.push(resolve);
    if (text) device.stdin.write(`${text}\n`);
  });
  device.once('exit', (code) => { for (const waiter of waiting.splice(0)) waiter(`ended with ${code}`); });
  const stop = () => {
    device.kill('SIGTERM');
    holder.kill('SIGKILL');
    try { sh('ip', 'link', 'del', here); } catch { /* gone with the namespace */ }
  };
  const first = await command();
  if (first !== 'ready') {
    stop();
    throw new Error(`devsim did not start: ${first}`);
  }
  return {
    facts,
    command,
    inside,
    stop,
  };
}

const rows = (launcher) => launcher.driver.executeScript(
  'return [...document.querySelectorAll("#n-table tbody tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent))');
const text = (launcher, id) => launcher.driver.executeScript(`return document.getElementById("${id}").textContent`);

describe('Neighbours tab against a device on the local network', () => {
  let host;
  let launcher;
  before(async () => {
    host = await startHost({
      here: 'nbtab0',
      there: 'nbtab0d',
      net: '169.254.9',
      discovery: ['--hostname', '<b>sim</b>', '--serial', 'KVTAB01', '--mac', '02:4B:56:0A:0B:0C', '--firmware', '7.9.1',
        '--model', 'KV-2400', '--iface', 'br-lan', '--uptime', '90061'],
    });
    launcher = await startLauncher();
  });
  after(async () => {
    await launcher?.stop();
    host?.stop();
  });

  test('the scan at start shows the device, its words only as text', async () => {
    await launcher.driver.wait(async () => (await rows(launcher)).length === 1 && (await rows(launcher))[0].length > 1, 60000);
    const [cells] = await rows(launcher);
    assert.equal(cells[0], '02:4B:56:0A:0B:0C');
    assert.equal(cells[1], '169.254.9.2');
    assert.match(cells[2], /^fe80::/);
    assert.deepEqual(cells.slice(3, 8), ['<b>sim</b>', '7.9.1', 'KV-2400', '1d 1h', 'KVTAB01']);
    assert.deepEqual(cells.slice(9), ['br-lan', '169.254.9.1']);
    assert.equal(await launcher.driver.executeScript('return document.querySelectorAll("#n-table tbody b").length'), 0);
    assert.equal(await text(launcher, 'count-neighbours'), '1');
    assert.match(await text(launcher, 'flash'), /^1 device answered, asked from 169\.254\.9\.1 \(nbtab0\)\./);
    await launcher.screenshot('neighbours-heard');
  });

  test('Refresh asks again and shows what the device says now', async () => {
    assert.equal(await host.command('say hostname renamed'), 'ok');
    await launcher.driver.findElement({ id: 'n-refresh' }).click();
    await launcher.driver.wait(async () => (await rows(launcher))[0]?.[3] === 'renamed', 60000);
    const answer = await launcher.invoke('neighbors', {});
    assert.equal(answer.ok, true);
    assert.equal(answer.value.units.length, 1);
    const unit = answer.value.units[0];
    assert.equal(unit.pubkey, host.facts.deviceKey);
    assert.equal(unit.binding, 'first');
    assert.equal(unit.key_state, 'first');
    assert.match(unit.dial, /^https:\/\/\[fe80::[0-9a-f:]+%\d+\]:17845$/);
    assert.deepEqual(answer.value.locals, [['nbtab0', '169.254.9.1']]);
  });
});

// A figure of /proc/PID/status in bytes: "VmRSS" (resident now) or "VmHWM" (the most resident so far).
function memoryOf(pid, field) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// A link crowded with honest devices, each answering from addresses of its own over IPv4 and IPv6 within
// 50 ms: the tab lists every device a scan heard and the sentence counts them, and a scan hears every one.
describe('Neighbours on a link crowded with honest devices', () => {
  const crowd = 300;
  // A scan listens 1.5 s; on a machine busy with other work its thread may not read every reply in that window
  // (the scan's own tests show every device heard with a wider one). So Refresh is pressed again, up to this many
  // times, until one scan has heard the whole crowd. Scans one after another each listen 1.5 s, so at most four
  // leave in any 5 s and the launcher's limit on its IPv6 sends never holds one back.
  const tries = 6;
  let host;
  let launcher;
  before(async () => {
    host = await startHost({ here: 'nbcrowd0', there: 'nbcrowd0d', net: '169.254.11',
      discovery: ['--serial', 'KVCROWD', '--crowd', String(crowd), '--crowd-spread', '50'] });
    const batch = [];
    for (let n = 0; n < crowd; n++) {
      batch.push(`addr add 169.254.${60 + Math.floor(n / 250)}.${(n % 250) + 2}/16 dev nbcrowd0d`);
      batch.push(`addr add fe80::c:${n + 1}/64 dev nbcrowd0d nodad`);
    }
    const file = `${fs.mkdtempSync('/tmp/nbcrowd-')}/addresses`;
    fs.writeFileSync(file, `${batch.join('\n')}\n`);
    host.inside('ip', '-batch', file);
    launcher = await startLauncher();
  });
  after(async () => {
    await launcher?.stop();
    host?.stop();
  });

  // What the tab says once a scan has ended: its count and the sentence's number, which must be the same.
  const shown = async () => {
    const count = await text(launcher, 'count-neighbours');
    const sentence = await text(launcher, 'flash');
    const said = sentence.match(/^(\d+) devices? answered, asked from 169\.254\.11\.1 \(nbcrowd0\)\./);
    assert.ok(said, `the sentence says what a scan heard: ${JSON.stringify(sentence)}`);
    assert.equal(count, said[1], 'the count and the sentence name the same number');
    return Number(count);
  };
  const refreshDone = 'return !document.getElementById("n-refresh").disabled && window.__heard !== undefined';

  test('every device a scan heard is listed and counted, and a scan hears every one', async (t) => {
    // The scan at start: the tab counts the devices it heard (it draws only the rows in view).
    await launcher.driver.wait(async () => launcher.driver.executeScript(
      'return asking > 0 && !document.getElementById("n-refresh").disabled'), 30000);
    assert.ok((await shown()) > 0, 'the scan at start heard the crowd');
    // Refresh, each scan's answer taken as the page got it: the tab shows that scan's devices, all of them.
    await launcher.driver.executeScript(`document.addEventListener("command-done", ({ detail }) => {
      if (detail.name === "neighbors") window.__heard = detail.answer; });`);
    let heard;
    for (let attempt = 1; attempt <= tries; attempt++) {
      await launcher.driver.executeScript('window.__heard = undefined');
      await launcher.driver.findElement({ id: 'n-refresh' }).click();
      await launcher.driver.wait(async () => launcher.driver.executeScript(refreshDone), 30000);
      heard = await launcher.driver.executeScript(`return { held: window.__heard.held, units: window.__heard.units
        .map((unit) => [unit.serial, !!unit.heard_on && unit.zone !== null]) }`);
      assert.deepEqual(heard.held, [], 'no IPv6 send held back');
      assert.equal(await shown(), heard.units.length, 'the tab counts the devices of the scan it shows');
      if (heard.units.length === crowd && heard.units.every(([, both]) => both)) break;
      t.diagnostic(`Refresh ${attempt}: ${heard.units.length} devices heard`);
    }
    // One scan heard every device, each both ways, and the tab listed and counted them all.
    const serials = new Set(heard.units.filter(([, both]) => both).map(([serial]) => serial));
    for (let n = 0; n < crowd; n++) assert.ok(serials.has(`KVCROWD-${n}`), `KVCROWD-${n} is listed, heard both ways`);
    assert.equal(heard.units.length, crowd);
    assert.equal(await text(launcher, 'count-neighbours'), String(crowd));
  });
});

// Hosts that flood every scan, each request answered for longer than a scan listens, over both families, by
// full datagrams each naming a device never heard before, every other one with texts of control characters as
// long as the launcher keeps them: on one local address, on four addresses of one adapter, and on four adapters.
const floods = [
  { name: 'one address', links: 1, addresses: 1 },
  { name: 'four addresses', links: 1, addresses: 4 },
  { name: 'four adapters', links: 4, addresses: 1 },
];
// Each request is flooded for far longer than a scan listens (1.5 s): a launcher that waited for the flood to stop
// answers after all of it, while one that stops at the scan's window answers within a few seconds even on a
// loaded machine, far inside half the flood. A wide margin, not a set clock.
const longFlood = 40000;
for (const [index, flood] of floods.entries()) {
  describe(`Neighbours against hosts that flood every scan: ${flood.name}`, () => {
    const hosts = [];
    let launcher;
    before(async () => {
      for (let link = 0; link < flood.links; link++) {
        const net = `169.254.${20 + index * 4 + link}`;
        const here = `nbfl${index}${link}`;
        hosts.push(await startHost({ here, there: `${here}d`, net, discovery: ['--flood', String(longFlood)] }));
        for (let extra = 1; extra < flood.addresses; extra++) sh('ip', 'addr', 'add', `${net}.${10 + extra}/24`, 'dev', here);
      }
      launcher = await startLauncher();
    });
    after(async () => {
      // The floods end first: they outlast the test, and the launcher closes and its folder goes without them.
      for (const host of hosts) host.stop();
      await launcher?.stop();
    });

    test('the Neighbours command answers soon after the scan\'s deadline, and the launcher stays small', async () => {
      // The scan at start met the flood too; what the launcher holds from it is its own business.
      await launcher.driver.wait(async () => (await text(launcher, 'count-neighbours')) !== '', 60000);
      const [{ pid }] = programsOf(launcher.folder);
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); // the peak starts again from what is resident now
      const before = memoryOf(pid, 'VmRSS');
      // Only a summary of the answer comes back to the test, so that the time is the launcher's and the page's.
      const answer = await launcher.driver.executeAsyncScript(`const done = arguments[0];
        const started = performance.now();
        window.pellora.invoke('neighbors', {}).then((value) => done({
          took: performance.now() - started,
          bytes: JSON.stringify(value).length,
          units: value.units.length,
          locals: value.locals.length,
          flooded: value.units.filter((unit) => unit.serial.startsWith('FLOOD')).length,
        }), (error) => done({ error: String(error) }));`);
      const grown = memoryOf(pid, 'VmHWM') - before;

      assert.equal(answer.error, undefined);
      assert.equal(answer.locals, flood.links * flood.addresses);
      for (const host of hosts) assert.ok(JSON.parse(await host.command('discovery-stats')).flooded > 1000, 'the flood came');
      assert.ok(answer.took < longFlood / 2, `answered after ${Math.round(answer.took)} ms`);
      assert.ok(grown < 64 * 1024 * 1024, `the launcher grew by ${Math.round(grown / 1048576)} MiB`);
      // A flooding host adds its share of devices (at most 256, as many fresh routers at one factory address may
      // be) from its IPv4 address, heard from each local address of its link, and from its link-local one.
      const share = 256 * (flood.addresses + 1) * flood.links;
      assert.ok(answer.flooded > 0 && answer.flooded <= share, `${answer.flooded} units of the flood`);
      assert.ok(answer.bytes < 4 * 1024 * 1024, `the answer to the page has ${answer.bytes} bytes`);
    });
  });
}
