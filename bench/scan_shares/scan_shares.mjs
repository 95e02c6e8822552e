// See run: `neighbors` through the launcher while a host floods every share of link A, for each way the PC
// reaches link A, with 300 honest devices on link B; and with no flood on a PC with many more adapters.
// LOAD=n runs n busy loops beside it all; CHURN=1 a process that keeps adding and removing adapters.
//
// A case is `<adapters>x<addresses>` for link A, then any of: `full` (full 1500-byte replies, else tiny ones),
// `signed` (tiny replies that each forge a device: a well-formed device key and a pin signed for another serial),
// `@<n>` (the flooding host answers from n addresses of each family, one reply from each, instead of 4,096 from
// 1,024), `shared` (link A on link B's network number), `+<n>` (n more adapters reaching nothing, each with an
// IPv4 network and a link-local address), `+<n>ll` (the same with only a link-local address), `quiet` (no flood).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { devsimBinary } from '../../tests/e2e/lib/devsim.mjs';
import { descendantsOf, programsOf, startLauncher } from '../../tests/e2e/lib/launcher.mjs';

const CASES = process.argv.slice(2).length ? process.argv.slice(2)
  : ['1x1', '2x1', '1x4', '10x4', '10x4full', '1x1shared', '1x1@4096', '1x1signed@4096', '1x1@8192',
    '1x1signed@8192', '1x1quiet+70', '1x1quiet+230ll', '1x1quiet+300'];
const HONEST = 300;
const SENDERS = 1024;  // the flooding host's addresses of each family
const BURST = 4096;    // tiny replies to each request, each naming a new device, from its addresses in turn
// Calls of `neighbors` per case; the ten-adapter floods take ten, to show the launcher's memory flat across them.
const callsOf = (name) => Number(process.env.CALLS ?? (name.startsWith('10x4') ? 10 : 3));

const sh = (...args) => execFileSync(args[0], args.slice(1), { stdio: ['ignore', 'ignore', 'inherit'] });
const batchFile = (lines) => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'scan-shares-')), 'batch');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  return file;
};

// A namespace held open by a sleeping child.
async function holder() {
  const child = spawn('unshare', ['-n', 'sleep', 'infinity'], { stdio: 'ignore' });
  const ours = fs.readlinkSync('/proc/self/ns/net');
  for (let i = 0; ; i++) {
    let theirs = ours;
    try { theirs = fs.readlinkSync(`/proc/${child.pid}/ns/net`); } catch { /* not yet */ }
    if (theirs !== ours && theirs.startsWith('net:')) break;
    if (i > 250) throw new Error('no namespace of its own');
    await sleep(20);
  }
  const inside = (...args) => sh('nsenter', '-t', String(child.pid), '-n', ...args);
  inside('sh', '-c', 'echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad');
  inside('ip', 'link', 'set', 'lo', 'up');
  return { child, inside };
}

// devsim with discovery in the holder's namespace; resolves once it is ready.
function device(host, args) {
  const process_ = spawn('nsenter', ['-t', String(host.child.pid), '-n', devsimBinary, '--fresh-keys', ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  process_.stdin.on('error', () => {});
  const waiting = [];
  // Its discovery counts, asked on its standard input.
  process_.stats = () => new Promise((resolve) => {
    waiting.push(resolve);
    process_.stdin.write('discovery-stats\n');
  });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: process_.stdout }).on('line', (line) => {
      if (line === 'ready') resolve(process_);
      if (line.startsWith('error:')) reject(new Error(line));
      if (line.startsWith('{')) waiting.shift()?.(JSON.parse(line));
    });
    process_.once('exit', (code) => reject(new Error(`devsim ended with ${code}`)));
  });
}

// Link B: 300 honest devices answering over IPv4 from addresses of their own within 50 ms.
async function honestLink() {
  const host = await holder();
  sh('ip', 'link', 'add', 'sb', 'type', 'veth', 'peer', 'name', 'sbd');
  sh('sh', '-c', 'echo 1 > /proc/sys/net/ipv6/conf/sb/disable_ipv6');
  sh('ip', 'link', 'set', 'sbd', 'netns', String(host.child.pid));
  sh('ip', 'addr', 'add', '169.254.50.1/16', 'dev', 'sb');
  sh('ip', 'link', 'set', 'sb', 'up');
  const lines = ['addr add 169.254.50.2/16 dev sbd'];
  for (let n = 0; n < HONEST; n++) lines.push(`addr add 169.254.${60 + Math.floor(n / 250)}.${(n % 250) + 2}/16 dev sbd`);
  host.inside('ip', '-batch', batchFile(lines));
  host.inside('ip', 'link', 'set', 'sbd', 'up');
  const devsim = await device(host, ['--listen', '169.254.50.2:17845', '--discovery', '--only-ipv4', '--serial',
    'KVCROWD', '--crowd', String(HONEST), '--crowd-spread', '50']);
  return { devsim, stop: () => { devsim.kill('SIGTERM'); host.child.kill('SIGKILL'); try { sh('ip', 'link', 'del', 'sb'); } catch { /* gone */ } } };
}

const parse = (name) => {
  const [, adapters, addresses, rest] = name.match(/^(\d+)x(\d+)(.*)$/);
  const extra = rest.match(/\+(\d+)(ll)?/);
  const senders = rest.match(/@(\d+)/);
  return {
    adapters: Number(adapters), addresses: Number(addresses), full: rest.includes('full'),
    signed: rest.includes('signed'), senders: senders ? Number(senders[1]) : SENDERS, oneEach: Boolean(senders),
    shared: rest.includes('shared'), quiet: rest.includes('quiet'),
    extra: extra ? Number(extra[1]) : 0, linkLocalOnly: Boolean(extra?.[2]),
  };
};

// Link A: a bridge in the flooding host's namespace joins `adapters` adapters of this side, each with
// `addresses` IPv4 addresses of 10.61.0.0/16, or of link B's network when it is shared.
async function floodedLink({ adapters, addresses, full, signed, senders, oneEach, shared, quiet }) {
  const net = shared ? '169.254' : '10.61';
  const host = await holder();
  host.inside('ip', 'link', 'add', 'br0', 'type', 'bridge', 'mcast_snooping', '0');
  let local = 1;
  for (let k = 0; k < adapters; k++) {
    sh('ip', 'link', 'add', `fa${k}`, 'type', 'veth', 'peer', 'name', `fa${k}d`);
    sh('sh', '-c', `echo 0 > /proc/sys/net/ipv6/conf/fa${k}/accept_dad`);
    sh('ip', 'link', 'set', `fa${k}d`, 'netns', String(host.child.pid));
    for (let i = 0; i < addresses; i++) sh('ip', 'addr', 'add', `${net}.0.${local++}/16`, 'dev', `fa${k}`);
    sh('ip', 'link', 'set', `fa${k}`, 'up');
    host.inside('ip', 'link', 'set', `fa${k}d`, 'master', 'br0', 'up');
  }
  const lines = [`addr add ${net}.9.1/16 dev br0`];
  for (let n = 0; n < (quiet ? 0 : senders); n++) {
    lines.push(`addr add ${net}.${1 + Math.floor(n / 250)}.${(n % 250) + 2}/16 dev br0`);
    lines.push(`addr add fe80::f:${(n + 1).toString(16)}/64 dev br0 nodad`);
  }
  host.inside('ip', '-batch', batchFile(lines));
  host.inside('ip', 'link', 'set', 'br0', 'up');
  // Forged devices each signed apart for every request of a scan's two families.
  const burst = oneEach ? senders : BURST;
  const flood = quiet ? [] : ['--burst', String(burst), '--burst-from-every-address', ...(full ? ['--burst-full'] : []),
    ...(signed ? ['--burst-signed', String(2 * burst)] : [])];
  const devsim = await device(host, ['--listen', `${net}.9.1:17845`, '--discovery', ...flood]);
  // The adapters' link-local addresses in use before the launcher lists them.
  for (let i = 0; i < 100; i++) {
    const table = fs.readFileSync('/proc/net/if_inet6', 'utf8');
    const ready = Array.from({ length: adapters }, (_, k) => table.split('\n').some((l) => l.endsWith(` fa${k}`) && l.startsWith('fe80') && (parseInt(l.split(/\s+/)[4], 16) & 0x40) === 0));
    if (ready.every(Boolean)) break;
    await sleep(50);
  }
  return {
    stop: () => {
      devsim.kill('SIGTERM');
      host.child.kill('SIGKILL');
      try { sh("ip", "link", "del", "fa0"); } catch { /* the others went with the host */ }
    },
  };
}

// Adapters that reach nothing (an even number of them), as a container host has.
function extraAdapters({ extra, linkLocalOnly }) {
  if (extra === 0) return () => {};
  const lines = [];
  // In pairs that reach each other only, as a container host's veth adapters do.
  for (let n = 0; n < extra; n += 2) lines.push(`link add x${n} type veth peer name x${n + 1}`);
  for (let n = 0; n < extra; n++) {
    if (!linkLocalOnly) lines.push(`addr add 10.${100 + Math.floor(n / 250)}.${n % 250}.1/24 dev x${n}`);
    lines.push(`link set x${n} up`);
  }
  sh('ip', '-batch', batchFile(lines));
  return () => sh('ip', '-batch', batchFile(Array.from({ length: extra / 2 }, (_, n) => `link del x${2 * n}`)));
}

const status = (pid, field) => {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
};
// The minor page faults a process has taken: each is a page of memory the process touched for the first time, or
// again after it was given back. An answer of megabytes passes through several such buffers in the launcher and in
// its web process, and what a page fault costs differs from machine to machine (a virtual machine's can cost ten
// times a PC's), so the count is given beside the time.
const faults = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
  } catch {
    return 0;
  }
};
// The launcher's web processes (a process's name is cut to 15 characters).
const webProcessesOf = (pid) => descendantsOf(pid).filter((p) => p.name === 'WebKitWebProces').map((p) => p.pid);
// What a first touch of a page costs this machine: the mean over 64 MiB of fresh memory, once.
const faultCost = (() => {
  const started = process.hrtime.bigint();
  Buffer.alloc(64 << 20, 1);
  return Number(process.hrtime.bigint() - started) / 1000 / ((64 << 20) / 4096);
})();
console.log(`this machine: ${faultCost.toFixed(1)} µs for each page of fresh memory`);
// This namespace's IP and UDP counters that tell of requests or replies lost on the way.
const counters = () => {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n');
  const pick = (prefix, names) => {
    const [head, values] = lines.filter((l) => l.startsWith(`${prefix}:`)).map((l) => l.split(/\s+/).slice(1));
    return names.map((n) => `${n} ${values[head.indexOf(n)]}`).join(', ');
  };
  // Late replies let go by a closed port cost an ICMP message each, and each of those a neighbour entry for its
  // sender: the machine's table, full, drops every broadcast.
  const neighbours = execFileSync('ip', ['-4', 'neigh', 'show'], { encoding: 'utf8' }).split('\n').filter(Boolean).length;
  return `${pick('Ip', ['OutDiscards', 'OutNoRoutes'])}, ${pick('Udp', ['OutDatagrams', 'NoPorts', 'RcvbufErrors', 'SndbufErrors', 'InErrors'])}, ` +
    `${pick('Icmp', ['OutDestUnreachs'])}, IPv4 neighbour entries ${neighbours}; ${table('arp_cache', 'IPv4')}; ${table('ndisc_cache', 'IPv6')}`;
};
// The machine's neighbour table of a family (one for every namespace): its entries now, and how often so far an
// entry was refused because it was full (summed over the processors). Only the first namespace lists it.
const table = (file, family) => {
  const [head, ...rows] = fs.readFileSync(`/proc/1/net/stat/${file}`, 'utf8').trim().split('\n').map((l) => l.trim().split(/\s+/));
  const column = (name) => rows.map((r) => parseInt(r[head.indexOf(name)], 16));
  const sum = (name) => column(name).reduce((a, b) => a + b, 0);
  return `${family} table: ${column('entries')[0]} entries, ${sum('table_fulls')} refused as full, ${sum('forced_gc_runs')} forced collections`;
};
const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

sh('ip', 'link', 'set', 'lo', 'up');
// LOAD=n: n busy loops beside the whole run, for the rows of a loaded PC (the goal there: every answer within 6 s).
const busy = Array.from({ length: Number(process.env.LOAD ?? 0) }, () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
if (busy.length) console.log(`${busy.length} busy loops beside the run`);
// CHURN=1: veth pairs ch<n> added, one end of every other one numbered, and each removed a few rounds later, as a
// container host's come and go.
const churn = process.env.CHURN ? spawn('sh', ['-c', 'n=0; while :; do ' +
  'ip link add ch$n type veth peer name chp$n && ip link set ch$n up && ip link set chp$n up && ' +
  'if [ $((n % 2)) -eq 0 ]; then ip addr add 10.222.$((n % 250)).1/24 dev ch$n; fi; ' +
  'ip link del ch$(( (n + 996) % 1000 )) 2>/dev/null; n=$(( (n + 1) % 1000 )); sleep 0.02; done'], { stdio: 'ignore' }) : null;
if (churn) console.log('adapters coming and going beside the run');
// A run that fails before its end leaves none of them running.
process.on('exit', () => {
  for (const loop of busy) loop.kill('SIGKILL');
  churn?.kill('SIGKILL');
});
const stopChurn = () => {
  if (!churn) return;
  churn.kill('SIGKILL');
  const left = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).split('\n')
    .map((l) => l.match(/^\d+: (ch\d+)@/)?.[1]).filter(Boolean);
  for (const adapter of left) try { sh('ip', 'link', 'del', adapter); } catch { /* its peer's removal took it */ }
};
const honest = await honestLink();
const rows = [];
try {
  for (const name of CASES) {
    const shape = parse(name);
    const flooded = await floodedLink(shape);
    const removeExtra = extraAdapters(shape);
    let launcher;
    try {
      launcher = await startLauncher();
      const text = (id) => launcher.driver.executeScript(`return document.getElementById("${id}").textContent`);
      // The scan at start first; the IPv6 send limit lets four requests per adapter through in five seconds.
      await launcher.driver.wait(async () => (await text('count-neighbours')) !== '', 60000);
      const [{ pid }] = programsOf(launcher.folder);
      for (let call = 0; call < callsOf(name); call++) {
        await sleep(5500);
        const before = status(pid, 'VmRSS');
        // The rest of VmRSS is mostly the web engine's libraries mapped from their files, shared with every process
        // that uses them.
        const anonymous = status(pid, 'RssAnon');
        const web = webProcessesOf(pid);
        const faultsBefore = faults(pid), webFaultsBefore = web.reduce((sum, w) => sum + faults(w), 0);
        const answer = await launcher.driver.executeAsyncScript(`const [honest, done] = arguments;
          const started = performance.now();
          window.pellora.invoke('neighbors', {}).then((value) => {
            const took = performance.now() - started;
            const serials = new Set(value.units.filter((u) => u.serial.startsWith('KVCROWD-') && u.heard_on === '169.254.50.1').map((u) => u.serial));
            let listed = 0;
            for (let n = 0; n < honest; n++) if (serials.has('KVCROWD-' + n)) listed++;
            // What reading the answer's text costs the page, as the bridge does before handing it over.
            const text = JSON.stringify(value);
            const parsing = performance.now();
            JSON.parse(text);
            done({ took, parse: performance.now() - parsing, bytes: text.length, units: value.units.length, listed, held: value.held.length,
              v4: value.units.filter((u) => u.heard_on !== '').length, v6: value.units.filter((u) => u.zone !== null).length,
              locals: value.locals.length, locals6: value.locals6.length });
          }, (error) => done({ error: String(error) }));`, HONEST);
        if (answer.error) throw new Error(answer.error);
        const launcherFaults = faults(pid) - faultsBefore;
        const webFaults = web.reduce((sum, w) => sum + faults(w), 0) - webFaultsBefore;
        rows.push({ name, call, ...answer, rss: before, anonymous, hwm: status(pid, 'VmHWM'), launcherFaults, webFaults,
          asked: (await honest.devsim.stats()).requests });
        const r = rows.at(-1);
        console.log(`${name.padEnd(5)} call ${call + 1}: ${Math.round(r.took)} ms, shares ${r.locals}+${r.locals6}, ` +
          `${r.units} devices (${r.v4} heard over IPv4, ${r.v6} over IPv6, ${r.held} adapters held), answer ${(r.bytes / 1024).toFixed(0)} KiB (read by the page in ${Math.round(r.parse)} ms), honest ${r.listed}/${HONEST}, ` +
          `page faults: launcher ${r.launcherFaults}, its web process ${r.webFaults} (${Math.round((r.launcherFaults + r.webFaults) * faultCost / 1000)} ms at this machine's cost), ` +
          `launcher VmRSS before ${mib(r.rss)} (anonymous ${mib(r.anonymous)}), VmHWM ${mib(r.hwm)} (link B's devices asked ${r.asked} times so far; ${counters()})`);
      }
      const mine = rows.filter((r) => r.name === name);
      const level = mine[0].rss;
      console.log(`${name.padEnd(5)} over ${mine.length} calls: launcher VmRSS before each ${mine.map((r) => (r.rss / 1048576).toFixed(0)).join(', ')} MiB ` +
        `(anonymous ${mine.map((r) => (r.anonymous / 1048576).toFixed(0)).join(', ')} MiB) ` +
        `(goal: flat), VmHWM ${mib(mine.at(-1).hwm)}, ${mib(mine.at(-1).hwm - level)} above the level before the first call (goal: < 150 MB), ` +
        `answers ${mine.map((r) => Math.round(r.took)).join(', ')} ms, honest ${Math.min(...mine.map((r) => r.listed))}/${HONEST} at fewest`);
    } finally {
      await launcher?.stop();
      flooded.stop();
      removeExtra();
    }
  }
  // Forged devices against the same flood without pins: what checking their signatures adds to an answer.
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return (sorted[Math.floor((sorted.length - 1) / 2)] + sorted[Math.ceil((sorted.length - 1) / 2)]) / 2;
  };
  for (const name of CASES.filter((c) => c.includes('signed'))) {
    const plain = name.replace('signed', '');
    const took = (c) => rows.filter((r) => r.name === c).map((r) => r.took);
    if (!took(plain).length) continue;
    console.log(`${name} against ${plain}: median answer ${Math.round(median(took(name)))} ms against ` +
      `${Math.round(median(took(plain)))} ms (goal: within 400 ms), slowest ${Math.round(Math.max(...took(name)))} ms ` +
      '(goal: within the window and 1 s, 2500 ms)');
  }
} finally {
  honest.stop();
  for (const loop of busy) loop.kill('SIGKILL');
  stopChurn();
}
