// The page reads a typed address as the native parser does: the page's hostPortOf (ui/address.js) against the
// native parse_address (through address_dump), for every combination of scheme prefixes, hosts in their many
// forms, ports and what may follow, white space around them included.
//
//   node check-address.mjs <source dir> <address_dump>
//
// Prints every input the two read differently and exits 1 when there is one.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [sourceDir, dump] = process.argv.slice(2);
const context = {};
vm.createContext(context);
vm.runInContext(`${fs.readFileSync(path.join(sourceDir, 'ui', 'address.js'), 'utf8')}\n;globalThis.__read = hostPortOf;`,
  context);
const pageReads = context.__read;

const prefixes = ['', 'https://', 'http://', 'HTTPS://', 'Http://', 'https://http://', 'http://https://',
  'https://https://', 'hTTps://HTTP://', ' ', '\t', '\u00a0', '\u0085', '\u2028', '\u3000', '\ufeff', '\u200b'];
const hosts = ['127.0.0.1', '010.1.1.1', '256.1.1.1', '1.2.3', '1.2.3.4.5', '0.0.0.0', 'LocalHost', 'localhost.',
  'Router.LAN..', '.lan', 'a..b', '-bad.lan', 'bad-.lan', 'a_b', 'xn--bcher-kva.example', 'b\u00fccher.example',
  'a'.repeat(63), 'a'.repeat(64), `${'a'.repeat(60)}.`.repeat(4) + 'ab', '::1', '0:0::1', '::', '0:0:0:0:0:0:0:0',
  '::ffff:7f00:1', '::FFFF:127.0.0.1', '::ffff:127.0.0.01', '::ffff:0:1', '::102:304', '::1.2.3.4',
  '2001:DB8::1.2.3.4', '1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7:8:9', '1:2:3:4:5:6:7::', '::2:3:4:5:6:7:8',
  '1::2::3', ':::', ':1::2', '1:::2', '12345::1', 'g::1', '1:0:0:1:0:0:0:1', '1:0:0:0:1:0:0:1', 'FD00:0:0::8',
  '0:0:1:0:0:0:0:0', 'fe80::1%3', 'FE80::1%eth0', 'aa:bb:cc:dd:ee:ff', 'AA-BB-CC-DD-EE-FF', 'aa-bb-cc-dd-ee-ff',
  'aa:bb-cc:dd:ee:ff', '0011.2233.4455', '[::1]', '[::ffff:7f00:1]', '[fe80::1%3]', '[::1', '[1.2.3.4]', '[]',
  'user@host', 'admin@[::1]', ''];
const ports = ['', ':443', ':17845', ':0', ':65535', ':65536', ':+80', ':080', ':', ':x', ':-1', ':1:2'];
const tails = ['', '/', '/path?q#f', '?x', '#y', ' ', '\t\n', '\u00a0', ']'];

const inputs = [];
for (const prefix of prefixes)
  for (const host of hosts)
    for (const port of ports)
      for (const tail of tails) inputs.push(prefix + host + port + tail);

const native = execFileSync(dump, { input: inputs.map((text) => `${text}\0`).join('') }).toString('utf8').split('\n');
const problems = [];
inputs.forEach((text, i) => {
  const read = pageReads(text);
  const page = read === null ? '-' : `${read.host}\t${read.port ?? ''}`;
  if (page !== native[i]) problems.push(`${JSON.stringify(text)}: the page reads ${JSON.stringify(page)}, the native side ${JSON.stringify(native[i])}`);
});
for (const problem of problems.slice(0, 50)) console.log(problem);
if (problems.length) {
  console.log(`${problems.length} of ${inputs.length} typed addresses read differently`);
  process.exit(1);
}
console.log(`${inputs.length} typed addresses read alike`);
