// Starts the launcher and the baseline program in turns, each on a fresh web-view folder, and compares
// the time from the start of the process to the page's first command, and the peak memory.
//   node compare.mjs <launcher_first_command> <baseline_webview> [rounds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [launcher, baseline, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 10);

function once(program) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-bench-'));
  const started = process.hrtime.bigint();
  const child = spawn(program, [path.join(folder, 'webview')], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${program} gave no first command`)); }, 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/first-command (\S+) ui-kib (\d+) all-kib (\d+)/);
      if (!m) return;
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      clearTimeout(timer);
      child.once('exit', () => {
        fs.rmSync(folder, { recursive: true, force: true });
        resolve({ ms, command: m[1], ui: Number(m[2]), all: Number(m[3]) });
      });
    });
  });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const runs = { launcher: [], baseline: [] };
try {
  await once(baseline);  // warms the file cache for both: the same web engine
  for (let i = 0; i < rounds; i++) {
    runs.launcher.push(await once(launcher));
    runs.baseline.push(await once(baseline));
  }
} catch (error) {
  // Standard error carries the session bus's chatter and is dropped; the failure goes to the table.
  console.log(`start-up benchmark failed: ${error.message}`);
  process.exit(1);
}
const l = median(runs.launcher.map((r) => r.ms));
const b = median(runs.baseline.map((r) => r.ms));
const ratio = l / b;
console.log(`start to first command (${runs.launcher[0].command}), median of ${rounds}:`);
console.log(`  launcher  ${l.toFixed(1)} ms`);
console.log(`  baseline  ${b.toFixed(1)} ms`);
console.log(`  ratio     ${ratio.toFixed(2)} (goal: at most 1.20) ${ratio <= 1.2 ? 'met' : 'NOT met'}`);
console.log('peak resident memory at the first command, median:');
console.log(`  launcher  ${median(runs.launcher.map((r) => r.ui)) / 1024 | 0} MiB (program), ${median(runs.launcher.map((r) => r.all)) / 1024 | 0} MiB (with web engine processes)`);
console.log(`  baseline  ${median(runs.baseline.map((r) => r.ui)) / 1024 | 0} MiB (program), ${median(runs.baseline.map((r) => r.all)) / 1024 | 0} MiB (with web engine processes)`);
