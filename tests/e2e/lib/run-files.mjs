// Runs test files with node's test runner, each file in a process of its own, E2E_JOBS files at once, each
// test given a time limit: what `node --test --test-concurrency=N --test-timeout=T files…` does on newer node.
// Debian 12's node (18) has no --test-timeout option; its run() takes a limit for a whole file only, which a file
// of many tests outgrows on a busy machine. So each file has a run() of its own with no limit, and a file in
// which no test has started or ended for the time one test is allowed is ended (its run() is aborted, which
// ends its process).
//
//   node lib/run-files.mjs file.test.mjs…
//
// The report is node's own TAP for each file, printed whole when the file ends, so that files that run at the
// same time do not mix their lines; it ends with "# pass N" and "# fail N" over all files.
//
// Each file runs in a network namespace, with a session bus and X folders, of its own (lib/own-network): the
// runner starts every file with its node executable, which it takes from process.execPath when it starts the
// file, so that is pointed at the script that starts node there. The files see the runner's namespace in
// PELLORA_E2E_RUNNER_NETWORK, so that a browser start can tell when it has none of its own (lib/display.mjs).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from 'node:test';
import { tap } from 'node:test/reporters';

// The time allowed for one test: one that starts several launchers one after another can take minutes on a
// machine running other builds and test runs beside this one.
const testTimeoutMs = 360_000;

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('run-files: no test file given');
  process.exit(2);
}
const jobs = Number.parseInt(process.env.E2E_JOBS ?? '4', 10);
if (!(jobs >= 1)) {
  console.error(`run-files: E2E_JOBS must be a whole number from 1 up, not "${process.env.E2E_JOBS}"`);
  process.exit(2);
}

process.env.PELLORA_E2E_NODE = process.execPath;
process.env.PELLORA_E2E_RUNNER_NETWORK = fs.readlinkSync('/proc/self/ns/net');
process.execPath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'own-network');

const counts = { pass: 0, fail: 0 };

// Runs one file and prints its report once it has ended.
async function runFile(file) {
  const stop = new AbortController();
  let watch;
  const allowOneTest = () => {
    clearTimeout(watch);
    watch = setTimeout(() => stop.abort(), testTimeoutMs);
  };
  allowOneTest();
  const stream = run({ files: [file], signal: stop.signal });
  for (const event of ['test:enqueue', 'test:dequeue', 'test:start', 'test:pass', 'test:fail']) stream.on(event, allowOneTest);
  // Each test's verdict, as node counts them: neither the file's own (its process and its end) nor a suite's.
  const counted = (data) => data.name !== file && data.details?.type !== 'suite';
  stream.on('test:pass', (data) => {
    if (counted(data)) counts.pass++;
  });
  stream.on('test:fail', (data) => {
    if (data.todo !== undefined && data.todo !== false) return;
    process.exitCode = 1;
    if (counted(data)) counts.fail++;
  });
  const report = [];
  for await (const line of stream.compose(tap)) report.push(line);
  clearTimeout(watch);
  if (stop.signal.aborted) {
    process.exitCode = 1;
    counts.fail++;
    report.push(`# ${file}: no test started or ended in ${testTimeoutMs / 1000} s; the file was ended\n`);
  }
  process.stdout.write(report.join(''));
}

const waiting = [...files];
await Promise.all(
  Array.from({ length: Math.min(jobs, files.length) }, async () => {
    while (waiting.length > 0) await runFile(waiting.shift());
  }),
);
process.stdout.write(`# pass ${counts.pass}\n# fail ${counts.fail}\n`);
